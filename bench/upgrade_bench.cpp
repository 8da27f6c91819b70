// Times the real binary on a large sample installation: by default 100000 users, 50
// message bases and 50 file bases of 1000 files each, from 1.10 A11 through the whole
// chain. Usage: upgrade_bench [users] [bases] [files per base] [version]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/sample_installation.h"

int main(int argc, char** argv) {
  virelo::sample::Options o;
  o.users = argc > 1 ? std::atoi(argv[1]) : 100000;
  o.msg_bases = o.file_bases = argc > 2 ? std::atoi(argv[2]) : 50;
  o.files_per_base = argc > 3 ? std::atoi(argv[3]) : 1000;
  o.version = argc > 4 ? argv[4] : "1.10 A11";
  char tmpl[] = "/tmp/virelo-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  // The installation is written by a child of its own, so that the memory it takes is
  // not counted as the upgrade's (a forked child's peak starts at its parent's).
  pid_t writer = ::fork();
  if (writer == 0) {
    virelo::Outcome f = virelo::sample::WriteInstallation(root, o);
    if (f) std::fprintf(stderr, "%s\n", f->Text().c_str());
    ::_exit(f ? 1 : 0);
  }
  int written = 0;
  ::waitpid(writer, &written, 0);
  if (!WIFEXITED(written) || WEXITSTATUS(written) != 0) return 1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execl(VIRELO_UPGRADE_BIN, VIRELO_UPGRADE_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d users, %d+%d bases, %d files each, from %s: %.2f s (%.0f users/s), "
              "peak memory %ld MiB, exit %d\n",
              o.users, o.msg_bases, o.file_bases, o.files_per_base, o.version.c_str(), seconds,
              o.users / seconds, usage.ru_maxrss / 1024, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::string cleanup = "rm -rf '" + root + "'";
  return std::system(cleanup.c_str()) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
