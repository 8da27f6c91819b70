// The backup directory of --backup DIR: its checks before the first step, its manifest,
// the keeping of each replaced file as a hard link, a flushed copy or a link, and the
// record of each step.
#include "commit/backup_dir.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <vector>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/file_names.h"
#include "commit/kept_proof.h"
#include "commit/staged_file.h"
#include "env/env.h"
#include "env/interrupt.h"
#include "env/open_file.h"

namespace virelo {
namespace {

constexpr const char* kManifestHead = "virelo-upgrade backup\nroot: ";
// The manifest's last line once its backup has been restored.
constexpr std::string_view kRestoredLine = "restored: yes\n";

bool MarkedRestored(const std::string& text) {
  return text.find("\n" + std::string(kRestoredLine)) != std::string::npos;
}

Failure SystemFailure(std::string what, int error) { return Failure{std::move(what), error, {}}; }

// A kept file's owner, group, permission bits and modification time, for its record.
void TakeMetadata(const FileInfo& info, RecordedFile* f) {
  f->kept_uid = info.uid;
  f->kept_gid = info.gid;
  f->kept_mode = info.mode & 07777;
  f->kept_mtime_ns = info.mtime_ns;
}

// What a file or directory is, as far as identity goes: device and inode, followed
// through links. False when it cannot be found.
bool IdentityOf(Env& env, const std::string& path, std::pair<std::uint64_t, std::uint64_t>* id) {
  FileInfo info;
  if (env.Stat(path.empty() ? "." : path, &info) != 0) return false;
  *id = {info.device, info.inode};
  return true;
}


// Refuses a backup directory that lies in (or is) a directory whose files the run
// converts: it would hold copies among the files being converted. Compared by identity,
// walking up through each "..", so a link or another spelling of the path changes nothing.
Outcome CheckPlacement(Env& env, const std::string& dir, const std::vector<std::string>& stems) {
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> converted;
  for (const std::string& stem : stems) {
    std::string d = DirectoryOf(stem);
    std::pair<std::uint64_t, std::uint64_t> id;
    if (IdentityOf(env, d, &id)) converted.emplace_back(id, DirectoryText(d));
  }
  // A directory still to be made lies where its parent does.
  std::pair<std::uint64_t, std::uint64_t> id;
  std::string at = dir;
  if (!IdentityOf(env, at, &id)) {
    at = DirectoryOf(dir);
    if (!IdentityOf(env, at, &id)) return std::nullopt;  // its making will say why
  }
  for (int depth = 0; depth < 4096; ++depth) {
    for (const auto& [converted_id, shown] : converted)
      if (converted_id == id)
        return Failure{"CANNOT BACK UP INTO " + dir, 0,
                       "it lies in " + shown + ", a directory whose files the upgrade converts"};
    std::pair<std::uint64_t, std::uint64_t> up;
    at = at.empty() ? ".." : at + "/..";
    if (!IdentityOf(env, at, &up) || up == id) break;  // the filesystem's root is its own parent
    id = up;
  }
  return std::nullopt;
}

// Refuses a base whose files a relative path names outside the root: the backup keeps
// a file by its path under the root, and such a path has none.
Outcome CheckPaths(const std::vector<std::string>& stems) {
  for (const std::string& stem : stems) {
    if (stem.find('\0') != std::string::npos) continue;  // names no file
    if (!stem.empty() && stem[0] != '/' && BackupNameFor(stem + ".x").empty())
      return Failure{"CANNOT BACK UP THE FILES IN " + DirectoryText(DirectoryOf(stem)), 0,
                     "a relative path that leads out of the installation's root; give that "
                     "directory by its absolute path"};
  }
  return std::nullopt;
}

// Reads a small file whole; 0 or -errno.
int ReadSmallFile(Env& env_ref, const std::string& path, std::string* text) {
  Env* env = &env_ref;
  int fd = OpenToRead(*env, path, NameOf::kTool);
  if (fd < 0) return fd;
  text->clear();
  char buf[4096];
  long r = 0;
  while (text->size() < (1u << 16) &&
         (r = env->ReadAt(fd, buf, sizeof buf, static_cast<std::int64_t>(text->size()))) > 0)
    text->append(buf, static_cast<std::size_t>(r));
  env->Close(fd);
  return r < 0 ? static_cast<int>(r) : 0;
}

// Writes the manifest under its staging name, flushes it and renames it into place.
Outcome WriteManifest(Env& env, const std::string& dir, const std::string& text) {
  return WriteSmallFile(env, BackupManifestStagingPath(dir), BackupManifestPath(dir), text);
}

}  // namespace

Outcome WriteSmallFile(Env& env, const std::string& staging, const std::string& path,
                       const std::string& text) {
  StagedFile file(env, staging, path);
  file.set_stale_removal_reported(false);
  if (file.Create(StagedFile::Owner::kOwn).ok()) {
    file.Append(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (file.Finish(StagedFile::Flush::kFile).ok()) file.Commit();
  }
  if (file.status().ok()) return std::nullopt;
  Failure f = file.failed_creating() ? file.failure()
                                     : IoFailure("UNABLE TO WRITE " + path, file.status());
  file.Discard();
  return f;
}

std::string BackupNameFor(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      else if (!absolute) return "";  // above the root
      continue;                       // "/.." is "/"
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return "";
  std::string name = absolute ? "abs" : "";
  for (const std::string& p : parts) name = JoinPath(name, p);
  return name;
}

namespace {

// The lines after the version: the root's identity.
Outcome RootIdentityLines(Env& env, std::string* lines) {
  FileInfo info;
  if (int r = env.Stat(".", &info); r < 0)
    return SystemFailure("UNABLE TO READ THE INSTALLATION'S ROOT DIRECTORY", -r);
  *lines = "device: " + std::to_string(info.device) + "\ninode: " + std::to_string(info.inode) + "\n";
  return std::nullopt;
}

// The manifest's first lines for the installation in the working directory.
Outcome ManifestHead(Env& env, std::string* head) {
  std::string root;
  if (int r = env.WorkingDirectory(&root); r < 0)
    return SystemFailure("UNABLE TO NAME THE INSTALLATION'S ROOT DIRECTORY", -r);
  *head = kManifestHead + root + "\n";
  return std::nullopt;
}

}  // namespace

Outcome NewManifestText(Env& env, std::string_view version, std::string* text) {
  std::string head, identity;
  if (Outcome f = ManifestHead(env, &head)) return f;
  if (Outcome f = RootIdentityLines(env, &identity)) return f;
  *text = head + "version: " + std::string(version) + "\n" + identity;
  return std::nullopt;
}

namespace {

// What stands at DIR: nothing (it is to be made), a fresh empty directory, or this
// installation's backup being resumed. Changes nothing.
enum class BackupState { kMissing, kFresh, kResumed };
Outcome InspectBackupDir(Env& env_ref, const std::string& dir, const std::string& head,
                         BackupState* state) {
  Env* env = &env_ref;
  FileInfo info;
  int r = env->Stat(dir, &info);
  if (r == -ENOENT) {
    *state = BackupState::kMissing;
    return std::nullopt;
  }
  if (r < 0) return SystemFailure("UNABLE TO READ " + dir, -r);
  if (!info.is_directory) return SystemFailure("CANNOT BACK UP INTO " + dir, ENOTDIR);
  std::vector<std::string> names;
  r = env->ListDirectory(dir, &names);
  if (r < 0) return SystemFailure("UNABLE TO READ " + dir, -r);
  bool has_manifest = false, has_other = false;
  for (const std::string& n : names) {
    ParsedName::Kind kind = ParseFileName(n).kind;
    if (kind == ParsedName::Kind::kBackupManifest) has_manifest = true;
    // A manifest not yet renamed into place: a run that stopped before its backup began.
    // A run's reserve file (reserve.h) is not the backup's, nor the sysop's.
    else if (kind != ParsedName::Kind::kBackupManifestStaged && kind != ParsedName::Kind::kReserve &&
             kind != ParsedName::Kind::kReserveInode)
      has_other = true;
  }
  *state = BackupState::kFresh;
  if (has_manifest) {
    std::string text;
    if (std::optional<std::string> refused =
            KindRefusal(*env, BackupManifestPath(dir), NameOf::kTool))
      return Failure{*refused, 0, {}};
    r = ReadSmallFile(*env, BackupManifestPath(dir), &text);
    if (r < 0) return SystemFailure("UNABLE TO READ " + BackupManifestPath(dir), -r);
    if (text.rfind(head, 0) != 0) {
      std::string other = "another installation";
      if (text.rfind(kManifestHead, 0) == 0) {
        std::size_t from = std::string(kManifestHead).size();
        other = text.substr(from, text.find('\n', from) - from);
      }
      return Failure{"CANNOT BACK UP INTO " + dir, 0, "it holds the backup of " + other};
    }
    if (MarkedRestored(text))
      return Failure{"CANNOT BACK UP INTO " + dir, 0,
                     "its backup was restored already; give an empty directory"};
    *state = BackupState::kResumed;
  } else if (has_other) {
    return Failure{"CANNOT BACK UP INTO " + dir, 0,
                   "it is not empty, and holds no backup of this installation"};
  }
  return std::nullopt;
}

}  // namespace

Outcome CheckBackupDir(Env& env, const std::string& dir, const std::vector<std::string>& stems) {
  if (Outcome f = CheckPaths(stems)) return f;
  if (Outcome f = CheckPlacement(env, dir, stems)) return f;
  std::string head;
  if (Outcome f = ManifestHead(env, &head)) return f;
  BackupState state;
  if (Outcome f = InspectBackupDir(env, dir, head, &state)) return f;
  if (state == BackupState::kMissing) {
    // The run makes DIR in its parent, which must be there, and writable.
    std::string parent = DirectoryOf(dir);
    FileInfo info;
    int r = env.Stat(parent.empty() ? "." : parent, &info);
    if (r < 0) return SystemFailure("UNABLE TO CREATE " + dir, -r);
    if (!info.is_directory) return SystemFailure("UNABLE TO CREATE " + dir, ENOTDIR);
    if ((r = env.CanWriteDirectory(parent)) < 0) return SystemFailure("UNABLE TO CREATE " + dir, -r);
    return std::nullopt;
  }
  // Everything the backup keeps is made in DIR: one that may not be written (a
  // read-only filesystem, no permission) fails where the run would make its first name
  // there, told before anything changes.
  if (int r = env.CanWriteDirectory(dir); r < 0)
    return state == BackupState::kFresh ? SystemFailure("UNABLE TO CREATE " + BackupManifestStagingPath(dir), -r)
                                        : SystemFailure("CANNOT BACK UP INTO " + dir, -r);
  return std::nullopt;
}

Outcome OpenBackupDir(Env& env_ref, const std::string& dir, const std::vector<std::string>& stems,
                      std::string_view version, std::unique_ptr<BackupDir>* backup) {
  Env* env = &env_ref;
  if (Outcome f = CheckBackupDir(*env, dir, stems)) return f;
  std::string head;
  if (Outcome f = ManifestHead(*env, &head)) return f;
  BackupState state;
  if (Outcome f = InspectBackupDir(*env, dir, head, &state)) return f;
  if (state == BackupState::kMissing) {
    int r = env->MakeDirectory(dir, 0777);
    if (r < 0) return SystemFailure("UNABLE TO CREATE " + dir, -r);
  }
  if (state != BackupState::kResumed) {
    std::string text;
    if (Outcome f = NewManifestText(*env, version, &text)) return f;
    if (Outcome f = WriteManifest(*env, dir, text)) return f;
    // The manifest and DIR itself are durable before any file is kept under it.
    std::string parent = DirectoryOf(dir);
    for (const std::string& d : {dir, parent.empty() ? std::string(".") : parent}) {
      int r = env->SyncDirectory(d);
      if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY " + d, -r);
    }
  }
  *backup = std::make_unique<BackupDir>(*env, dir);
  if (state == BackupState::kResumed) (*backup)->LoadRecords();
  return std::nullopt;
}

Outcome ReadBackupManifest(Env& env, const std::string& dir, BackupManifest* manifest) {
  std::string path = BackupManifestPath(dir);
  std::string text;
  if (std::optional<std::string> refused = KindRefusal(env, path, NameOf::kTool))
    return Failure{*refused, 0, {}};
  if (int r = ReadSmallFile(env, path, &text); r < 0) {
    if (r == -ENOENT) {
      FileInfo info;
      int d = env.Stat(dir, &info);
      if (d < 0) return SystemFailure("CANNOT RESTORE FROM " + dir, -d);
      if (!info.is_directory) return SystemFailure("CANNOT RESTORE FROM " + dir, ENOTDIR);
      return Failure{"CANNOT RESTORE FROM " + dir, 0, "it holds no backup made by this tool"};
    }
    return SystemFailure("UNABLE TO READ " + path, -r);
  }
  if (text.rfind(kManifestHead, 0) != 0)
    return Failure{"CANNOT RESTORE FROM " + dir, 0, "it holds no backup made by this tool"};
  BackupManifest m;
  bool has_device = false, has_inode = false;
  std::size_t at = std::string_view("virelo-upgrade backup\n").size();
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a last line cut short says nothing
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    auto number = [&](std::uint64_t* n) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *n);
      return ec == std::errc{} && p == value.data() + value.size() && !value.empty();
    };
    if (key == "root") m.root = value;
    else if (key == "version") m.version = value;
    else if (key == "device") has_device = number(&m.device);
    else if (key == "inode") has_inode = number(&m.inode);
    else if (key == "restored") m.restored = value == "yes";
  }
  m.has_identity = has_device && has_inode;
  *manifest = std::move(m);
  return std::nullopt;
}

