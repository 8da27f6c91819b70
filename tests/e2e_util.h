// Helpers for end-to-end tests: an installation in a temporary directory, records to
// build fixtures from, runs of the real binary in it, and what they must print.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "driver/run.h"
#include "records/config.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {

namespace fs = std::filesystem;
namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

// The environment Installation::Upgrade runs the real binary in, for a run in any
// directory: the crash shim's, its flushes made.
inline std::vector<std::string> UpgradeEnv(const std::vector<std::string>& extra = {}) {
  return ShimEnv(extra, Flushes::kMade);
}

class Installation {
 public:
  explicit Installation(const std::string& version, sample::Options o = {}) {
    o.version = version;
    Outcome f = sample::WriteInstallation(dir_.path(), o);
    if (f) throw std::runtime_error(f->Text());
  }
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  std::string Data(const std::string& name) const { return dir_ / ("data/" + name); }
  Bytes Read(const std::string& rel) const { return ReadFile(Path(rel)); }
  void Write(const std::string& rel, const Bytes& b) const { WriteFile(Path(rel), b); }
  Tree Snapshot() const { return test::Snapshot(dir_.path()); }
  // Runs the real binary with the clock fixed at `kFakeNow`.
  RunResult Upgrade(const std::vector<std::string>& args = {}) const {
    return Run(UpgradeBinary(), dir_.path(), UpgradeEnv(), args);
  }
  // The same, with standard error kept apart.
  SplitRunResult UpgradeSplit(const std::vector<std::string>& args = {}) const {
    return RunSplit(UpgradeBinary(), dir_.path(), UpgradeEnv(), args);
  }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

inline Bytes Record(std::size_t size, std::uint8_t seed = 0x5A) {
  Bytes r(size);
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(seed + i * 13);
  return r;
}

inline void PutString(Bytes& r, std::size_t at, const std::string& s) {
  r[at] = static_cast<std::uint8_t>(s.size());
  std::memcpy(r.data() + at + 1, s.data(), s.size());
}

// Sets the DataPath of the installation in `root`, in its virelo.dat.
inline void SetDataPath(const std::string& root, const std::string& data_path) {
  Bytes config = ReadFile(root + "/virelo.dat");
  PutString(config, layout::config::kDataPath.offset, data_path);
  WriteFile(root + "/virelo.dat", config);
}

inline std::string GetString(const Bytes& r, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(r.data() + at + 1), r[at]);
}

inline std::uint32_t U32(const Bytes& r, std::size_t at) { return LoadLE32(r, at); }

