// The in-memory Env with the tools the tests and fuzzers work it with: files written and
// read whole, directories and links made, real trees copied in, a tree listed, the
// descriptors a run left open. Over a base (MemTools(base)) it is the preview's overlay
// as the tests look into it; the tree alone (tests/mem_tree.*) and the model Env
// (tests/model_env.*) are built on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "env/mem_env.h"

namespace virelo {

class MemTools : public MemEnv {
 public:
  explicit MemTools(Env* base) : MemEnv(base) {}

  // Descriptors open now (directory locks not counted): a run must leave none behind.
  std::size_t open_files() const { return files_.size(); }

  // Makes `path` (which must be a directory) the start of relative paths.
  int SetWorkingDirectory(const std::string& path);

  // Each returns 0 or -errno as the Env calls do.
  // Creates or replaces the contents of a file (a new one gets 0666 less the umask).
  int WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
  int WriteFile(const std::string& path, const std::string& bytes);
  int WriteFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);
  int ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes);
  // mkdir -p.
  int MakeDirectories(const std::string& path, unsigned mode = 0777);
  // symlink(2): a link at `path` whose contents are `target`.
  int MakeSymlink(const std::string& target, const std::string& path) {
    return Symlink(target, path);
  }
  int Chmod(const std::string& path, unsigned mode);
  // Copies a real directory tree (files, directories, symbolic links and their modes)
  // to `to` in memory, creating `to` as needed.
  int CopyIn(const std::string& real_dir, const std::string& to);

  // One entry of a listing: what a name under the listed directory is.
  struct Entry {
    enum Kind { kFile, kDirectory, kLink } kind = kFile;
    unsigned mode = 0;
    std::vector<std::uint8_t> data;  // a file's bytes
    std::string target;              // a link's contents
    // False for a file whose bytes are not known here (data is empty): one past the
    // overlay's 64 KiB, or one the base would not let be read.
    bool kept = true;
    bool operator==(const Entry&) const = default;
  };
  using Listing = std::map<std::string, Entry>;
  // Every name under `dir`, by path relative to it ("a", "a/b", ...), not following links.
  // Over a base, the base's names and bytes as the overlay shows them; a directory the
  // base cannot list shows the names known in memory. Devices, sockets and pipes are left
  // out.
  Listing List(const std::string& dir = ".");
};

}  // namespace virelo