Outcome MarkedBackupManifest(Env& env, const std::string& dir, std::string* marked) {
  std::string path = BackupManifestPath(dir);
  std::string text;
  marked->clear();
  if (int r = ReadSmallFile(env, path, &text); r < 0) return SystemFailure("UNABLE TO READ " + path, -r);
  // A last line cut short (a damaged manifest) is ended first, so that the mark is a
  // line of its own.
  if (!MarkedRestored(text))
    *marked = text + (text.empty() || text.back() == '\n' ? "" : "\n") + std::string(kRestoredLine);
  return std::nullopt;
}

Outcome MarkBackupRestored(Env& env, const std::string& dir) {
  std::string marked;
  if (Outcome f = MarkedBackupManifest(env, dir, &marked)) return f;
  if (marked.empty()) return std::nullopt;
  if (Outcome f = WriteManifest(env, dir, marked)) return f;
  if (int r = env.SyncDirectory(dir); r < 0)
    return SystemFailure("UNABLE TO FLUSH DIRECTORY " + dir, -r);
  return std::nullopt;
}

int ReadStepRecord(Env& env, const std::string& dir, std::string_view to, StepRecord* record) {
  std::string text;
  int r = ReadSmallFile(env, JoinPath(dir, StepRecordName(to)), &text);
  if (r < 0) return r;
  if (!DecodeStepRecord(text, record) || record->to != to) return -EINVAL;
  return 0;
}

