// Reading UTF-8 as Unicode's table of well-formed byte sequences gives it, for the writers
// and the output masking that replace what is not well formed with U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrel::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at `at` (1 for ASCII), or 0 when the bytes there
// are not one; `maximal` then gets the length of the longest well-formed prefix, at least
// 1, which is replaced as one unit.
constexpr std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& maximal) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return 0;
    const unsigned char c = byte(at + k);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    maximal = k + 1;
  }
  return length;
}

}  // namespace tovrel::utf8
