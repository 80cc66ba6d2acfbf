/*
 * Reads, writes and trims UTF-8 one code point at a time. `next` carries the position in the
 * caller's index and always advances it, which is what lets the loops in `trim` end; `is_blank` is
 * in turn built on `trim`.
 */
#include "common/utf8.hpp"

namespace tovrel::utf8 {

// `i` must be inside the text. It stays on the lead byte until the whole sequence has passed its
// checks, then moves by the full length; a malformed sequence moves it by one byte only, so the
// bytes after the lead are read again on their own.
char32_t next(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto continuation = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  // This also lets the leads C0 and C1 in; the minimum catches them later. C0 80 decodes to 0,
  // which is below 0x80 and so is refused.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const int bits = continuation(k);
    if (bits < 0) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | static_cast<char32_t>(bits);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return c;
}

// Picks the shortest form by range: U+00E9 is below 0x800 and becomes C3 A9. The value is not
// checked, so the caller must pass a code point that is neither a surrogate nor above U+10FFFF.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = start;
    if (!is_white_space(next(text, i))) break;
    start = i;
  }
  // Find the end: the position after the last character that is not white space.
  std::size_t end = start;
  // Scans forward because `next` can only decode from a lead byte. `end` is set after `next` has
  // moved `i`, so it lies just past the last character kept.
  for (std::size_t i = start; i < text.size();) {
    const bool space = is_white_space(next(text, i));
    if (!space) end = i;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tovrel::utf8