void BackupDir::LoadRecords() {
  std::vector<std::string> names;
  if (env_->ListDirectory(dir_, &names) < 0) return;
  for (const std::string& name : names) {
    if (ParseFileName(name).kind != ParsedName::Kind::kStepRecord) continue;
    std::string text;
    StepRecord record;
    if (ReadSmallFile(*env_, JoinPath(dir_, name), &text) < 0 || !DecodeStepRecord(text, &record))
      continue;
    for (const RecordedFile& f : record.files)
      if (f.change == RecordedFile::Change::kCreated || f.change == RecordedFile::Change::kReplacedNew)
        created_.insert(BackupNameFor(f.path));
  }
}

Outcome BackupDir::RecordStep(std::string_view to, const std::vector<CommittedFile>& files) {
  StepRecord record{std::string(to), RemovedIn(to)};
  // The first entry of this record that each kept file's inode was met at: later names
  // of the same file are recorded as its hard links.
  std::map<FileId, int> first_name;
  for (const CommittedFile& c : files) {
    RecordedFile f = Recorded(c);
    if (f.change == RecordedFile::Change::kReplaced) {
      if (Outcome failed = Prove(BackupNameFor(c.path), &f)) return failed;
      FileInfo original;
      if (!f.kept_link && env_->Lstat(c.path, &original) == 0 && original.is_regular) {
        auto [at, fresh] = first_name.try_emplace(FileId{original.device, original.inode},
                                                  static_cast<int>(record.files.size()));
        if (!fresh) f.same_file_as = at->second;
      }
    }
    record.files.push_back(std::move(f));
  }
  return WriteRecord(record);
}

