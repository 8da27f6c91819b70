/* Preloaded into the real binary by the crash tests. It counts the calls that change
 * files (opens that create or truncate, positioned writes, renames, unlinks, links,
 * directory creations, flushes, allocations and truncations) and kills the process with SIGKILL at the one that
 * VIRELO_CRASH_AT names, before it happens; with VIRELO_SIGNAL=N it sends signal N
 * instead and lets the call go on. VIRELO_CRASH_COUNT_FILE receives the number of such
 * calls and a letter per call (c create, w write, r rename, u unlink, l link, m mkdir,
 * s flush, y symlink, a fallocate, t ftruncate); a call on one of the run's reserve files
 * (a name holding "virelo-upgrade.reserve", or a descriptor opened by such a name) has
 * its letter in capitals, so that a test can find a step's own calls among them. VIRELO_FAKE_TIME fixes time();
 * VIRELO_SKIP_FSYNC makes flushes return at once; VIRELO_PAUSE_AT=N waits half a second
 * before the N-th call, so that another run can be started meanwhile. VIRELO_OPEN_AT=N
 * starts, before the N-th call, another process named "bbs" that opens the file
 * VIRELO_OPEN_PATH for writing, as a BBS would (waiting for the run's lease on it to go),
 * appends VIRELO_OPEN_APPEND bytes of 'B' to it, writes its process id into
 * VIRELO_OPEN_PID_FILE, and holds the file open until the run ends; the call waits until
 * it has written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*unlink_fn)(const char*);
typedef int (*fsync_fn)(int);
typedef int (*link_fn)(const char*, const char*);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef int (*fallocate_fn)(int, int, off_t, off_t);
typedef int (*ftruncate_fn)(int, off_t);

static long g_count;
static long g_crash_at = -2;
static char g_kinds[1 << 20];

static long g_pause_at = -2;
static int g_signal;

/* Descriptors opened by a reserve file's name. */
static char g_reserve_fd[4096];

static int IsReserve(const char* path) { return path != NULL && strstr(path, "virelo-upgrade.reserve") != NULL; }
static char ForPath(const char* path, char kind) { return IsReserve(path) ? (char)(kind - 'a' + 'A') : kind; }
static char ForFd(int fd, char kind) {
  return fd >= 0 && fd < (int)sizeof g_reserve_fd && g_reserve_fd[fd] ? (char)(kind - 'a' + 'A') : kind;
}

static long g_open_at = -2;

