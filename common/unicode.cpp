/*
 * Decodes UTF-8 by hand and builds the control-character filters, trimming and cutting on top of
 * that; ICU supplies the White_Space property and the lower-casing. The scanning loops step by the
 * decoded length, which is at least 1 even for an invalid byte, so they always finish.
 */
#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tovrel::unicode {

// `pos` must be below text.size(), since the lead byte is read unchecked. Every failure returns
// length 1, so the caller tries again at the very next byte and a valid character after a broken
// one is still found.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. For C3 A9
  // the lead gives 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (pos + length > text.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {lead, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {lead, 1, false};
  return {cp, length, true};
}

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

bool is_control(char32_t code_point) {
  return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

namespace {

// A null `replacement` drops the control character. Invalid bytes are copied through unchanged.
std::string map_controls(std::string_view text, const char* replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_control(d.code_point)) {
      if (replacement) out.push_back(*replacement);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string replace_controls(std::string_view text, char replacement) {
  return map_controls(text, &replacement);
}

std::string remove_controls(std::string_view text) { return map_controls(text, nullptr); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // `end` moves only past characters that are kept, so inner white space stays: for "a b " it ends
  // at 3. For text that is all white space it stays at `begin`, giving an empty view.
  std::size_t end = begin;
  // Walk forward so that multi-byte white space at the end is recognised exactly.
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!d.valid || !is_white_space(d.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Steps back while the byte at the cut is a continuation byte. With "ab", C3 A9, "c" and limit 3,
// text[3] is A9, so the result is 2.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  std::size_t i = std::min(limit, text.size());
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view cut_to(std::string_view text, std::size_t limit) {
  return text.substr(0, boundary_at_most(text, limit));
}

// The root locale keeps the result independent of the machine's language settings. ICU turns
// ill-formed bytes into U+FFFD on the way in.
std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tovrel::unicode
