// I/O results as the file layer reports them: a code, and the system's error number
// behind it. Pure data: the failure texts below the file layer are built from it.
#pragma once

#include <cstdint>

namespace virelo {

// I/O result codes.
enum : std::uint16_t {
  kIoOk = 0,
  kIoFileNotFound = 2,
  kIoPathNotFound = 3,
  kIoTooManyOpenFiles = 4,
  kIoAccessDenied = 5,
  kIoInvalidHandle = 6,
  kIoReadPastEnd = 100,
  kIoWriteFailed = 101,
  kIoWrongState = 102,
  kIoNotOpen = 103,
  kIoNotOpenForInput = 104,
  kIoNotOpenForOutput = 105,
  // An existing name that holds no regular file, refused before it was opened.
  kIoIsFifo = 106,
  kIoIsSocket = 107,
  kIoIsDevice = 108,
  kIoIsLink = 109,  // where the tool follows no link
  kIoOutOfMemory = 217,
  kIoInvalidArgument = 218,
};

// A taken I/O result: the code, and the system's error number behind it (0 where the
// failure is the layer's own, such as a read past the end).
struct IoStatus {
  std::uint16_t code = kIoOk;
  int error = 0;
  bool ok() const { return code == kIoOk; }
};

// The code for a system error number.
std::uint16_t IoCodeForErrno(int error);

}  // namespace virelo
