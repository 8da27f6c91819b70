// virelo-measure DIR PROGRAM [ARG...]: runs PROGRAM in DIR with its output thrown away
// and prints one line, "SECONDS PEAK_KB EXIT": the wall time from fork to reaped, the
// child's peak resident memory (wait4's ru_maxrss) and its exit code (-1 when killed).
// The bench times the tool and its floors the same way, through this one door.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: virelo-measure DIR PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const double start = Now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "virelo-measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (::chdir(argv[1]) != 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(126);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) {
      std::fprintf(stderr, "virelo-measure: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  const double seconds = Now() - start;
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
