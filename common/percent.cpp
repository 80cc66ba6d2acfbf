/*
 * Decoding is a single pass into a wiped buffer, followed by a UTF-8 check of the whole result.
 */
#include "common/percent.hpp"

#include "common/text.hpp"

namespace tovrel::text {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::optional<SecretText> percent_decode(std::string_view text, PlusSign plus) {
  // Output is never longer than the input, so this capacity suffices and the secret is never moved
  // to a new allocation.
  SecretBytes out = SecretBytes::with_capacity(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::Space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(static_cast<std::uint8_t>(c));
    } else {
      // "%4" stops here (0 + 2 >= 2); "%41" goes on to 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      i += 2;
    }
  }
  // Checked only at the end, since one character may span several escapes, as in "%C3%A9".
  if (!is_utf8(out.view())) return std::nullopt;
  return SecretText(std::move(out));
}

}  // namespace tovrel::text
