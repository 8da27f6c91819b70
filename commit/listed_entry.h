// An entry a commit will make, as it lists it before it makes any: the room model
// (driver/room.h) counts what the commits list, so what it counts is what they make.
#pragma once

#include <cstdint>
#include <string>

namespace virelo {

struct ListedEntry {
  enum class Kind {
    kFile,       // takes its bytes and an inode
    kSymlink,    // an inode, and its target's length in bytes at most
    kHardLink,   // a second name for a file that is there already: the entry, and an
                 // inode where the filesystem charges one per link (tmpfs)
    kDirectory,  // an inode and a fragment
  };
  std::string path;  // as the run names it; its filesystem is its directory's
  std::uint64_t bytes = 0;
  Kind kind = Kind::kFile;
  bool lasting = true;  // still there once its commit is over (else removed by its end)
  bool backup = false;  // one of the backup's own files
};

}  // namespace virelo
