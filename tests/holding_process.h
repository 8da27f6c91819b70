// A child process named "bbs" that holds a file as the BBS would, for the tests of the
// refusal to run beside it: open by two descriptors (counted once), open by one, or only
// mapped (its descriptor closed), as a user of the test's choosing; it holds the file
// until the object goes.
#pragma once

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace virelo::test {

class HoldingProcess {
 public:
  enum class Hold { kOpenTwice, kOpen, kMap };
  // `uid` 0: this process's user.
  explicit HoldingProcess(const std::string& path, Hold hold = Hold::kOpenTwice, unsigned uid = 0) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      // As a program started by that user is: the change of user made it undumpable,
      // which would hide its open files from that user too.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      ::prctl(PR_SET_NAME, "bbs", 0, 0, 0);
      char c = Held(path, hold) ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      while (::read(release[0], &c, 1) > 0) {
      }  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 'n';
    holding_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    release_ = release[1];
  }
  ~HoldingProcess() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  int pid() const { return pid_; }
  bool holding() const { return holding_; }

 private:
  // In the child: takes hold of the file.
  static bool Held(const std::string& path, Hold hold) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    switch (hold) {
      case Hold::kOpenTwice: return ::open(path.c_str(), O_RDWR) >= 0;
      case Hold::kOpen: return true;
      case Hold::kMap: {
        bool mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
        ::close(fd);  // the mapping alone holds the file now
        return mapped;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace virelo::test