RecordedFile BackupDir::Recorded(const CommittedFile& c) const {
  RecordedFile f;
  f.path = c.path;
  f.device = c.staged.device;
  f.inode = c.staged.inode;
  f.size = c.staged.size;
  f.mtime_ns = c.staged.mtime_ns;
  if (!c.replaces) f.change = RecordedFile::Change::kCreated;
  else if (created_.count(BackupNameFor(c.path)) > 0) f.change = RecordedFile::Change::kReplacedNew;
  else f.change = RecordedFile::Change::kReplaced;
  return f;
}

namespace {

// What the record says of a kept file at its longest: every number at its widest, a
// link's target of `target` bytes each escaped (-1: a file), the index of an earlier
// name of its inode below `files`.
void Widen(RecordedFile* f, std::int64_t target, std::size_t files) {
  f->kept_size = f->kept_mtime_ns = INT64_MIN;
  f->kept_uid = f->kept_gid = UINT_MAX;
  f->kept_mode = 07777;
  f->kept_crc = UINT64_MAX;
  f->kept_link = target >= 0;
  f->kept_target = std::string(static_cast<std::size_t>(std::max<std::int64_t>(target, 0)), ' ');
  f->same_file_as = static_cast<int>(files);
}

// A staged file not yet written: its identity, size and time at their widest.
FileInfo WidestStaged() {
  FileInfo info;
  info.device = info.inode = UINT64_MAX;
  info.size = info.mtime_ns = INT64_MIN;
  return info;
}

}  // namespace