inline bool AllZero(const Bytes& r, std::size_t from, std::size_t to_inclusive) {
  for (std::size_t i = from; i <= to_inclusive; ++i)
    if (r[i] != 0) return false;
  return true;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

inline std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The whole output of a run from `version` that prints `progress` and completes.
inline std::vector<std::string> CompletedRun(const std::string& version,
                                             const std::vector<std::string>& progress) {
  std::vector<std::string> lines = {"",
                                    "Virelo BBS Data File Updater v1.12 A39",
                                    "Back up your installation before you upgrade it.",
                                    "",
                                    "Current data file version.....: v" + version,
                                    "Latest data file revision is..: v1.12 A39",
                                    ""};
  lines.insert(lines.end(), progress.begin(), progress.end());
  for (const char* l : {"", "Complete!", "",
                        "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform",
                        "      additional steps depending on the version you are upgrading from."})
    lines.push_back(l);
  return lines;
}

// The progress lines of the 1.12 A39 step when every file is converted.
inline const std::vector<std::string> kStep4Progress = {
    "Updating Base configuration to 1.12 : Success",
    "Updating User records to 1.12 : Success",
    "Updating File Base records to 1.12 : Success",
    "Updating Message Base records to 1.12 : Success",
    "Updating Server records to 1.12 : Success",
    "Updating Event records to 1.12 : Success"};

// The progress lines of the whole chain from 1.10 A11 when every file is converted.
inline std::vector<std::string> WholeChainProgress() {
  std::vector<std::string> progress = {"Updating Lastread pointers: 1.10 -> 1.12 : DONE",
                                       "Updating group data       : 1.10 -> 1.12 : DONE",
                                       "Creating filebase list indexes           : DONE",
                                       "Updating Theme definitions: 1.10 -> 1.12 : DONE",
                                       "Updating Msg/File scan settings to 1.12 : OK"};
  progress.insert(progress.end(), kStep4Progress.begin(), kStep4Progress.end());
  return progress;
}

// The last line of a run refused before its first step, after an empty line.
inline constexpr const char* kNotStarted = "The upgrade was not started; nothing was changed.";

// The lines a run refused before its first step prints after its version lines: its
// problems, an empty line and the closing line.
inline std::vector<std::string> Refusal(std::vector<std::string> problems) {
  problems.push_back("");
  problems.push_back(kNotStarted);
  return problems;
}

// The advice lines that follow refusals, by kind: a DataPath to correct (or, when its
// directory is missing, to make), the bases of a list whose directories are missing, a
// data file a step needs, a virelo.dat too short.
inline const std::string kDataPathAdvice =
    "Correct DataPath in the BBS's configuration (virelo.dat), then run the upgrade again.";
inline const std::string kMissingDataDirectoryAdvice =
    "Correct DataPath in the BBS's configuration (virelo.dat), or make that directory, then run "
    "the upgrade again.";
inline std::string BaseDirectoriesAdvice(bool message_bases) {
  return message_bases
             ? "Correct the Path of each message base named above in the BBS's message base settings "
               "(data/mbases.dat), or make its directory, then run the upgrade again."
             : "Correct the FileName of each file base named above in the BBS's file base settings "
               "(data/fbases.dat), or make its directory, then run the upgrade again.";
}
inline std::string MissingFileAdvice(const std::string& path) {
  return "The file it needs is " + path +
         ": put it back from the backup you made before the upgrade, then run the upgrade again.";
}
inline const std::string kShortConfigurationAdvice =
    "Put back virelo.dat from the backup you made before the upgrade, then run the upgrade again.";

// Lines shown one to a row, for a failure message.
inline std::string Shown(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  | " + l + "\n";
  return s;
}

// The lines of a run's output after its two version lines and the empty line below them
// (all of them when there are no version lines).
inline std::vector<std::string> LinesAfterVersions(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("Latest data file revision is", 0) == 0)
      return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(i + 2, lines.size())),
                                      lines.end());
  return lines;
}

// A preview's verdict: the first line after the version lines (and the run history) that
// gives one; "" when there is none.
inline std::string PreviewVerdict(const std::string& out) {
  for (const std::string& line : LinesAfterVersions(out))
    for (const char* start : {"The upgrade can", "The restore can", "Nothing to"})
      if (line.rfind(start, 0) == 0) return line;
  return "";
}

// The lines a preview (--check) shows indented under "The upgrade would print:", without
// their indent and without the empty lines after the last.
inline std::vector<std::string> PreviewedLines(const std::string& out) {
  std::vector<std::string> lines = Lines(out), shown;
  auto at = std::find(lines.begin(), lines.end(), "The upgrade would print:");
  if (at == lines.end()) return shown;
  for (++at; at != lines.end(); ++at) {
    if (!at->empty() && at->rfind("  ", 0) != 0) break;  // the next heading
    shown.push_back(at->empty() ? *at : at->substr(2));
  }
  while (!shown.empty() && shown.back().empty()) shown.pop_back();
  return shown;
}

// The preview and then the run of `inst`, with `args`: both must refuse before the first
// step with exactly `problems`, and neither may change the tree.
inline void ExpectRefused(const Installation& inst, const std::vector<std::string>& problems,
                          const std::string& where, const std::vector<std::string>& args = {}) {
  Tree before = inst.Snapshot();
  std::vector<std::string> check_args = args;
  check_args.push_back("--check");
  RunResult check = inst.Upgrade(check_args);
  EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where << ": the preview changed the tree";
  RunResult run = inst.Upgrade(args);
  EXPECT_EQ(run.exit_code, kExitNotUpgraded) << where << "\n" << run.out;
  EXPECT_EQ(LinesAfterVersions(run.out), Refusal(problems)) << where << "\n" << run.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
  EXPECT_EQ(check.exit_code, run.exit_code) << where << "\n" << check.out;
  EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
}

}  // namespace virelo::test
