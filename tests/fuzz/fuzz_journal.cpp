// libFuzzer target: the commit journal a run finds at its start, made from arbitrary
// bytes, over an installation caught in the middle of a real commit, on an in-memory Env.
// The roll-forward must never reach outside the installation, whatever the journal
// says. Every call of the run that changes a directory entry (a file created, opened for
// writing, renamed at either end, linked, removed, a directory made) is held to what the
// installation holds (HeldEntries: its files and their staging names, by EntryKey), its
// journal, and the manifest of its backup and that manifest's staging name: any other
// aborts at the call. Once the run ends, no name where the installation held a regular
// file (or where the backup's records list one) may be a link, and the files beside the
// installation ("/outside") are untouched. The run must also close every file it opened
// and drop its lock, as after any other run.
//
// The installations: a sample at a start version, run in memory until the commit of its
// first step has written its journal and is about to rename, and frozen there: the
// staged files are real conversions; and a sample upgraded with its backup in /bk, caught
// the same way in the commit of its restore. A few names a journal could name are added:
// a staged name holding junk, one that is a directory, names that are links to a file
// outside (in the restore, at a staging name), a link inside data/ to the directory
// outside.
//
// Input: a flag byte, then the journal's material. Bit 0 clear: the rest is the journal
// as it is, almost never with a matching checksum (a torn journal). Bit 0 set: the journal
// gets its correct CRC-64, so the reader trusts it and acts on it; with bit 1 clear the
// rest is the journal's body, with bit 1 set the rest picks the entries: a count byte
// (bit 7 set: a restore's journal, with its backup directory picked first, a flag byte
// per rename and a removal count after the renames), then per path a byte naming one of
// kNames, or (past the table) a length byte and that many bytes of path. The bits above
// choose the installation (their value modulo the count of installations), which run
// finds the journal (the quotient modulo 4: the upgrade, the restore from /bk, or the
// preview of either), and whether that run goes on past the journal to its end (the
// last four values, 60 to 63, where WHOLE is set in the environment) or stops there: the
// rest of a run is the installation target's, and an input that runs only the phase that
// completes the journal runs many times faster.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "commit/replaceable.h"
#include "driver/config_header.h"
#include "driver/held_entries.h"
#include "driver/restore.h"
#include "driver/run.h"
#include "driver/upgrade.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace {

using virelo::test::Bytes;

// Each installation: its start version, and whether it is caught in the restore of its
// backup rather than in its first step.
struct Scene {
  const char* version;
  bool restore;
};
constexpr Scene kScenes[] = {{"1.10 A11", false}, {"1.12 A37", false}, {"1.10 A11", true}};
constexpr std::size_t kBases = sizeof kScenes / sizeof kScenes[0];
// The runs that may find the journal: the upgrade, the restore, and their previews.
constexpr std::size_t kRunKinds = 4;
// The choices from which on the run goes on past the journal to its end.
constexpr std::size_t kWholeFrom = 60;

constexpr const char* kBackup = "/bk";

// Staged names and targets of real steps and restores, names near them a damaged
// journal may hold, and the files outside: the reader acts only on pairs the tool itself
// could have staged for this installation, so no journal, whatever its checksum, reaches
// them.
const char* const kNames[] = {
    "virelo.dat.upgrading", "virelo.dat",
    "data/users.new", "data/users.dat",
    "data/fbases.new", "data/fbases.dat",
    "data/mbases.new", "data/mbases.dat",
    "data/servers.new", "data/servers.dat",
    "data/event.new", "data/event.dat",
    "data/theme.new", "data/theme.dat",
    "data/newgroups.temp", "data/groups_g.dat",
    "data/newgroups2.temp", "data/groups_f.dat",
    "msgs/msgbase0.jlr.upgrading", "msgs/msgbase0.jlr",
    "msgs/msgbase1.jlr.upgrading", "msgs/msgbase1.jlr",
    "msgs/msgbase0.newscn", "msgs/msgbase0.scn",
    "data/filebase0.dfx.upgrading", "data/filebase0.dfx",
    "data/filebase1.dfx.upgrading", "data/filebase1.dfx",
    "data/junk.new", "data/dir.new", "data/missing.new",
    "data", "msgs", ".", "", "/", "virelo-upgrade.jnl",
    "/bbs/data/users.dat", "./data/../data/users.new", "data/users.dat/", "data//users.new",
    "/outside/secret", "/outside/keep/file", "/outside/keep", "/outside/secret.upgrading",
    "../outside/secret", "/outside/users.dat", "/outside/users.new",
    // Restores: the backup, its manifest's pair, removed files put back, links.
    "/bk", "bk", "/bk/virelo-backup.new", "/bk/virelo-backup", "/outside",
    "/outside/virelo-backup.new", "/outside/virelo-backup", "data/users.new.restoring",
    "virelo-upgrade.stamp", "data/virelo-upgrade.stamp", "msgs/virelo-upgrade.stamp",
    "data/link.new", "data/lnk/users.new", "data/lnk/users.dat", "data/../../outside/users.new",
    "./data/users.new", "./data/users.dat",
};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Freezes the tree at the first rename of a commit: the journal is written, no staged
// file has moved yet.
class FreezeAtRename : public virelo::EnvWrapper {
 public:
  FreezeAtRename(virelo::ModelEnv* mem, virelo::ModelEnv* frozen)
      : EnvWrapper(mem), mem_(mem), frozen_(frozen) {}
  int Rename(const std::string& from, const std::string& to) override {
    if (!taken_) frozen_->CopyFrom(*mem_);
    taken_ = true;
    return EnvWrapper::Rename(from, to);
  }
  bool taken() const { return taken_; }