Outcome BackupDir::ListOpen(std::string_view version, std::vector<ListedEntry>* entries) {
  EntryLanding land(*env_);
  std::string head, manifest;
  BackupState state;
  if (Outcome f = ManifestHead(*env_, &head)) return f;
  if (Outcome f = InspectBackupDir(*env_, dir_, head, &state)) return f;
  if (state == BackupState::kMissing)
    entries->push_back(land({dir_, 0, ListedEntry::Kind::kDirectory, true, true}));
  if (state == BackupState::kResumed) {
    LoadRecords();
    return std::nullopt;
  }
  if (Outcome f = NewManifestText(*env_, version, &manifest)) return f;
  entries->push_back(land({BackupManifestStagingPath(dir_), manifest.size(), ListedEntry::Kind::kFile,
                           true, true, false, BackupManifestPath(dir_)}));
  return std::nullopt;
}

Outcome BackupDir::ListKeep(const std::string& path, std::vector<ListedEntry>* entries) {
  using Kind = ListedEntry::Kind;
  Keeping k;
  // A name out of the root is one the backup's own check refuses (CheckBackupDir).
  if (Outcome f = PlanKeep(path, &k)) return k.name.empty() ? std::nullopt : f;
  if (k.nothing) return std::nullopt;
  kept_.insert(k.name);
  if (k.held) {
    listed_[k.name] = k.there.is_link ? k.there.size : -1;
    return std::nullopt;
  }
  EntryLanding land(*env_);
  for (const std::string& dir : ParentsOf(k.name)) {
    FileInfo info;
    if (listed_dirs_.count(dir) > 0 || (env_->Lstat(dir, &info) == 0 && info.is_directory)) continue;
    listed_dirs_.insert(dir);
    entries->push_back(land({dir, 0, Kind::kDirectory, true, true}));
  }
  FileInfo info;
  if (int r = env_->Lstat(path, &info); r < 0) return SystemFailure("UNABLE TO READ " + path, -r);
  listed_[k.name] = info.is_link ? info.size : -1;
  std::uint64_t size = static_cast<std::uint64_t>(info.size);
  switch (HowToKeep(path, k.dest, info)) {
    case KeptAs::kLink: entries->push_back(land({k.dest, size, Kind::kSymlink, true, true, true})); break;
    case KeptAs::kHardLink:
      entries->push_back(land({k.dest, size, Kind::kHardLink, true, true, true, {}, path}));
      break;
    case KeptAs::kCopy:
      entries->push_back(land({BackupCopyStagingPath(k.dest), size, Kind::kFile, true, true, true, k.dest}));
      break;
  }
  return std::nullopt;
}

