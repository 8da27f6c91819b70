// Date helpers: Julian day numbers, DOS packed date-times, seconds since 1970 and the
// MM/DD/YY date texts of old records.
#pragma once

#include <cstdint>
#include <string_view>

namespace virelo {

struct TDateTimeRec {
  std::uint16_t Year, Month, Day, Hour, Minute, Second;
};

std::int32_t DateToJulian(std::int32_t year, std::int32_t month, std::int32_t day);
// The local date and time at `unix_seconds` (the system clock's reading, which the
// caller takes from its Env), as a packed DOS date-time.
std::uint32_t DosDateTimeAt(std::int64_t unix_seconds);
std::int32_t DateStrToJulian(std::string_view text);
bool ValidDateStr(std::string_view text);
// DateStrToJulian of a text that ValidDateStr accepts, else 0: each piece read once.
std::int32_t ValidDateStrToJulian(std::string_view text);
std::int32_t DateTimeToUnix(const TDateTimeRec& dt);
std::int32_t DosDateTimeToUnix(std::uint32_t packed);

}  // namespace virelo
