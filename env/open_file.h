// The one way the tool opens an existing file to read it. The name is looked at first
// (lstat, or stat where a link may lead to the file), and only a regular file is opened:
// a FIFO would make the open wait for a writer that never comes, a device would run its
// driver, so either is refused by its name before anything opens it. The open itself
// never waits (O_NONBLOCK), never follows a link where none is allowed (O_NOFOLLOW), and
// is checked (fstat) to have opened the very file that was looked at.
#pragma once

#include <optional>
#include <string>

#include "env/env.h"

namespace virelo {

// Whose name a path is, which says whether a link at it is followed.
enum class NameOf {
  kTool,          // a name the tool makes (journal, staged files, stamps, DIR's files):
                  // a link there is never followed
  kInstallation,  // a data file the installation names (virelo.dat, users.dat, a base's
                  // files): it may be a link, followed to a regular file
};

// Opens `path` for reading: a descriptor, or -errno. A name that holds no regular file
// gives -EISDIR for a directory, -ELOOP for a link where none is followed, -ENXIO for
// a FIFO, socket or device (as the system refuses to open a socket), and a file that was
// replaced between the look and the open -EAGAIN. `looked_at`, when given, is set to
// what the look found (its kind also on a refusal).
int OpenToRead(Env& env, const std::string& path, NameOf whose, FileInfo* looked_at = nullptr);

// The line that refuses what stands at `path` before anything opens it, or nothing when
// it is a regular file or there is nothing there. At one of the tool's names a link is
// refused too (a caller that leaves links at some of them, as staging names may hold,
// looks first); at the installation's, a link is followed, and one that leads nowhere
// is nothing there.
//   "virelo-upgrade.jnl is a FIFO, not a file this tool wrote; remove it and run again."
//   "data/users.dat is a FIFO, not a data file; put the file itself there and run again."
//   "data/users.dat leads to a FIFO, not a data file; ..." (through a link)
std::optional<std::string> KindRefusal(Env& env, const std::string& path, NameOf whose);
// The same line for a name already looked at: `info` from Lstat for the tool's names,
// from Stat for the installation's (`through_link`: the name itself is a link).
std::string KindRefusalLine(const std::string& path, FileKind kind, NameOf whose,
                            bool through_link = false);

}  // namespace virelo
