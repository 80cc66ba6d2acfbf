// The one rule for hidden characters: those a reader cannot see or that change the order in
// which text is shown (controls, zero-width and bidirectional formatting, tags and the
// like). Used wherever a text from outside is shown or compared as a person would read it.
// A fixed set, not a Unicode database lookup. Thread-safe (no state).
#pragma once

#include <string>
#include <string_view>

namespace tovrel::text {

// True when the code point is one of the hidden characters.
constexpr bool is_hidden_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x00AD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x08E2 || c == 0x180E || c == 0xFEFF ||
      c == 0x110BD || c == 0x110CD) {
    return true;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x0890 && c <= 0x0891) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// The text without its hidden characters; nothing else changes (no trimming, no
// normalisation). Bytes that are not UTF-8 are kept as they are.
std::string strip_hidden(std::string_view text);

// The text as the owner must see it before approving it: every hidden character, and the line
// and paragraph separators U+2028 and U+2029, as a visible escape ("\t", "\n", "\r", otherwise
// "\u{202e}"); a byte that starts no well-formed UTF-8 sequence as "\x{ff}". Everything else,
// the backslash included, stays as it is, so a plain command reads as typed.
std::string escape_hidden(std::string_view text);

}  // namespace tovrel::text
