// Small Unicode helpers for UTF-8 text held in std::string: the White_Space property,
// control characters, trimming, full lower-casing and cutting at character boundaries.
// Bytes that are not valid UTF-8 count as one character each and are neither white space
// nor control characters, so cleaning never drops them silently. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::unicode {

// One character decoded at a byte position; `length` is at least 1.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

Decoded decode_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t code_point);

bool has_control(std::string_view text);
// Each control character replaced by `replacement` (one byte).
std::string replace_controls(std::string_view text, char replacement = ' ');
// Each control character removed; nothing takes its place.
std::string remove_controls(std::string_view text);

// White_Space removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The largest length <= limit that does not end inside a UTF-8 sequence.
std::size_t boundary_at_most(std::string_view text, std::size_t limit);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_to(std::string_view text, std::size_t limit);

// Full Unicode lower-casing (root locale), so "STRASSE" and "straße" differ but
// "ÄRGER" becomes "ärger".
std::string to_lower(std::string_view text);

}  // namespace tovrel::unicode
