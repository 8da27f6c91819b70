// Counts and sizes as the sysop reads them.
#include "base/sizes.h"

#include <cstdio>

namespace virelo {

// Counts and sizes are built in layers: Grouped sets the separators, Count adds the noun that
// ForCount picks, and SizeText puts ShortSize in parentheses from 1,000 bytes up. A comma goes
// before a digit when the digits left, itself included, are a multiple of three: 18464768 gets
// them at i = 2 and i = 5.
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string_view ForCount(std::uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? one : many;
}

std::string Count(std::uint64_t n, std::string_view one, std::string_view many) {
  return Grouped(n) + " " + std::string(ForCount(n, one, many));
}

std::string TrailingBytesText(std::uint64_t bytes, bool kept) {
  return "the " + Count(bytes, "byte", "bytes") + " after its last whole record " +
         std::string(ForCount(bytes, "is", "are")) + (kept ? " kept" : " left out of the new file");
}

std::string SizeText(std::uint64_t bytes) {
  std::string text = Count(bytes, "byte", "bytes");
  if (bytes < 1000) return text;
  return text + " (" + ShortSize(bytes) + ")";
}

std::string ShortSize(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // The unit in which the size, rounded to a tenth, stays below 1,000.
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // The limit is 999.95 because %.1f would round from there to 1000.0: 999,950 bytes become "1.0
  // MB", while 999,949 stay "999.9 kB".
  while (unit + 1 < std::size(kUnits) && value >= 999.95) {
    value /= 1000;
    ++unit;
  }
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f %s", value, kUnits[unit]);
  return shown;
}

}  // namespace virelo
