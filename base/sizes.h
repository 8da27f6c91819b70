// How the tool shows a count or a size to a sysop, the same in every refusal, preview and
// restore: counts with thousands separators ("18,464,768"), sizes below 1,000 bytes as
// they are ("512 bytes"), larger ones grouped with a decimal unit that fits
// ("4,096 bytes (4.1 kB)", "3,653,632 bytes (3.7 MB)", "83,226,365,952 bytes (83.2 GB)"),
// and a count with its noun, which agrees with it ("1 file", "0 files", "2,000 files").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace virelo {

std::string Grouped(std::uint64_t n);
std::string SizeText(std::uint64_t bytes);
// The short form, for a line that changes as it is shown: "512 bytes", "1.2 GB".
std::string ShortSize(std::uint64_t bytes);

// The form of a word that goes with a count: `one` for 1, `many` for every other count
// ("is"/"are", "file"/"files"). The one place where a line chooses between the two.
std::string_view ForCount(std::uint64_t n, std::string_view one, std::string_view many);
// The count, grouped, and its noun: Count(1, "file", "files") is "1 file",
// Count(2000, "file", "files") "2,000 files".
std::string Count(std::uint64_t n, std::string_view one, std::string_view many);
// What a conversion does with the bytes after a file's last whole record, the same in
// the preview, its warnings and --verbose: "the 273 bytes after its last whole record
// are left out of the new file" (or, for a file that keeps them, "... are kept").
std::string TrailingBytesText(std::uint64_t bytes, bool kept);

}  // namespace virelo