void BackupDir::ListRecord(std::string_view to, const std::vector<CommittedFile>& files,
                           std::vector<ListedEntry>* entries) {
  auto removed = listed_removed_.find(to);
  StepRecord record{std::string(to), removed != listed_removed_.end() ? removed->second : RemovedIn(to)};
  for (CommittedFile c : files) {
    c.staged = WidestStaged();
    RecordedFile f = Recorded(c);
    // A file a step creates is another step's to replace by then: the longer word.
    if (f.change == RecordedFile::Change::kCreated) f.change = RecordedFile::Change::kReplacedNew;
    if (f.change == RecordedFile::Change::kReplaced) {
      auto kept = listed_.find(BackupNameFor(c.path));
      Widen(&f, kept != listed_.end() ? kept->second : -1, files.size());
    }
    record.files.push_back(std::move(f));
  }
  EntryLanding land(*env_);
  entries->push_back(land({JoinPath(dir_, StepRecordStagingName(to)), EncodeStepRecord(record).size(),
                           ListedEntry::Kind::kFile, true, true, false, JoinPath(dir_, StepRecordName(to))}));
}

Outcome BackupDir::ListKeepRemoved(const std::vector<std::string>& paths, std::string_view to,
                                   std::vector<ListedEntry>* entries) {
  if (HoldsStepRecords(*env_, dir_)) return std::nullopt;  // as KeepRemoved
  std::vector<RecordedFile>& removed = listed_removed_[std::string(to)];
  for (const std::string& path : paths) {
    if (Outcome f = ListKeep(path, entries)) return f;
    RecordedFile f;
    f.change = RecordedFile::Change::kRemoved;
    f.path = path;
    auto kept = listed_.find(BackupNameFor(path));
    Widen(&f, kept != listed_.end() ? kept->second : -1, paths.size());
    removed.push_back(std::move(f));
  }
  EntryLanding land(*env_);
  entries->push_back(land({JoinPath(dir_, StepRecordStagingName(to)),
                           EncodeStepRecord(StepRecord{std::string(to), removed}).size(),
                           ListedEntry::Kind::kFile, true, true, false, JoinPath(dir_, StepRecordName(to))}));
  return std::nullopt;
}

Outcome BackupDir::WriteRecord(const StepRecord& record) {
  if (Outcome f = WriteSmallFile(*env_, JoinPath(dir_, StepRecordStagingName(record.to)),
                                 JoinPath(dir_, StepRecordName(record.to)), EncodeStepRecord(record)))
    return f;
  unsynced_.insert(dir_);
  return std::nullopt;
}

std::vector<RecordedFile> BackupDir::RemovedIn(std::string_view to) {
  StepRecord earlier;
  std::vector<RecordedFile> removed;
  if (ReadStepRecord(*env_, dir_, to, &earlier) == 0)
    for (RecordedFile& f : earlier.files)
      if (f.change == RecordedFile::Change::kRemoved) removed.push_back(std::move(f));
  return removed;
}

