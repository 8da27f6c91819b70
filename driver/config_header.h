// The configuration header: the first 341 bytes of "virelo.dat", read once at start and
// kept in memory. It holds the data-file version and the installation's paths.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "commit/file_names.h"
#include "records/config.h"
#include "steps/chain.h"

namespace virelo {

class Env;


class ConfigHeader {
 public:
  ConfigHeader() { bytes_.fill(0); }

  std::string_view DataVersion() const;
  std::string DataPath() const;
  std::string RootPath() const;

  // The version field as SetDataVersion would leave it: the length byte and the
  // characters of the new version (cut to 8); characters past them keep their bytes.
  std::array<std::uint8_t, 9> VersionFieldFor(std::string_view version) const;
  void SetVersionField(const std::array<std::uint8_t, 9>& field);

  std::array<std::uint8_t, layout::config::kHeaderSize>& bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, layout::config::kHeaderSize> bytes_;
};

// kMissing: there is no "virelo.dat" (the run was started in the wrong directory);
// kCannotRead: it exists but cannot be opened or read (the status says why).
enum class HeaderResult { kRead, kMissing, kCannotRead, kTooShort };

// Reads the header from "virelo.dat" in the working directory, opened for reading only:
// the file is replaced by rename, never written, so a read-only one can be upgraded.
HeaderResult ReadConfigHeader(Env& env, ConfigHeader* header, IoStatus* status,
                              std::int64_t* length);
// The line that tells why the header could not be read (not for kRead).
std::string HeaderFailureText(HeaderResult result, const IoStatus& status, std::int64_t length);

}  // namespace virelo
