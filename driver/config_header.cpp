// Reading the configuration header.
#include "driver/config_header.h"

#include <algorithm>

#include "base/sizes.h"
#include "base/text.h"
#include "env/record_reader.h"

namespace virelo {

// The returned view owns no characters: use it while this header lives, and read it again after
// SetVersionField. One byte of the field holds the length, hence size - 1 as the limit.
std::string_view ConfigHeader::DataVersion() const {
  return LoadLString(bytes_, layout::config::kDataVersion.offset,
                     layout::config::kDataVersion.size - 1);
}

std::string ConfigHeader::DataPath() const {
  return std::string(LoadLString(bytes_, layout::config::kDataPath.offset,
                                 layout::config::kDataPath.size - 1));
}

std::string ConfigHeader::RootPath() const {
  return std::string(LoadLString(bytes_, layout::config::kRootPath.offset,
                                 layout::config::kRootPath.size - 1));
}

// Starts from the nine bytes now in the header, so a four-character version sets byte 0 to 4,
// replaces bytes 1 to 4 and leaves 5 to 8 alone.
std::array<std::uint8_t, 9> ConfigHeader::VersionFieldFor(std::string_view version) const {
  std::array<std::uint8_t, 9> field;
  std::copy_n(bytes_.begin(), 9, field.begin());
  std::size_t n = std::min<std::size_t>(version.size(), 8);
  field[0] = static_cast<std::uint8_t>(n);
  std::copy_n(version.begin(), n, field.begin() + 1);
  return field;
}

// Changes only the copy in memory; the field sits at offset 0 of the header.
void ConfigHeader::SetVersionField(const std::array<std::uint8_t, 9>& field) {
  std::copy(field.begin(), field.end(), bytes_.begin());
}

HeaderResult ReadConfigHeader(Env& env, ConfigHeader* header, IoStatus* status,
                              std::int64_t* length) {
  RecordFile file(env);
  *status = file.OpenExisting(kConfigFileName, 1);
  // Tested before the general failure, which would otherwise report a missing file as unreadable.
  if (status->code == kIoFileNotFound) return HeaderResult::kMissing;
  if (!status->ok()) return HeaderResult::kCannotRead;
  std::uint32_t got = 0;
  *status = file.ReadCounted(header->bytes().data(), layout::config::kHeaderSize, &got);
  // `*length` is set from here on, even when the read failed; a failed open leaves it untouched.
  file.Close();
  *length = got;
  if (!status->ok()) return HeaderResult::kCannotRead;
  // A short read arrives with a good status, so only the count reveals it: 340 bytes give
  // kTooShort.
  return got < layout::config::kHeaderSize ? HeaderResult::kTooShort : HeaderResult::kRead;
}


std::string HeaderFailureText(HeaderResult result, const IoStatus& status, std::int64_t length) {
  switch (result) {
    case HeaderResult::kRead: break;
    case HeaderResult::kMissing: return "Error opening VIRELO.DAT run this in root Virelo directory";
    case HeaderResult::kCannotRead: return IoFailure("Error reading VIRELO.DAT", status).Text();
    case HeaderResult::kTooShort:
      // A negative length counts as 0, since the unsigned cast would make it huge.
      return "VIRELO.DAT is too short to hold its 341-byte header (it has " +
             Count(static_cast<std::uint64_t>(length < 0 ? 0 : length), "byte", "bytes") +
             "); nothing was changed.";
  }
  return "";
}

}  // namespace virelo
