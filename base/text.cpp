// Text helpers.
#include "base/text.h"

#include <algorithm>

namespace virelo {

// These functions keep no state; those that return text return strings of their own, except
// LoadLString, whose view points into the record and must not outlive its bytes. BuildPath adds no
// separator and drops what exceeds the limit from the end, so a long path loses the tail of its
// name, while JoinPath adds a '/' and cuts nothing.
std::string BuildPath(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view p : parts) path.append(p);
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

std::string_view LoadLString(ConstBytes record, std::size_t at, std::size_t max,
                             std::uint64_t* cuts) {
  if (at >= record.size()) return {};
  // The 1 taken off is the length byte, and the check above keeps the subtraction from wrapping.
  // In a 10-byte record with at = 4, a length byte of 9 and max = 8 give min(9, 8, 5) = 5
  // characters and one cut.
  std::size_t n = std::min<std::size_t>({record[at], max, record.size() - at - 1});
  if (n < record[at] && cuts != nullptr) ++*cuts;
  return {reinterpret_cast<const char*>(record.data() + at + 1), n};
}

std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());  // most texts are printable whole
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string DirectoryPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string DirectoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // A slash at 0 is the root itself; the prefix before it would be empty and read as a bare name.
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string DirectoryText(std::string_view dir) {
  if (dir.empty() || dir == ".") return "./";
  return dir.back() == '/' ? std::string(dir) : std::string(dir) + "/";
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.empty()) path.push_back('/');
  path.append(name);
  return path;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string StripLeft(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return std::string(s);
}

std::string StripRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string StripBoth(std::string_view s, char c) { return StripRight(StripLeft(s, c), c); }

std::int64_t StrToInt(std::string_view text) {
  std::string s = StripBoth(text, ' ');
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  // Accumulate as a negative number: the negative range is one larger.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    int digit = s[i] - '0';
    // Tests for overflow before it happens. With value at -922337203685477580, digit 8 passes and
    // reaches kMin exactly, while digit 9 gives the limit -922337203685477579 and returns 0.
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus gives 0.
    if (value == kMin) return 0;
    value = -value;
  }
  return value;
}

}  // namespace virelo
