// What the sysop does about each kind of refusal: the line that follows the refusal's
// own, which says what is wrong (the specified lines stay as they are).
#pragma once

#include <string>

#include "driver/report.h"
#include "env/env.h"

namespace virelo {

// A setting of the BBS's configuration that names no directory: DataPath in virelo.dat,
// a message base's Path or a file base's FileName in its base list (`list`, as named).
// `missing`: the directory does not exist, and making it would do as well.
enum class PathSetting { kDataPath, kMessageBase, kFileBase };
std::string SettingAdvice(PathSetting setting, bool missing, const std::string& list = {});
// A data file a step cannot do without is missing: its path, and where it comes from.
std::string MissingFileAdvice(const std::string& path);
// virelo.dat is too short or damaged.
std::string DamagedConfigurationAdvice();
// A directory the run's user may not write or search (as the system is asked about it):
// who owns it and its mode (`info` null when it cannot be asked), and as whom to run the
// `work` ("upgrade", "restore").
std::string DirectoryOwnerAdvice(const std::string& dir, const FileInfo* info, const char* work = "upgrade");
// The same advice for `f`, a directory `dir` denies: asked of `env`, with the owner and
// mode it names.
void AdviseOwner(Env& env, const std::string& dir, const char* work, Finding* f);

}  // namespace virelo
