// The advice after each kind of refusal.
#include "driver/advice.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "base/text.h"
#include "commit/file_names.h"

namespace virelo {
namespace {

// The name of the user `uid`, as the system's user database gives it, else "user N".
std::string UserName(unsigned uid) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // A user with no entry gives a return of 0 with `found` null, so both tests are needed. The
  // strings of `entry` lie in `buffer`, and one too small for them is an error that falls through
  // to "user N".
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return Printable(found->pw_name);
  return "user " + std::to_string(uid);
}

}  // namespace

std::string SettingAdvice(PathSetting setting, bool missing, const std::string& list) {
  // DataPath names the directory itself, while a base's setting names a file stem inside one,
  // hence "that" against "its".
  std::string make = !missing ? "" : setting == PathSetting::kDataPath ? ", or make that directory"
                                                                     : ", or make its directory";
  switch (setting) {
    case PathSetting::kDataPath:
      return "Correct DataPath in the BBS's configuration (" + std::string(kConfigFileName) + ")" + make +
             ", then run the upgrade again.";
    case PathSetting::kMessageBase:
      return "Correct the Path of each message base named above in the BBS's message base settings (" +
             list + ")" + make + ", then run the upgrade again.";
    case PathSetting::kFileBase:
      return "Correct the FileName of each file base named above in the BBS's file base settings (" +
             list + ")" + make + ", then run the upgrade again.";
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "";
}

std::string MissingFileAdvice(const std::string& path) {
  return "The file it needs is " + path +
         ": put it back from the backup you made before the upgrade, then run the upgrade again.";
}

std::string DamagedConfigurationAdvice() {
  return "Put back " + std::string(kConfigFileName) +
         " from the backup you made before the upgrade, then run the upgrade again.";
}

std::string DirectoryOwnerAdvice(const std::string& path, const FileInfo* info, const char* work) {
  std::string dir = DirectoryText(path);
  if (info == nullptr) return std::string("Run the ") + work + " as the owner of " + dir + " or as root.";
  std::string owner = UserName(info->uid);
  char mode[8];
  // The mask drops the file type bits and leaves at most four octal digits, so 040755 becomes
  // "0755" and fits in `mode`.
  std::snprintf(mode, sizeof mode, "%04o", info->mode & 07777);
  std::string whose = dir + " belongs to " + owner + " and has mode " + mode;
  // The run is its owner's already (and not root's): the mode is what keeps it out.
  if (info->uid == ::geteuid() && info->uid != 0)
    return whose + ", which keeps its owner out: give the owner its rights (chmod u+rwx " + dir +
           ") or run the " + work + " as root.";
  // Root as owner is named once: "root." rather than "root or as root."
  return whose + ": run the " + work + " as " +
         (info->uid == 0 ? std::string("root.") : owner + " or as root.");
}

// Sets only the advice, owner and mode of `f`. The check before a run calls it once per denied
// directory and copies the three to each finding there.
void AdviseOwner(Env& env, const std::string& dir, const char* work, Finding* f) {
  FileInfo info;
  bool known = env.Stat(dir, &info) == 0;
  f->advice = DirectoryOwnerAdvice(dir, known ? &info : nullptr, work);
  // Without an answer the advice names no owner, and `f` keeps the owner and mode it came with.
  if (!known) return;
  f->owner = UserName(info.uid);
  f->mode = info.mode & 07777;
}

}  // namespace virelo
