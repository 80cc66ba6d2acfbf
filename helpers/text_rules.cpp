/*
 * Reads UTF-8 text scalar by scalar with decode_utf8, leaving categories and character boundaries
 * to ICU. The category checks feed the scans and the trimming, and visible_text joins them all: it
 * filters, trims, counts and then cuts. Each scan moves on by the decoded length, for invalid
 * bytes too, so that length must not be zero. The UUID functions at the end stand apart from the
 * text scans.
 */
#include "helpers/text_rules.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel::helpers {

namespace {

bool is_control_or_format(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Splits at grapheme boundaries; the offsets are UTF-8 byte offsets of each cluster start.
template <class Each>
void each_cluster(std::string_view text, Each each) {
  // ICU counts in UTF-16 units, so each piece is turned back into UTF-8 and its size added up:
  // "éa" gives (0,2) and (2,3). The text must be valid UTF-8, because a replaced invalid byte
  // would change size and shift all later offsets.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without ICU's break data every scalar counts as one character.
    for (std::size_t pos = 0; pos < text.size();) {
      auto d = text::decode_utf8(text, pos);
      each(pos, pos + d.length);
      pos += d.length;
    }
    return;
  }
  it->setText(wide);
  std::string piece;
  int32_t start = it->first();
  std::size_t byte_start = 0;
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    piece.clear();
    wide.tempSubStringBetween(start, end).toUTF8String(piece);
    each(byte_start, byte_start + piece.size());
    byte_start += piece.size();
  }
}

}  // namespace

std::size_t character_count(std::string_view text) {
  if (text.empty()) return 0;
  bool ascii = true;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // A carriage return leaves the short path because CR LF is one cluster, while the byte count
    // would say two.
    if (b >= 0x80 || b == '\r') ascii = false;
  }
  if (ascii) return text.size();
  // One invalid byte switches the whole text to scalar counting: "e" with a combining accent then
  // counts as two, not one.
  if (!text::is_valid_utf8(text)) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += text::decode_utf8(text, pos).length) ++count;
    return count;
  }
  std::size_t count = 0;
  each_cluster(text, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

bool has_control_or_format(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = text::decode_utf8(text, pos);
    if (!d.valid || is_control_or_format(d.code_point)) return true;
    pos += d.length;
  }
  return false;
}

bool is_hidden_scalar(char32_t c) {
  return is_control_or_format(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool has_hidden_characters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = text::decode_utf8(text, pos);
    if (!d.valid || is_hidden_scalar(d.code_point)) return true;
    pos += d.length;
  }
  return false;
}

bool is_space_or_tab(char32_t c) {
  // Zs also takes in the no-break space, but not the line feed.
  return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = text::decode_utf8(text, begin);
    if (!d.valid || !is_space_or_tab(d.code_point)) break;
    begin += d.length;
  }
  // `end` moves past each scalar that is not blank, so inner blanks stay: " a b " gives begin 1
  // and end 4, hence "a b". An invalid byte counts as content. The result points into the caller's
  // text.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto d = text::decode_utf8(text, pos);
    pos += d.length;
    if (!d.valid || !is_space_or_tab(d.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string visible_text(std::string_view text, std::size_t max_characters) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = text::decode_utf8(text, pos);
    // An invalid byte would show as a replacement mark at best; it is dropped like a control.
    if (d.valid && !is_hidden_scalar(d.code_point)) kept.append(text.substr(pos, d.length));
    pos += d.length;
  }
  std::string trimmed(trim_spaces_and_tabs(kept));
  if (character_count(trimmed) <= max_characters) return trimmed;
  if (max_characters == 0) return {};
  std::string out;
  std::size_t taken = 0;
  each_cluster(trimmed, [&](std::size_t begin, std::size_t end) {
    // With a limit of 5 and 7 clusters, the first 4 are kept and the ellipsis is the fifth; a
    // limit of 1 leaves the ellipsis alone.
    if (taken + 1 < max_characters) out.append(trimmed, begin, end - begin);
    ++taken;
  });
  out += "\u2026";
  return out;
}

std::string new_upper_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (!fill_random(b)) return {};
  // These two lines set the version 4 and variant bits: 0xAB becomes 0x4B in byte 6, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  // 32 digits and 4 hyphens; the version and variant digits are not checked.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tovrel::helpers
