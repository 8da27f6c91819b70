// Text helpers: length-prefixed strings in records, paths built by concatenation, and
// the small string functions the conversions use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace virelo {

// Paths are plain concatenations of a directory path (carrying its own separator) and
// names, cut to this many characters.
inline constexpr std::size_t kMaxPath = 255;

// Concatenates the parts, cut to kMaxPath characters.
std::string BuildPath(std::initializer_list<std::string_view> parts);

// The characters of a length-prefixed string stored at `at`, its length cut to `max`
// and to the bytes the record holds, so a damaged length never reads outside it. Each
// cut (a length byte larger than its field, or one running past the record) is counted
// in *cuts when given: damage the preview reports.
std::string_view LoadLString(ConstBytes record, std::size_t at, std::size_t max,
                             std::uint64_t* cuts = nullptr);

// Paths come in two kinds. Those of the installation are built as its records name them,
// a directory path carrying its own separator and a name after it (BuildPath): their
// directory part is the prefix up to and including the last '/'. The directory a system
// call is asked about has no trailing separator. So:
//   DirectoryPart("msgs/a.jlr") == "msgs/"   (the prefix, to build names from)
//   DirectoryOf("msgs/a.jlr")   == "msgs"    (the directory, to ask the system about)
// Both give "" for a bare name (a file in the root directory); DirectoryOf("/x") is "/".
std::string DirectoryPart(std::string_view path);
std::string DirectoryOf(std::string_view path);
// A directory of the installation as every line the tool prints it: as the installation
// names it, with a final '/', and the root as "./". It takes either spelling above
// ("msgs/" or "msgs"; "" or "." for the root).
std::string DirectoryText(std::string_view dir);
// Joins a directory and a name with a separator, for the paths the tool makes itself
// (the backup's); "" is the working directory.
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory in which the data files lie: the directory part of DataPath, which is
// followed by a file name ("" for the root directory).
inline std::string DataDirectory(std::string_view data_path) { return DirectoryPart(data_path); }

// A text as it can be shown on a console: every byte outside the printable ASCII range
// 0x20-0x7E written as \xNN (two upper-case hex digits), so a damaged name or version
// shows what it holds and cannot drive the terminal. Every line the tool prints passes
// through it; a text that is already printable comes out unchanged.
std::string Printable(std::string_view text);

std::string UpperCase(std::string_view s);
std::string StripLeft(std::string_view s, char c);
std::string StripRight(std::string_view s, char c);
std::string StripBoth(std::string_view s, char c);
// A whole decimal integer framed by spaces; 0 when the text is no valid integer.
std::int64_t StrToInt(std::string_view s);

}  // namespace virelo
