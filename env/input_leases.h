// The write leases a step holds on the files it reads, from its first open of each until
// its commit's last rename. A lease is the kernel's word that no other process has the
// file open or mapped, and it tells the tool when one opens it: a BBS that opens a data
// file during the step and writes into it after the rename would write into the replaced
// file, which no look at the names can see. A lease holds only while the tool opens the
// file no second time itself, so the Env the run reads through answers an open for
// reading of a leased file with a duplicate of the leasing descriptor, whatever name or
// link leads to it: two names of one file share one lease. Inputs the system gives no
// lease on (another user's files, a filesystem without leases), and those past the room
// the descriptor limit leaves, are watched by their names only (input_watch.h).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "env/env.h"

namespace virelo {

// An input that another process opened while it was held: its path and its file, which
// the path may no longer lead to once the step's renames are done.
struct OpenedInput {
  std::string path;
  FileId file;
};

class InputLeases : public EnvWrapper {
 public:
  explicit InputLeases(Env* target) : EnvWrapper(target) {}
  ~InputLeases() override { ReleaseAll(); }
  InputLeases(const InputLeases&) = delete;
  InputLeases& operator=(const InputLeases&) = delete;

  enum class Held { kLeased, kOpenElsewhere, kUnleasable, kNoRoom };
  // Holds a lease on the input `path`, open at `fd` for reading only, on a duplicate of
  // `fd` kept here (the caller closes its own as it likes); kLeased too when its file is
  // leased already. kOpenElsewhere: another process has the file open now, and it counts
  // as opened (Opened). kUnleasable: the system gives no lease on it. kNoRoom: the
  // descriptor limit leaves no room for one more.
  Held Hold(const std::string& path, int fd);
  // The same for a descriptor whose fstat the caller took already.
  Held Hold(const std::string& path, int fd, const FileInfo& info);
  // The inputs that another process opened since they were held, in the order held.
  std::vector<OpenedInput> Opened();
  // How many inputs were passed over for the descriptor limit since the last release.
  std::size_t past_limit() const { return past_limit_; }
  // Releases every lease and closes its descriptor.
  void ReleaseAll();

  // An open for reading only of a leased file is a duplicate of its descriptor.
  int Open(const std::string& path, int flags, unsigned mode) override;

 private:
  struct Lease {
    OpenedInput input;
    int fd = -1;  // -1: refused, as the file was open elsewhere
  };
  // What leases may take of the descriptor limit, the rest left to the run.
  long Budget();

  std::map<FileId, std::size_t> by_file_;  // into leases_
  std::vector<Lease> leases_;
  long held_ = 0;      // descriptors held
  long budget_ = -1;   // -1: not yet asked
  std::size_t past_limit_ = 0;
};

}  // namespace virelo
