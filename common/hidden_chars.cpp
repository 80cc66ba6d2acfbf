/*
 * Walks text one decoded character at a time and either drops or spells out the hidden ones. Both
 * functions share is_hidden_char and differ in how they treat bytes that are not valid UTF-8.
 */
#include "common/hidden_chars.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/text.hpp"

namespace tovrel::text {

std::string strip_hidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid || !is_hidden_char(d.code_point)) out.append(text.substr(pos, d.length));
    // The loop relies on decode_utf8 giving a length of at least 1, for invalid bytes too.
    pos += d.length;
  }
  return out;
}

std::string escape_hidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[pos]));
      // Moves on by one byte, so FF C3 becomes two escapes.
      pos += 1;
      continue;
    }
    const char32_t c = d.code_point;
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_hidden_char(c) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace tovrel::text
