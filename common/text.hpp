// Unicode text helpers over UTF-8: full case mapping, the White_Space property, control
// characters and cutting at character boundaries. Byte limits are counted in UTF-8 bytes.
// ASCII text takes a fast path; invalid UTF-8 bytes are kept as they are, never thrown.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/hidden_chars.hpp"  // strip_hidden: the one rule for hidden characters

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
// Every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);
// The bytes with each one that starts no well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Removes trailing White_Space characters.
std::string_view trim_end_white_space(std::string_view text);
// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
// Empty or White_Space characters only.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Control characters: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool has_control(std::string_view text);
// Each control character replaced by `replacement` (one byte).
std::string replace_controls(std::string_view text, char replacement = ' ');
// Each control character removed.
std::string remove_controls(std::string_view text);

// Letters and numbers of any script (general categories L and N).
bool is_letter_or_number(char32_t code_point);

// The largest length <= limit that does not end inside a UTF-8 sequence.
std::size_t boundary_at_most(std::string_view text, std::size_t limit);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_to(std::string_view text, std::size_t limit);

// The lines of a text split at line feeds, a carriage return before a line feed dropped;
// a final line feed starts no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tovrel::text
