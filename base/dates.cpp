// Date helpers. The formulas are taken exactly as the old records were written with
// them, out-of-calendar fields included: no value is rejected.
#include "base/dates.h"

#include <ctime>


namespace virelo {
namespace {

// StrToInt of a text of at most two characters (spaces around it dropped, a sign, then
// digits only, else 0), without the strings StrToInt builds: a user record holds two
// dates, and each is read as five such pieces.
std::int64_t ShortInt(std::string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == ' ') ++b;
  while (e > b && t[e - 1] == ' ') --e;
  bool negative = false;
  if (b < e && (t[b] == '+' || t[b] == '-')) negative = t[b++] == '-';
  if (b == e) return 0;
  std::int64_t value = 0;
  for (; b < e; ++b) {
    if (t[b] < '0' || t[b] > '9') return 0;
    value = value * 10 + (t[b] - '0');
  }
  return negative ? -value : value;
}

// Characters `first`..`first+1` (1-based) of a date text, as far as the text reaches.
std::int64_t Piece(std::string_view text, std::size_t first) {
  if (first - 1 >= text.size()) return 0;
  return ShortInt(text.substr(first - 1, 2));
}

}  // namespace

std::int32_t DateToJulian(std::int32_t year, std::int32_t month, std::int32_t day) {
  std::int64_t y = year, m = month;
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;
  std::int64_t c = y / 100, ya = y % 100;
  std::int64_t j = (146097 * c) / 4 + (1461 * ya) / 4 + (153 * m + 2) / 5 + day + 1721119;
  return static_cast<std::int32_t>(j);
}

std::uint32_t DosDateTimeAt(std::int64_t unix_seconds) {
  std::time_t now = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&now, &local);
  std::uint32_t year = static_cast<std::uint32_t>(local.tm_year + 1900 - 1980) & 0x7F;
  return (year << 25) | (static_cast<std::uint32_t>(local.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(local.tm_mday) << 16) |
         (static_cast<std::uint32_t>(local.tm_hour) << 11) |
         (static_cast<std::uint32_t>(local.tm_min) << 5) |
         (static_cast<std::uint32_t>(local.tm_sec) / 2);
}

namespace {

// DateStrToJulian of the pieces of a date text.
std::int32_t JulianOfPieces(std::int64_t m, std::int64_t d, std::int64_t y) {
  if (m == 0 && d == 0 && y == 0) return 0;
  y += y < 20 ? 2000 : 1900;
  std::int64_t a = (m - 14) / 12;
  std::int64_t j = d - 32075 + (1461 * (y + 4800 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 -
                   (3 * ((y + 4900 + a) / 100)) / 4;
  return static_cast<std::int32_t>(j);
}

bool ValidPieces(std::int64_t m, std::int64_t d) { return m >= 1 && m <= 12 && d >= 1 && d <= 31; }

}  // namespace

std::int32_t DateStrToJulian(std::string_view text) {
  return JulianOfPieces(Piece(text, 1), Piece(text, 4), Piece(text, 7));
}

bool ValidDateStr(std::string_view text) { return ValidPieces(Piece(text, 1), Piece(text, 4)); }

std::int32_t ValidDateStrToJulian(std::string_view text) {
  std::int64_t m = Piece(text, 1), d = Piece(text, 4);
  return ValidPieces(m, d) ? JulianOfPieces(m, d, Piece(text, 7)) : 0;
}

std::int32_t DateTimeToUnix(const TDateTimeRec& dt) {
  std::int64_t j = DateToJulian(dt.Year, dt.Month, dt.Day);
  std::int64_t s = (j - 2440588) * 86400 + dt.Hour * 3600 + dt.Minute * 60 + dt.Second;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(s));
}

std::int32_t DosDateTimeToUnix(std::uint32_t p) {
  TDateTimeRec dt{};
  dt.Second = static_cast<std::uint16_t>((p & 31) * 2);
  dt.Minute = static_cast<std::uint16_t>((p >> 5) & 63);
  dt.Hour = static_cast<std::uint16_t>((p >> 11) & 31);
  dt.Day = static_cast<std::uint16_t>((p >> 16) & 31);
  dt.Month = static_cast<std::uint16_t>((p >> 21) & 15);
  dt.Year = static_cast<std::uint16_t>((p >> 25) + 1980);
  return DateTimeToUnix(dt);
}

}  // namespace virelo