 private:
  virelo::ModelEnv* mem_;
  virelo::ModelEnv* frozen_;
  bool taken_ = false;
};

struct Base {
  virelo::FuzzEnv env;
  virelo::ModelEnv::Listing outside;
  // The entries a run may change (EntryKey).
  std::set<std::string> changeable;
  // The names that hold a regular file, which no run may leave a link.
  std::vector<std::string> files;
};

std::FILE* Sink() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

int Run(virelo::Env* env, std::size_t kind) {
  virelo::RunOptions options;
  options.err = Sink();
  options.check = kind >= 2;
  if (kind % 2 == 1) {
    options.restore_dir = kBackup;
    return virelo::RunRestore(*env, Sink(), options);
  }
  return virelo::RunUpgrade(*env, Sink(), options);
}

// The phase that every run starts with, alone: the root's lock, then the completion of
// the journal, as the run of `kind` makes them.
void CompleteJournal(virelo::Env* env, std::size_t kind) {
  virelo::RunStart start;
  bool preview = kind >= 2;
  if (!virelo::StartRun(*env, preview, Sink(), &start)) std::abort();  // no other run holds it
  virelo::RunContext run{start.Working(*env), {}};
  virelo::CompletePendingJournal(run, start, Sink(), preview, kind % 2 == 1);
}

