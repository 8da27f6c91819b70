// How the tool shows a count or a size to a sysop, the same in every refusal, preview and
// restore: counts with thousands separators ("18,464,768"), sizes below 1,000 bytes as
// they are ("512 bytes"), larger ones grouped with a decimal unit that fits
// ("4,096 bytes (4.1 kB)", "3,653,632 bytes (3.7 MB)", "83,226,365,952 bytes (83.2 GB)").
#pragma once

#include <cstdint>
#include <string>

namespace virelo {

std::string Grouped(std::uint64_t n);
std::string SizeText(std::uint64_t bytes);
// The short form, for a line that changes as it is shown: "512 bytes", "1.2 GB".
std::string ShortSize(std::uint64_t bytes);

}  // namespace virelo