bool HoldsStepRecords(Env& env, const std::string& dir) {
  std::vector<std::string> names;
  if (env.ListDirectory(dir, &names) < 0) return false;
  for (const std::string& name : names)
    if (ParseFileName(name).kind == ParsedName::Kind::kStepRecord) return true;
  return false;
}

Outcome BackupDir::KeepRemoved(const std::vector<std::string>& paths, std::string_view to) {
  // A run of this backup got this far before: every file at a staging name now is one
  // its steps left, and what it removed before its first step is recorded already.
  if (HoldsStepRecords(*env_, dir_)) return std::nullopt;
  StepRecord record{std::string(to), {}};
  for (const std::string& path : paths) {
    if (Outcome f = Keep(path)) return f;
    RecordedFile f;
    f.change = RecordedFile::Change::kRemoved;
    f.path = path;
    if (Outcome failed = Prove(BackupNameFor(path), &f)) return failed;
    record.files.push_back(std::move(f));
  }
  if (Outcome f = WriteRecord(record)) return f;
  return MakeDurable();
}

Outcome BackupDir::Prove(const std::string& name, RecordedFile* f) {
  std::string dest = JoinPath(dir_, name);
  FileInfo kept;
  if (int r = env_->Lstat(dest, &kept); r < 0) return SystemFailure("UNABLE TO READ " + dest, -r);
  f->kept_size = kept.size;
  f->kept_link = kept.is_link;
  auto known = proofs_.find(name);
  if (known == proofs_.end()) {
    // Kept by the run this one resumes: read once now.
    Proof proof;
    int r = kept.is_link ? env_->ReadLink(dest, &proof.target)
                         : ReadFileProof(*env_, dest, &proof.size, &proof.crc);
    if (r < 0) return SystemFailure("UNABLE TO READ " + dest, -r);
    if (kept.is_link) proof.size = kept.size;
    known = proofs_.emplace(name, std::move(proof)).first;
  }
  if (known->second.size != kept.size)
    return Failure{"UNABLE TO BACK UP " + f->path, 0,
                   dest + " changed after it was kept (" +
                       Count(static_cast<std::uint64_t>(kept.size), "byte", "bytes") + ", not " +
                       Grouped(static_cast<std::uint64_t>(known->second.size)) + ")"};
  f->kept_crc = known->second.crc;
  f->kept_target = known->second.target;
  // The original's owner, mode and time as this run kept it; of a file an earlier run
  // kept, what its kept file says.
  if (!kept.is_link) TakeMetadata(known->second.has_original ? known->second.original : kept, f);
  return std::nullopt;
}

void BackupDir::NoteCreated(const std::string& path) { created_.insert(BackupNameFor(path)); }

Outcome BackupDir::PlanKeep(const std::string& path, Keeping* k) {
  k->name = BackupNameFor(path);
  if (k->name.empty())
    return Failure{"UNABLE TO BACK UP " + path, 0,
                   "its relative path leads out of the installation's root"};
  // Kept as it was before an earlier step, or not there before the run.
  k->nothing = kept_.count(k->name) > 0 || created_.count(k->name) > 0;
  if (k->nothing) return std::nullopt;
  k->dest = JoinPath(dir_, k->name);
  int r = env_->Lstat(k->dest, &k->there);
  // Kept by the run that this one resumes: a file or a link, read for its proof; any
  // other kind is none of its, and is never opened.
  if (r == 0 && !k->there.is_regular && !k->there.is_link)
    return Failure{KindRefusalLine(k->dest, k->there.kind, NameOf::kTool), 0, {}};
  if (r != 0 && r != -ENOENT) return SystemFailure("UNABLE TO READ " + k->dest, -r);
  k->held = r == 0;
  return std::nullopt;
}

// A data file that is a link is kept as the link: the file it leads to stays as it is,
// since the step's rename replaces the link. A file is a hard link unless the link rule
// says no; anything else is copied, or refused by the copy.
BackupDir::KeptAs BackupDir::HowToKeep(const std::string& path, const std::string& dest,
                                       const FileInfo& original) const {
  if (original.is_link) return KeptAs::kLink;
  if (!original.is_regular || (link_rule_ && !link_rule_(path, DirectoryOf(dest)))) return KeptAs::kCopy;
  return KeptAs::kHardLink;
}

