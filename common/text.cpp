/*
 * Walks UTF-8 byte strings to map case, trim white space, handle control characters and cut text.
 * Most loops share one step, decode_utf8, which gives a code point, a length of at least 1 and a
 * valid flag; adding the length therefore always moves the loop on, and malformed bytes are passed
 * one at a time. Case mapping takes a detour through UTF-16, which ICU's string functions work on.
 * Trimming, cutting and line splitting return views into the caller's text, which must outlive
 * them.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace tovrel::text {
namespace {

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps each well-formed run of UTF-8 through ICU; bytes that are not UTF-8 pass unchanged.
std::string map_case(std::string_view text, CaseMap map, char (*ascii)(char)) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::vector<UChar> in16;
  std::vector<UChar> out16;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(ascii(text[i]));
      ++i;
      continue;
    }
    Decoded d = decode_utf8(text, i);
    if (!d.valid) {
      out.push_back(text[i]);  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    in16.clear();
    // A code point above U+FFFF needs a surrogate pair in UTF-16: U+1F600 goes in as D83D DE00.
    if (d.code_point > 0xFFFF) {
      in16.push_back(static_cast<UChar>(U16_LEAD(d.code_point)));
      in16.push_back(static_cast<UChar>(U16_TRAIL(d.code_point)));
    } else {
      in16.push_back(static_cast<UChar>(d.code_point));
    }
    // A mapping can be longer than its input, as "ß" gives two units in upper case, so the buffer
    // leaves room for growth.
    out16.assign(8, 0);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = map(out16.data(), static_cast<int32_t>(out16.size()), in16.data(),
                    static_cast<int32_t>(in16.size()), "", &status);
    // When the result does not fit, ICU reports an error and the length it needed; the character
    // is then copied unmapped instead of being cut short.
    if (U_FAILURE(status) || n < 0 || n > static_cast<int32_t>(out16.size())) {
      out.append(text.substr(i, d.length));
    } else {
      int32_t k = 0;
      // U16_NEXT moves k on by one unit, or by two for a surrogate pair, so each round writes one
      // whole code point.
      while (k < n) {
        UChar32 cp;
        U16_NEXT(out16.data(), k, n, cp);
        char buf[4];
        int32_t len = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, cp, error);
        if (error) break;
        out.append(buf, static_cast<std::size_t>(len));
      }
    }
    i += d.length;
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return map_case(text, u_strToLower, ascii_lower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
  }
  return map_case(text, u_strToUpper, ascii_upper);
}

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

Decoded decode_utf8(std::string_view text, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
  // code point that may take this length. For "é" (C3 A9) the lead leaves 3, and (3 << 6) | 0x29
  // is U+00E9.
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return {b0, 1, false};
  // The last byte needed is at pos + need, so a sequence cut off by the end of the text is refused
  // before anything past it is read.
  if (pos + need >= text.size()) return {b0, 1, false};
  for (std::size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // These have the right bit pattern but are still malformed: overlong forms (C0 AF would give
  // 0x2F, below 0x80), surrogates (ED A0 80 gives U+D800) and values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_utf8(bytes, pos);
    // One bad byte becomes three, so the result can outgrow the reserved size. A truncated E2 82
    // gives two replacement characters, one for each byte.
    out.append(d.valid ? bytes.substr(pos, d.length) : std::string_view("\xEF\xBF\xBD"));
    pos += d.length;
  }
  return out;
}

namespace {
// The ASCII members of White_Space: tab to carriage return, and space.
bool ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
}  // namespace

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  // ASCII ends are decided without decoding.
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!ascii_white_space(static_cast<unsigned char>(text[end - 1]))) return text.substr(0, end);
    --end;
  }
  while (end > 0) {
    // Finds the last character by stepping back over at most three continuation bytes and decoding
    // forward. The sequence must stop exactly at end; otherwise a stray continuation byte behind a
    // white-space character would be trimmed with it.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Decoded d = decode_utf8(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && static_cast<unsigned char>(text[begin]) < 0x80 &&
         ascii_white_space(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (begin < text.size()) {
    const Decoded d = decode_utf8(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // For text that is all white space, begin equals the size, which substr accepts, and the result
  // is empty.
  return trim_end_white_space(text.substr(begin));
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    // Without the valid test a lone byte 0x85, which decodes as itself, would be taken for the
    // control character U+0085.
    if (d.valid && is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

namespace {

// A null replacement drops the control characters; otherwise it points to a single char, not to a
// terminated string.
std::string map_controls(std::string_view text, const char* replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.valid && is_control(d.code_point)) {
      if (replacement != nullptr) out.push_back(*replacement);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string replace_controls(std::string_view text, char replacement) { return map_controls(text, &replacement); }

std::string remove_controls(std::string_view text) { return map_controls(text, nullptr); }

std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  // A cut at the very end has no byte to look at and stands. Elsewhere it moves back while it sits
  // on a continuation byte: for "aé€" and limit 5, i goes 5, 4, 3 and "€" is left out whole.
  std::size_t i = std::min(limit, text.size());
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view cut_to(std::string_view text, std::size_t limit) { return text.substr(0, boundary_at_most(text, limit)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further line feed, find gives npos and min makes it the text's end; start then
    // passes the size and the loop stops. "a\n\nb" gives three lines, the middle one empty.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_letter_or_number(char32_t code_point) {
  // The macro yields one bit for the code point's category, so a single test covers all
  // subcategories of L and N.
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace tovrel::text
