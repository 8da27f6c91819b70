// Whether a target can take a staged file's place by a rename, and the key of a
// directory entry whatever its spelling: what the step commit, the roll-forward of a
// journal and the checks before the first step ask of every target.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/failure.h"

namespace virelo {

class Env;

// What CheckReplaceable found of each directory, by its spelling: 0, or why its entries
// cannot be renamed over (an errno).
using DirectoryAnswers = std::map<std::string, int>;

// Why `target` cannot be replaced by a rename, or nothing: it is a directory, or its
// directory is missing or may not be written by this process. When the directory is the
// cause, *directory_reason (if given) is set to the system's reason. A caller that checks
// many targets at one moment may give `directories`, so that each directory is asked
// about once; the target itself is looked at every time.
Outcome CheckReplaceable(Env& env, const std::string& target,
                         std::string* directory_reason = nullptr,
                         DirectoryAnswers* directories = nullptr);

// The directory entry `path` names, whether a file is there or not: its directory's
// device and inode (links followed) and its final name. Two spellings of one entry
// ("x", "./x", "sub/../x", a linked directory) give one key; two hard links of one file
// give two. A path whose directory cannot be found is keyed by its spelling. A caller
// that keys many entries at one moment may give `directories`, where each directory's
// key is kept by its spelling once it is found, so that each is looked up once.
std::string EntryKey(Env& env, const std::string& path,
                     std::map<std::string, std::string>* directories = nullptr);
// The start of the key of every entry in the directory of that device and inode.
std::string DirectoryKey(std::uint64_t device, std::uint64_t inode);

}  // namespace virelo
