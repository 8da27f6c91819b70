// Well-formed UTF-8, as Unicode defines it (no overlong forms, no surrogates, nothing
// past U+10FFFF): file names on a Unix system are bytes, and what the tool hands on as
// text must know which of them are not text.
#pragma once

#include <cstddef>
#include <string_view>

namespace virelo {

// The length of the well-formed UTF-8 sequence that begins at `at` (1 to 4), or 0 when
// the byte there begins none.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

// Whether every byte of `text` belongs to a well-formed sequence.
bool IsUtf8(std::string_view text);

}  // namespace virelo
