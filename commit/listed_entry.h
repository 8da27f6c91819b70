// An entry a commit will make, as it lists it before it makes any: the room model
// (driver/room.h) counts what the commits list, so what it counts is what they make.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "env/env.h"

namespace virelo {

struct ListedEntry {
  enum class Kind {
    kFile,       // takes its bytes and an inode
    kSymlink,    // an inode, and its target's length in bytes at most
    kHardLink,   // a second name for a file that is there already: the entry, and an
                 // inode where the filesystem charges one per link (tmpfs)
    kDirectory,  // an inode and a fragment
  };
  std::string path;  // the name it is made under, as the run names it
  std::uint64_t bytes = 0;
  Kind kind = Kind::kFile;
  bool lasting = true;  // still there once its commit is over (else removed by its end)
  bool backup = false;  // one of the backup's own files
  // One of the files the backup keeps of the installation: a link, a hard link (its
  // `bytes` those of the file it names, of which it takes none) or a copy.
  bool kept = false;
  // The name it is renamed to once it is whole, by its commit or by its own maker; ""
  // for one that keeps the name it is made under.
  std::string renamed_to = {};
  // A hard link: the file it is another name of.
  std::string link_to = {};
  // The filesystem it lands on: that of the directory it is made in or, where that is
  // still to be made, of the nearest one above it that is there now (`landing`), known
  // by the device that directory reports; none where no such directory can be asked.
  std::string landing = {};
  std::optional<std::uint64_t> filesystem = {};
};

// The directory to ask the system about for `dir`: itself, or the nearest one above it
// that exists ("" is the root, where the run stands).
std::string NearestDirectory(Env& env, const std::string& dir);

// Finds the filesystem each listed entry lands on, asking the system once for each
// directory.
class EntryLanding {
 public:
  explicit EntryLanding(Env& env) : env_(&env) {}
  ListedEntry operator()(ListedEntry entry);

 private:
  Env* env_;
  std::map<std::string, std::pair<std::string, std::optional<std::uint64_t>>> seen_;
};

}  // namespace virelo
