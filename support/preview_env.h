// An Env for a preview: it reads the installation as it is, and keeps every change in
// memory. Creations, writes, renames and removals happen only in an overlay over the real
// tree, so a whole upgrade can run over it and change nothing on the disk. Files the run
// writes keep their bytes while small (the configuration record is read back by the next
// step); larger ones keep only their size, and reading them back fails with EIO.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/env.h"

namespace virelo {

class PreviewEnv : public EnvWrapper {
 public:
  explicit PreviewEnv(Env* real) : EnvWrapper(real) {}

  int Open(const std::string& path, int flags, unsigned mode) override;
  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override;
  long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  std::int64_t Size(int fd) override;
  int Sync(int fd) override;
  int SyncFilesystem(int fd) override;
  int StartWriteback(int fd) override;
  int Close(int fd) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int Lstat(const std::string& path, FileInfo* info) override;
  int StatOpen(int fd, FileInfo* info) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int Link(const std::string& from, const std::string& to) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int SyncDirectory(const std::string& dir) override;

 private:
  // A name the overlay decides: a file of its own, a real file moved here by a rename,
  // or a name removed.
  struct Node {
    enum class Kind { kFile, kMoved, kGone } kind = Kind::kFile;
    std::vector<std::uint8_t> data;
    bool data_kept = true;
    std::int64_t size = 0;
    std::string real;  // kMoved: the real file behind the name
    FileInfo info;     // kMoved: as the real file was
    static Node Gone() {
      Node n;
      n.kind = Kind::kGone;
      return n;
    }
  };
  struct Handle {
    std::string key;
    bool writable;
  };
  static constexpr int kFirstHandle = 1 << 24;
  static constexpr std::int64_t kKeepBytes = 1 << 16;

  static std::string Key(const std::string& path);
  Node* Find(const std::string& key);
  // What the overlay shows at `key`: 0 with *info, or -errno.
  int Describe(const std::string& key, const std::string& path, bool follow, FileInfo* info);

  std::map<std::string, Node> nodes_;
  std::map<int, Handle> handles_;
  int next_handle_ = kFirstHandle;
};

}  // namespace virelo
