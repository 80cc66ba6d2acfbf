#include "common/hidden_chars.hpp"

#include "common/text.hpp"

namespace tovrel::text {

std::string strip_hidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid || !is_hidden_char(d.code_point)) out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

}  // namespace tovrel::text
