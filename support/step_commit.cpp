// The journal and the commit of a step's replacements.
//
// Journal layout: "VUPJ" and a format number (uint32), the entry count (uint32), then
// per entry the staged path and the target path, each as a uint32 length and its bytes;
// last the CRC-64 of everything before it. A journal whose CRC does not match was never
// completely written, so no rename had begun: it is dropped.
#include "support/step_commit.h"

#include <cerrno>
#include <fcntl.h>

#include "support/bytes.h"
#include "support/crc64.h"
#include "support/env.h"

namespace virelo {
namespace {

constexpr std::uint32_t kJournalFormat = 1;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  StoreLE32(b, 0, v);
  out.insert(out.end(), b, b + 4);
}

void PutString(std::vector<std::uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

using Renames = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> EncodeJournal(const Renames& renames) {
  std::vector<std::uint8_t> out = {'V', 'U', 'P', 'J'};
  PutU32(out, kJournalFormat);
  PutU32(out, static_cast<std::uint32_t>(renames.size()));
  for (const auto& [staged, target] : renames) {
    PutString(out, staged);
    PutString(out, target);
  }
  std::uint64_t crc = Crc64Update(0xFFFFFFFFFFFFFFFFULL, out.data(),
                                  static_cast<std::uint32_t>(out.size()));
  std::uint8_t b[8];
  StoreLE64(b, 0, crc);
  out.insert(out.end(), b, b + 8);
  return out;
}

// False when the bytes are not a whole journal.
bool DecodeJournal(ConstBytes in, Renames* renames) {
  if (in.size() < 20) return false;
  std::size_t body = in.size() - 8;
  if (Crc64Update(0xFFFFFFFFFFFFFFFFULL, in.data(), static_cast<std::uint32_t>(body)) !=
      LoadLE64(in, body))
    return false;
  if (in[0] != 'V' || in[1] != 'U' || in[2] != 'P' || in[3] != 'J') return false;
  if (LoadLE32(in, 4) != kJournalFormat) return false;
  std::uint32_t count = LoadLE32(in, 8);
  std::size_t at = 12;
  auto take = [&](std::string* s) {
    if (at + 4 > body) return false;
    std::uint32_t n = LoadLE32(in, at);
    at += 4;
    if (n > body - at) return false;
    s->assign(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return true;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string staged, target;
    if (!take(&staged) || !take(&target)) return false;
    renames->emplace_back(std::move(staged), std::move(target));
  }
  return at == body;
}

Failure SystemFailure(std::string what, int error) {
  return Failure{std::move(what), error, {}};
}

Outcome SyncDirectories(const std::set<std::string>& dirs) {
  for (const std::string& d : dirs) {
    int r = CurrentEnv()->SyncDirectory(d);
    if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY " + (d.empty() ? "." : d), -r);
  }
  return std::nullopt;
}

// Renames what is still staged, then makes the renames durable and drops the journal.
Outcome ApplyRenames(const Renames& renames, const std::string& journal) {
  Env* env = CurrentEnv();
  std::set<std::string> dirs;
  for (const auto& [staged, target] : renames) {
    dirs.insert(DirectoryOf(target));
    // A staged file that is gone was renamed before an interruption.
    int exists = env->Exists(staged);
    if (exists == -ENOENT) continue;
    int r = env->Rename(staged, target);
    if (r < 0) return SystemFailure("UNABLE TO RENAME " + staged + " TO " + target, -r);
  }
  if (Outcome f = SyncDirectories(dirs)) return f;
  int r = env->Unlink(journal);
  if (r < 0 && r != -ENOENT) return SystemFailure("UNABLE TO REMOVE " + journal, -r);
  r = env->SyncDirectory(DirectoryOf(journal));
  if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY OF " + journal, -r);
  return std::nullopt;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

StepCommit::StepCommit(std::string journal_path) : journal_(std::move(journal_path)) {}

StepCommit::~StepCommit() {
  if (!done_) Abandon();
}

std::string StepCommit::Identity(const std::string& path) const {
  FileInfo info;
  std::string id;
  if (path.find('\0') == std::string::npos && CurrentEnv()->Stat(path, &info) == 0) {
    id.append("#").append(std::to_string(info.device)).append(":");
    id.append(std::to_string(info.inode));
  } else {
    id.append("=").append(path);
  }
  return id;
}

bool StepCommit::Claims(const std::string& target) const {
  return claimed_.count(Identity(target)) > 0;
}

void StepCommit::Claim(const std::string& target) { claimed_.insert(Identity(target)); }

StagedFile* StepCommit::Stage(const std::string& staged, const std::string& target,
                              bool keep_if_abandoned, IoStatus* status) {
  Claim(target);
  // A path cut at its maximum length can lose the part that made the staged name differ.
  auto file = std::make_unique<StagedFile>(staged != target ? staged : staged + ".upgrading",
                                           target);
  *status = file->Create();
  if (!status->ok()) {
    if (!keep_if_abandoned) file->Discard();
    return nullptr;
  }
  entries_.push_back(Entry{std::move(file), keep_if_abandoned});
  return entries_.back().file.get();
}

Outcome StepCommit::Commit() {
  Env* env = CurrentEnv();
  Renames renames;
  std::set<std::string> dirs;
  for (const Entry& e : entries_) {
    if (!e.file->finished())
      return Failure{"UNABLE TO COMMIT " + e.file->staged_path(), 0, "it was not completed"};
    renames.emplace_back(e.file->staged_path(), e.file->target_path());
    dirs.insert(DirectoryOf(e.file->staged_path()));
  }
  // The staged files' data is on the disk; their directory entries must be too before
  // the journal can promise them.
  if (Outcome f = SyncDirectories(dirs)) return f;

  std::vector<std::uint8_t> bytes = EncodeJournal(renames);
  int fd = env->Open(journal_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return SystemFailure("UNABLE TO CREATE " + journal_, -fd);
  long w = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    w = env->WriteAt(fd, bytes.data() + done, bytes.size() - done,
                     static_cast<std::int64_t>(done));
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  int sync = done == bytes.size() ? env->Sync(fd) : 0;
  int closed = env->Close(fd);
  int error = done < bytes.size() ? (w < 0 ? static_cast<int>(-w) : ENOSPC)
              : sync < 0          ? -sync
              : closed < 0        ? -closed
                                  : 0;
  if (error == 0) {
    int r = env->SyncDirectory(DirectoryOf(journal_));
    if (r < 0) error = -r;
  }
  if (error != 0) {
    // A journal that could not be made durable is removed, so that the step stays
    // undone. If even that fails, the journal may be whole and a later run may act on
    // it: its staged files must then stay where it expects them.
    int removed = env->Unlink(journal_);
    if (removed < 0 && removed != -ENOENT) done_ = journaled_ = true;
    return SystemFailure("UNABLE TO WRITE " + journal_, error);
  }
  done_ = true;  // from here the commit belongs to the journal
  journaled_ = true;
  return ApplyRenames(renames, journal_);
}

void StepCommit::Abandon() {
  for (Entry& e : entries_)
    if (!e.keep) e.file->Discard();
  entries_.clear();
  done_ = true;
}

Outcome RollForward(const std::string& journal_path, bool* found) {
  *found = false;
  Env* env = CurrentEnv();
  int fd = env->Open(journal_path, O_RDONLY, 0);
  if (fd == -ENOENT) return std::nullopt;
  if (fd < 0) return SystemFailure("UNABLE TO OPEN " + journal_path, -fd);
  std::vector<std::uint8_t> bytes;
  std::int64_t size = env->Size(fd);
  long r = 0;
  if (size > 0 && size < (std::int64_t{1} << 26)) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      r = env->ReadAt(fd, bytes.data() + done, bytes.size() - done,
                      static_cast<std::int64_t>(done));
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    bytes.resize(done);
  }
  env->Close(fd);
  if (r < 0 || size < 0)
    return SystemFailure("UNABLE TO READ " + journal_path, r < 0 ? static_cast<int>(-r)
                                                                 : static_cast<int>(-size));
  Renames renames;
  if (!DecodeJournal(bytes, &renames)) {
    // Never completed: no rename was made under it.
    int u = env->Unlink(journal_path);
    if (u < 0) return SystemFailure("UNABLE TO REMOVE " + journal_path, -u);
    return std::nullopt;
  }
  *found = true;
  return ApplyRenames(renames, journal_path);
}

}  // namespace virelo
