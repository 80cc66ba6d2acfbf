// Walking UTF-8 text one character at a time, and the Unicode White_Space set, for the
// checks and display rules that count characters rather than bytes. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `i` and moves `i` past it. A malformed or cut sequence gives
// U+FFFD and moves one byte on.
char32_t next(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// True when the text holds only White_Space (or nothing).
bool is_blank(std::string_view text);

}  // namespace tovrel::utf8