/* The other process of VIRELO_OPEN_AT. */
static void OpenElsewhere(void) {
  const char* path = getenv("VIRELO_OPEN_PATH");
  const char* append = getenv("VIRELO_OPEN_APPEND");
  const char* pid_file = getenv("VIRELO_OPEN_PID_FILE");
  int done[2];
  if (path == NULL || pipe(done) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    /* Another process: none of the run's descriptors (its output neither, so that the
     * run's reader sees the end with the run's), and a name of its own. */
    if (done[1] > 0) close_range(0, (unsigned)done[1] - 1, 0);
    close_range((unsigned)done[1] + 1, ~0U, 0);
    prctl(PR_SET_NAME, "bbs", 0, 0, 0);
    openat_fn real_openat = (openat_fn)dlsym(RTLD_NEXT, "openat");
    int fd = real_openat(AT_FDCWD, path, O_WRONLY | O_APPEND);
    if (fd >= 0 && append != NULL) {
      long n = atol(append);
      char b = 'B';
      for (long i = 0; i < n; ++i)
        if (write(fd, &b, 1) != 1) break;
    }
    if (pid_file != NULL) {
      int p = real_openat(AT_FDCWD, pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      char text[32];
      int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
      if (p >= 0 && write(p, text, (size_t)len) == len) close(p);
    }
    char c = fd >= 0 ? 'y' : 'n';
    if (write(done[1], &c, 1) != 1) _exit(1);
    close(done[1]);
    /* Held until the run ends: it is the parent of this process until then. */
    pid_t run = getppid();
    while (getppid() == run) {
      struct timespec tick = {0, 5000000L};
      nanosleep(&tick, NULL);
    }
    _exit(0);
  }
  close(done[1]);
  char c;
  while (read(done[0], &c, 1) < 0) {
  }
  close(done[0]);
}

static void Point(char kind) {
  if (g_open_at == -2) {
    const char* o = getenv("VIRELO_OPEN_AT");
    g_open_at = o ? atol(o) : -1;
  }
  if (g_count + 1 == g_open_at) OpenElsewhere();
  if (g_crash_at == -2) {
    const char* s = getenv("VIRELO_CRASH_AT");
    g_crash_at = s ? atol(s) : -1;
    const char* p = getenv("VIRELO_PAUSE_AT");
    g_pause_at = p ? atol(p) : -1;
    const char* sig = getenv("VIRELO_SIGNAL");
    g_signal = sig ? atoi(sig) : 0;
  }
  if (g_count + 1 == g_pause_at) {
    struct timespec half = {0, 500000000L};
    nanosleep(&half, NULL);
  }
  if (g_count < (long)sizeof g_kinds - 1) g_kinds[g_count] = kind;
  ++g_count;
  if (g_count == g_crash_at) kill(getpid(), g_signal > 0 ? g_signal : SIGKILL);
}

__attribute__((destructor)) static void Report(void) {
  const char* path = getenv("VIRELO_CRASH_COUNT_FILE");
  if (path == NULL) return;
  open_fn real_open = (open_fn)dlsym(RTLD_NEXT, "open");
  int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char head[32];
  int n = snprintf(head, sizeof head, "%ld\n", g_count);
  ssize_t ignored = write(fd, head, (size_t)n);
  ignored = write(fd, g_kinds, (size_t)(g_count < (long)sizeof g_kinds ? g_count : (long)sizeof g_kinds - 1));
  (void)ignored;
  close(fd);
}

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

static int OpenedBy(int fd, const char* path) {
  if (fd >= 0 && fd < (int)sizeof g_reserve_fd) g_reserve_fd[fd] = (char)IsReserve(path);
  return fd;
}

static int OpenLike(const char* which, int dirfd, const char* path, int flags, mode_t mode) {
  if (flags & (O_CREAT | O_TRUNC)) Point(ForPath(path, 'c'));
  if (strcmp(which, "open") == 0) { REAL(open, open_fn); return OpenedBy(real_open(path, flags, mode), path); }
  if (strcmp(which, "open64") == 0) { REAL(open64, open_fn); return OpenedBy(real_open64(path, flags, mode), path); }
  if (strcmp(which, "openat") == 0) { REAL(openat, openat_fn); return OpenedBy(real_openat(dirfd, path, flags, mode), path); }
  REAL(openat64, openat_fn);
  return OpenedBy(real_openat64(dirfd, path, flags, mode), path);
}

#define MODE_ARG(flags) \
  mode_t mode = 0; \
  if ((flags) & (O_CREAT | O_TMPFILE)) { va_list ap; va_start(ap, flags); mode = (mode_t)va_arg(ap, int); va_end(ap); }

int open(const char* path, int flags, ...) { MODE_ARG(flags); return OpenLike("open", 0, path, flags, mode); }
int open64(const char* path, int flags, ...) { MODE_ARG(flags); return OpenLike("open64", 0, path, flags, mode); }
int openat(int d, const char* path, int flags, ...) { MODE_ARG(flags); return OpenLike("openat", d, path, flags, mode); }
int openat64(int d, const char* path, int flags, ...) { MODE_ARG(flags); return OpenLike("openat64", d, path, flags, mode); }

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  Point(ForFd(fd, 'w'));
  REAL(pwrite, pwrite_fn);
  return real_pwrite(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  Point(ForFd(fd, 'w'));
  REAL(pwrite64, pwrite_fn);
  return real_pwrite64(fd, buf, n, off);
}
int rename(const char* a, const char* b) {
  Point('r');
  REAL(rename, rename_fn);
  return real_rename(a, b);
}
int unlink(const char* p) {
  Point(ForPath(p, 'u'));
  REAL(unlink, unlink_fn);
  return real_unlink(p);
}
int fsync(int fd) {
  Point(ForFd(fd, 's'));
  /* A kill keeps what the page cache holds: the flush itself changes nothing here. */
  if (getenv("VIRELO_SKIP_FSYNC")) return 0;
  REAL(fsync, fsync_fn);
  return real_fsync(fd);
}
int syncfs(int fd) {
  Point('s');
  if (getenv("VIRELO_SKIP_FSYNC")) return 0;
  REAL(syncfs, fsync_fn);
  return real_syncfs(fd);
}
int fdatasync(int fd) {
  Point(ForFd(fd, 's'));
  if (getenv("VIRELO_SKIP_FSYNC")) return 0;
  REAL(fdatasync, fsync_fn);
  return real_fdatasync(fd);
}
int link(const char* a, const char* b) {
  Point('l');
  REAL(link, link_fn);
  return real_link(a, b);
}
int symlink(const char* target, const char* p) {
  Point('y');
  REAL(symlink, link_fn);
  return real_symlink(target, p);
}
int mkdir(const char* p, mode_t m) {
  Point('m');
  REAL(mkdir, mkdir_fn);
  return real_mkdir(p, m);
}
time_t time(time_t* t) {
  const char* fake = getenv("VIRELO_FAKE_TIME");
  time_t now;
  if (fake) {
    now = (time_t)atoll(fake);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (t) *t = now;
  return now;
}
int fallocate(int fd, int mode, off_t off, off_t len) {
  Point(ForFd(fd, 'a'));
  REAL(fallocate, fallocate_fn);
  return real_fallocate(fd, mode, off, len);
}
int fallocate64(int fd, int mode, off_t off, off_t len) {
  Point(ForFd(fd, 'a'));
  REAL(fallocate64, fallocate_fn);
  return real_fallocate64(fd, mode, off, len);
}
int ftruncate(int fd, off_t len) {
  Point(ForFd(fd, 't'));
  REAL(ftruncate, ftruncate_fn);
  return real_ftruncate(fd, len);
}
int ftruncate64(int fd, off_t len) {
  Point(ForFd(fd, 't'));
  REAL(ftruncate64, ftruncate_fn);
  return real_ftruncate64(fd, len);
}
