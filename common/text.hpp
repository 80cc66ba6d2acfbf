// Unicode text helpers over UTF-8: full case mapping and the White_Space property.
// ASCII text takes a fast path; invalid UTF-8 bytes are kept as they are, never thrown.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::text {

// Full Unicode lower-case mapping (root locale), as in "İ" -> "i̇".
std::string to_lower(std::string_view text);
// Full Unicode upper-case mapping (root locale), as in "ß" -> "SS".
std::string to_upper(std::string_view text);
// The code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Decodes the UTF-8 sequence at `pos` (which must be inside `text`); a byte that starts no
// well-formed sequence decodes as itself with length 1 and `valid` false.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Decoded decode_utf8(std::string_view text, std::size_t pos);

// Removes trailing White_Space characters.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace tovrel::text
