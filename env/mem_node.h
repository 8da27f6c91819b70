// The nodes of the in-memory Env's tree and what a lookup in it finds: the structure a
// file, a directory or a link has in memory, shared by the tree and by the Envs that a
// test builds on it (tests/mem_tree.*, tests/model_env.*).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "env/env.h"

namespace virelo {

struct MemNode;
using MemNodePtr = std::shared_ptr<MemNode>;

// MemEnv::Node.
struct MemNode : std::enable_shared_from_this<MemNode> {
  // kSpecial: neither a file, a directory nor a link, but a FIFO, a socket or a device
  // (`special` says which): the base's, or one a test made in memory.
  enum Kind { kFile, kDirectory, kLink, kSpecial };
  Kind kind = kFile;
  FileKind special = FileKind::kOther;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t device = 1;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::vector<std::uint8_t> data;            // a file's bytes, when kept
  std::map<std::string, MemNodePtr, std::less<>> entries;  // a directory's names known here
  std::string target;                        // a link's contents, when known
  // A directory's parent, for "..": the root's is itself, and a directory replaced by a
  // rename has none (a lookup of ".." from it finds nothing, as in a removed directory).
  MemNode* parent = nullptr;
  int links = 0;  // the names that hold it

  // Over a base. `base_path` is where the base holds this node (a path with no link in
  // it), the same wherever the node is moved here, since the base does not change.
  bool backed = false;     // a directory: names may come from the base; a file: reads do
  std::string base_path;
  bool complete = true;    // a directory: `entries` holds every name
  std::set<std::string, std::less<>> absent;  // names the base has not, or has no more
  bool target_known = true;                   // a link: `target` has been read
  bool kept = true;                           // a file: `data` holds its bytes
  std::int64_t size = 0;  // the size of a file not kept or still backed, of a backed
                          // directory, of a link not yet read

  bool IsDirectory() const { return kind == kDirectory; }
  bool IsLink() const { return kind == kLink; }
  bool IsFile() const { return kind == kFile; }
  // What Stat reports as its size.
  std::int64_t Size() const;
};

// Where a path leads. When `name` is empty the path ended in "/", "." or "..": `node`
// is the directory itself. Otherwise `dir` holds `name`, and `node` is what the name
// holds (null: nothing).
// MemEnv::Lookup.
struct MemLookup {
  MemNode* dir = nullptr;
  std::string name;
  MemNode* node = nullptr;
  bool trailing_slash = false;
};

}  // namespace virelo
