// Writes a sample Virelo installation: "virelo.dat" and every data file in the layouts
// of a chosen data-file version, filled from a seed. The end-to-end tests, the demo and
// the benchmarks build their installations with it.
#pragma once

#include <cstdint>
#include <string>

#include "base/failure.h"

namespace virelo::sample {

struct Options {
  std::string version = "1.10 A11";
  std::uint64_t seed = 1;
  int users = 25;
  int msg_bases = 3;
  int file_bases = 3;
  int files_per_base = 12;
  int groups = 4;
  int themes = 2;
  int events = 3;
  int servers = 2;
  std::string data_path = "data/";  // DataPath as stored (relative to the root)
  std::string msgs_path = "msgs/";  // each message base's Path
  std::string root_path = "/bbs/";  // RootPath as stored
};

// Writes the installation into `root` (which must exist).
Outcome WriteInstallation(const std::string& root, const Options& options);

// The sizes in bytes of one record of each file kind, old layout.
inline constexpr std::size_t kUserRecord = 1536;

}  // namespace virelo::sample