Outcome BackupDir::Keep(const std::string& path) {
  Env* env = env_;
  Keeping k;
  if (Outcome f = PlanKeep(path, &k)) return f;
  if (k.nothing) return std::nullopt;
  if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
  if (k.held) {
    kept_.insert(k.name);
    return std::nullopt;
  }
  const std::string& dest = k.dest;
  if (Outcome f = MakeParents(k.name)) return f;
  FileInfo info;
  int r = env->Lstat(path, &info);
  if (r < 0) return SystemFailure("UNABLE TO READ " + path, -r);
  FileInfo original = info;
  KeptAs as = HowToKeep(path, dest, info);
  if (as == KeptAs::kLink) {
    std::string target;
    r = env->ReadLink(path, &target);
    if (r == 0) r = env->Symlink(target, dest);
    if (r < 0) return SystemFailure("UNABLE TO BACK UP " + path + " AS " + dest, -r);
    unsynced_.insert(DirectoryOf(dest));
    kept_.insert(k.name);
    proofs_[k.name] = Proof{static_cast<std::int64_t>(target.size()), 0, target};
    return std::nullopt;
  }
  r = as == KeptAs::kHardLink ? env->Link(path, dest) : -EXDEV;
  Proof proof;
  if (r == 0) {
    // The kept file is the original itself: one read of it proves what it holds.
    if (int e = ReadFileProof(*env, dest, &proof.size, &proof.crc); e < 0)
      return SystemFailure("UNABLE TO READ " + dest, -e);
  } else {
    if (!LinkUnsupported(r)) return SystemFailure("UNABLE TO BACK UP " + path + " AS " + dest, -r);
    if (Outcome f = Copy(path, dest, &proof)) return f;
  }
  proof.original = original;
  proof.has_original = true;
  proofs_[k.name] = std::move(proof);
  unsynced_.insert(DirectoryOf(dest));
  kept_.insert(k.name);
  return std::nullopt;
}

std::vector<std::string> BackupDir::ParentsOf(const std::string& name) const {
  std::vector<std::string> parents;
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    parents.push_back(JoinPath(dir_, name.substr(0, slash)));
  return parents;
}

Outcome BackupDir::MakeParents(const std::string& name) {
  Env* env = env_;
  std::string parent = dir_;
  for (const std::string& at : ParentsOf(name)) {
    FileInfo info;
    int r = env->Lstat(at, &info);
    if (r == 0 && info.is_directory) {
      parent = at;
      continue;
    }
    if (r == 0) return SystemFailure("UNABLE TO CREATE " + at, ENOTDIR);
    if (r == -ENOENT) r = env->MakeDirectory(at, 0777);
    if (r < 0 && r != -EEXIST) return SystemFailure("UNABLE TO CREATE " + at, -r);
    // Both its entry in the parent and its own entries must reach the disk.
    unsynced_.insert(parent);
    unsynced_.insert(at);
    parent = at;
  }
  return std::nullopt;
}

Outcome BackupDir::Copy(const std::string& path, const std::string& dest, Proof* proof) {
  // Written in full under the copy's staging name, so that a name that exists in the
  // backup always holds a whole file.
  StagedFile file(*env_, BackupCopyStagingPath(dest), dest);
  file.set_stale_removal_reported(false);
  if (file.CreateCopyOf(path).ok() && file.Finish(StagedFile::Flush::kFile).ok()) file.Commit();
  if (file.status().ok()) {
    *proof = Proof{file.copied_size(), file.copied_crc(), {}};
    return std::nullopt;
  }
  Failure f = file.failure();
  file.Discard();
  return f;
}

Outcome BackupDir::MakeDurable() {
  for (auto it = unsynced_.begin(); it != unsynced_.end(); it = unsynced_.erase(it)) {
    int r = env_->SyncDirectory(*it);
    if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY " + *it, -r);
  }
  return std::nullopt;
}

}  // namespace virelo
