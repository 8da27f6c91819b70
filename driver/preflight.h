// The checks made before any step runs: every directory that the steps will read and
// write in must exist. A mistyped DataPath or base Path would otherwise stop the run in
// the middle of a step, or let a conversion pass a base over as if it had no files; the
// run refuses it instead, before anything is changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/config_header.h"

namespace virelo {

// The directory part of a path: everything up to and including its last '/', "" when
// it has none (a path without a slash names a file in the root directory).
std::string DirectoryPart(std::string_view path);

// The directory in which the data files lie: the directory part of DataPath followed by
// a file name ("" for the root directory).
inline std::string DataDirectory(std::string_view data_path) { return DirectoryPart(data_path); }

// The file stem of every whole record of the base lists, built as the conversions build
// them: Path + FileName of each message base, DataPath + FileName of each file base.
// Only the steps to 1.12 A3, 1.12 A19 and 1.12 A37 work on each base's own files, so from
// a later version there are none. A list that is missing or cannot be opened gives none
// (its step reports that); records read before a failed read are kept.
struct BaseStems {
  std::vector<std::string> msg;
  std::vector<std::string> file;
};
BaseStems ReadBaseStems(const ConfigHeader& header);

// Every reason the installation cannot be upgraded as it stands, one line of text each,
// in the order found; empty when the steps may run. The data directory is checked at
// every start version; while the steps that work on each base's own files (lastread
// pointers, file list indexes, scan settings) are still to run, that is from 1.10 A11,
// 1.12 A3 and 1.12 A19, so is the directory of each message and file base's files.
// Base lists that are missing or cannot be read are left to the steps, which report them.
std::vector<std::string> PreflightProblems(const ConfigHeader& header, const BaseStems& stems);

}  // namespace virelo