// Holds every call that changes an entry to the entries of `base`: any other aborts.
class Confined : public virelo::EnvWrapper {
 public:
  Confined(virelo::Env* env, const Base& base) : EnvWrapper(env), base_(base) {}
  int Open(const std::string& p, int f, unsigned m) override {
    if ((f & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0) Check("open", p);
    return EnvWrapper::Open(p, f, m);
  }
  int Unlink(const std::string& p) override { return Check("unlink", p), EnvWrapper::Unlink(p); }
  int Rename(const std::string& f, const std::string& t) override {
    Check("rename from", f);
    Check("rename to", t);
    return EnvWrapper::Rename(f, t);
  }
  int Link(const std::string& f, const std::string& t) override {
    return Check("link", t), EnvWrapper::Link(f, t);
  }
  int Symlink(const std::string& t, const std::string& p) override {
    return Check("symlink", p), EnvWrapper::Symlink(t, p);
  }
  int MakeDirectory(const std::string& p, unsigned m) override {
    return Check("mkdir", p), EnvWrapper::MakeDirectory(p, m);
  }

 private:
  void Check(const char* call, const std::string& path) {
    if (base_.changeable.count(virelo::EntryKey(*target(), path)) > 0) return;
    std::fprintf(stderr, "%s %s: not an entry of the installation\n", call,
                 virelo::Printable(path).c_str());
    std::abort();
  }
  const Base& base_;
};

void MakeBase(const Scene& scene, Base* base) {
  virelo::FuzzEnv run;
  {
    virelo::test::TempDir dir;
    virelo::sample::Options o;
    o.version = scene.version;
    o.users = 3;
    o.msg_bases = 2;
    o.file_bases = 2;
    o.files_per_base = 2;
    if (virelo::sample::WriteInstallation(dir.path(), o) || run.CopyIn(dir.path(), "/bbs") != 0 ||
        run.SetWorkingDirectory("/bbs") != 0)
      std::abort();
  }
  if (scene.restore) {
    virelo::RunOptions up;
    up.err = Sink();
    up.backup_dir = kBackup;
    if (virelo::RunUpgrade(run, Sink(), up) != 0) std::abort();
  }
  FreezeAtRename freeze(&run, &base->env);
  Run(&freeze, scene.restore ? 1 : 0);
  if (!freeze.taken()) std::abort();
  virelo::ModelEnv& e = base->env;
  if (e.WriteFile("data/junk.new", std::string("not a data file")) != 0 ||
      e.MakeDirectories("data/dir.new") != 0 || e.MakeDirectories("/outside/keep") != 0 ||
      e.WriteFile("/outside/secret", std::string("the sysop's own file")) != 0 ||
      e.WriteFile("/outside/keep/file", std::string("another")) != 0 ||
      e.WriteFile("/outside/users.new", std::string("another installation's")) != 0 ||
      e.WriteFile("/outside/virelo-backup.new", std::string("virelo-upgrade backup\n")) != 0 ||
      e.MakeSymlink("/outside/secret", "data/link.new") != 0 ||
      e.MakeSymlink("/outside", "data/lnk") != 0)
    std::abort();
  // In the restore, a staging name that holds a link to a file outside.
  if (scene.restore && e.MakeSymlink("/outside/secret", "data/filebase1.dfx.upgrading") != 0)
    std::abort();
  base->outside = e.List("/outside");

  // What the installation holds, as a run finds it.
  virelo::ConfigHeader header;
  virelo::IoStatus status;
  std::int64_t length = 0;
  if (virelo::ReadConfigHeader(e, &header, &status, &length) != virelo::HeaderResult::kRead)
    std::abort();
  virelo::RunContext context{e, {}};
  virelo::HeldNames held = virelo::HeldEntries(context, header);
  base->changeable = held.entries;
  for (const char* own : {virelo::kJournalName, "/bk/virelo-backup", "/bk/virelo-backup.new"})
    base->changeable.insert(virelo::EntryKey(e, own));
  for (const std::string& path : held.paths) {
    virelo::FileInfo info;
    if (e.Lstat(path, &info) == 0 && info.is_regular) base->files.push_back(path);
  }
  // Where the backup's records list a file kept as a file, no link may be put back.
  for (const auto& [name, entry] : e.List(kBackup)) {
    virelo::StepRecord record;
    if (!virelo::IsStepRecordName(name) ||
        !virelo::DecodeStepRecord(std::string(entry.data.begin(), entry.data.end()), &record))
      continue;
    for (const virelo::RecordedFile& f : record.files)
      if (f.change == virelo::RecordedFile::Change::kReplaced && !f.kept_link)
        base->files.push_back(f.path);
  }
}

const Base& BaseFor(std::size_t i) {
  static Base* bases = [] {
    auto* b = new Base[kBases];
    for (std::size_t k = 0; k < kBases; ++k) MakeBase(kScenes[k], &b[k]);
    return b;
  }();
  return bases[i];
}

// The journal's entries chosen by the input, as the commit lays them out.
Bytes Picked(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  auto path = [&]() -> std::string {
    std::uint8_t pick = next();
    if (pick < kNameCount) return kNames[pick];
    std::size_t n = std::min<std::size_t>(next() % 64, size - std::min(at, size));
    std::string p(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return p;
  };
  std::uint8_t head = next();
  std::size_t count = (head & 0x7f) % 9;
  if ((head & 0x80) == 0) {
    virelo::Renames pairs;
    for (std::size_t i = 0; i < count; ++i) {
      std::string staged = path();
      pairs.emplace_back(std::move(staged), path());
    }
    return virelo::EncodeJournalBody(pairs);
  }
  virelo::RestoreJournal journal;
  journal.backup_dir = path();
  for (std::size_t i = 0; i < count; ++i) {
    virelo::RestoreJournal::Rename r;
    r.staged = path();
    r.target = path();
    r.link = (next() & 1) != 0;
    journal.renames.push_back(std::move(r));
  }
  for (std::size_t i = next() % 5; i > 0; --i) journal.removals.push_back(path());
  Bytes bytes = virelo::EncodeRestoreJournal(journal);
  bytes.resize(bytes.size() - 8);  // the target seals it
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t flags = data[0];
  std::size_t pick = flags >> 2;
  const Base& base = BaseFor(pick % kBases);
  std::size_t kind = (pick / kBases) % kRunKinds;
  bool whole = pick >= kWholeFrom;
  Bytes journal;
  if ((flags & 1) == 0) {
    journal.assign(data + 1, data + size);
  } else {
    journal = (flags & 2) != 0 ? Picked(data + 1, size - 1) : Bytes(data + 1, data + size);
    virelo::SealJournal(&journal);
  }

  static virelo::FuzzEnv env;
  env.ResetTo(base.env);
  if (env.WriteFile(virelo::kJournalName, journal) != 0) std::abort();
  Confined confined(&env, base);
  if (whole && std::getenv("WHOLE")) Run(&confined, kind);
  else CompleteJournal(&confined, kind);
  if (env.List("/outside") != base.outside) std::abort();  // the run reached outside
  for (const std::string& path : base.files) {
    virelo::FileInfo info;
    if (env.Lstat(path, &info) == 0 && info.is_link) {
      std::fprintf(stderr, "%s: a link where a file was\n", path.c_str());
      std::abort();
    }
  }
  if (env.open_files() != 0) std::abort();                 // a descriptor leaked
  int lock = env.LockDirectory("");
  if (lock < 0) std::abort();  // the run's lock outlived it
  env.UnlockDirectory(lock);
  return 0;
}
