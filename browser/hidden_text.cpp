/*
 * Decodes the text one character at a time and stops at the first malformed or hiding one.
 */
#include "browser/hidden_text.hpp"

#include "common/text.hpp"

namespace tovrel::browser::wire {

bool has_hidden_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_utf8(text, i);
    if (!d.valid || hides_text(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

}  // namespace tovrel::browser::wire
