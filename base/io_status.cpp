// The file layer's codes for system error numbers.
#include "base/io_status.h"

#include <cerrno>

namespace virelo {

// Folds errno values into the file layer's codes, many to one, so the errno cannot be recovered
// from the code.
std::uint16_t IoCodeForErrno(int error) {
  switch (error) {
    case 0: return kIoOk;
    case ENOENT: return kIoFileNotFound;
    case ENAMETOOLONG: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpenFiles;
    case EACCES: case EPERM: case EEXIST: case EROFS: case ENOTEMPTY: case EBUSY:
    case ENOTDIR: case EISDIR:
      return kIoAccessDenied;
    case EBADF: return kIoInvalidHandle;
    case EINTR: case EIO: case EAGAIN: case ENOSPC: case EPIPE: return kIoWriteFailed;
    case ENOMEM: case EFAULT: return kIoOutOfMemory;
    case EINVAL: return kIoInvalidArgument;
    // An errno without a case keeps its own number, so the result need not be a named code.
    default: return static_cast<std::uint16_t>(error);
  }
}

}  // namespace virelo
