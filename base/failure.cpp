// Failure texts.
#include "base/failure.h"

#include <cstring>

namespace virelo {

// The failure texts come in two lines: Text() gives the reason, and PathLine() adds the path only
// where Text() does not already hold it. PathLine() and IsPathLine() share this prefix, so a
// change of wording here reaches both the line's making and its recognition.
constexpr std::string_view kPathLineStart = "That file is ";

std::string Failure::Text() const {
  // A nonzero errno wins over detail, which is then not shown.
  std::string reason = error != 0 ? std::strerror(error) : detail;
  return reason.empty() ? what : what + ": " + reason;
}

std::string Failure::PathLine() const {
  if (path.empty() || Text().find(path) != std::string::npos) return "";
  return std::string(kPathLineStart) + path + ".";
}

bool IsPathLine(std::string_view line) { return line.starts_with(kPathLineStart) && line.ends_with("."); }

Failure IoFailure(std::string what, const IoStatus& status, std::string path) {
  Failure f{std::move(what), status.error, {}, std::move(path)};
  // A detail is filled in only without an errno, since Text() would pass over it otherwise.
  if (status.error == 0) {
    switch (status.code) {
      case kIoReadPastEnd: f.detail = "the file ends in the middle of a record"; break;
      case kIoWriteFailed: f.detail = "the write was cut short"; break;
      case kIoIsFifo: f.detail = "it is a FIFO, not a regular file"; break;
      case kIoIsSocket: f.detail = "it is a socket, not a regular file"; break;
      case kIoIsDevice: f.detail = "it is a device, not a regular file"; break;
      case kIoIsLink: f.detail = "it is a symbolic link, not a file this tool wrote"; break;
      default: f.detail = "I/O error " + std::to_string(status.code); break;
    }
  }
  return f;
}

}  // namespace virelo
