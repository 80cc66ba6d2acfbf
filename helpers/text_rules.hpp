// The text rules shared by the helper programs, the bridge and the AutoFill logic: counting
// user-perceived characters, spotting control, format and direction characters, the
// cleaning of a text before it is shown, and upper-case UUID texts.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::helpers {

// Extended grapheme clusters in a UTF-8 text (invalid bytes count one each).
std::size_t character_count(std::string_view text);
// A scalar of the text is of the general category Cc or Cf (or the text is not UTF-8).
bool has_control_or_format(std::string_view text);
// Cc, Cf, or one of the zero-width, direction and byte-order marks that could hide or reorder
// what is shown: U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, U+FEFF.
bool is_hidden_scalar(char32_t c);
bool has_hidden_characters(std::string_view text);
// Spaces of the category Zs, or the tab.
bool is_space_or_tab(char32_t c);
// The text without leading and trailing spaces and tabs.
std::string_view trim_spaces_and_tabs(std::string_view text);
// The text cleaned for display: hidden scalars dropped, spaces and tabs trimmed, and cut to
// at most `max_characters` characters, the last one "…" when cut.
std::string visible_text(std::string_view text, std::size_t max_characters);
// A fresh random UUID in upper-case hexadecimal, 8-4-4-4-12; empty when no random bytes came.
std::string new_upper_uuid();
// 36 characters of hexadecimal digits (either case) in groups 8-4-4-4-12.
bool is_uuid_text(std::string_view text);

}  // namespace tovrel::helpers
