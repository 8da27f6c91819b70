// The configuration header: the first 341 bytes of "virelo.dat", read once at start and
// kept in memory. It holds the data-file version and the installation's paths.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/config.h"
#include "support/failure.h"

namespace virelo {

inline constexpr const char* kConfigFileName = "virelo.dat";

// The versions of the upgrade chain, oldest first.
inline constexpr const char* kVersion110A11 = "1.10 A11";
inline constexpr const char* kVersion112A3 = "1.12 A3";
inline constexpr const char* kVersion112A19 = "1.12 A19";
inline constexpr const char* kVersion112A37 = "1.12 A37";
inline constexpr const char* LatestVersion = "1.12 A39";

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

enum class HeaderResult { kRead, kCannotOpen, kTooShort };

// Reads the header from "virelo.dat" in the working directory. The file is opened for
// reading and writing: one that the process may not write cannot be upgraded.
HeaderResult ReadConfigHeader(ConfigHeader* header, IoStatus* status, std::int64_t* length);

}  // namespace virelo
