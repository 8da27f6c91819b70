// The base lists, read once per run: every message base of "mbases.dat" and every file
// base of "fbases.dat" (in the layout of the installation's version), with the stem of its own files and its scan
// defaults. The driver reads them when a step still to run works on each base's files,
// and hands them to the plan, the checks, the backup and the conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "env/env.h"
#include "env/file_io.h"
#include "env/run_context.h"

namespace virelo {

struct MsgBase {
  std::string stem;  // Path + FileName: the base's files are the stem and an extension
  std::uint8_t scan1_default = 0;
  std::uint8_t scan2_default = 0;
};

struct FileBase {
  std::string stem;  // DataPath + FileName
  std::uint8_t scan_default = 0;
};

// One list as it was read: whether it was found, and the first failure. Bases read
// before a failed read are kept: a conversion handles them and then stops at the
// failure, as if it had read the list itself.
template <typename Base>
struct BaseList {
  std::string path;
  bool found = false;
  FileInfo as_read;  // the file as it was read, for the steps that use it to watch
  IoStatus opened;  // why the open failed (kIoFileNotFound: missing)
  IoStatus read;    // the first failed read, after the bases before it
  std::vector<Base> bases;
};

struct BaseLists {
  bool read = false;  // false: no step still to run works on the bases' own files
  BaseList<MsgBase> msg;
  BaseList<FileBase> file;
};

// The layout the lists are in: kOld before the step to 1.12 A39, kNew after it.
enum class ListLayout { kOld, kNew };

// Reads both lists from DataPath; the lengths it cuts count in the run's counter.
BaseLists ReadBaseLists(RunContext& run, const std::string& data_path,
                        ListLayout layout = ListLayout::kOld);

}  // namespace virelo
