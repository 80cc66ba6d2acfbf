// Byte- and character-level helpers that the host, request and phrase checks share. They
// read untrusted UTF-8 without failing (a malformed byte counts as one character).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace tovrel::broker::shell_risk::scan {

inline bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// The code point at `pos`; advances `pos` past it.
inline char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto decoded = text::decode_utf8(text, pos);
  pos += decoded.length == 0 ? 1 : decoded.length;
  return decoded.code_point;
}

// Both ends without Unicode White_Space.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!text::is_white_space(decode_next(text, next))) break;
    begin = next;
  }
  return text::trim_end_white_space(text.substr(begin));
}

// Pieces between runs of Unicode White_Space.
inline std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (text::is_white_space(decode_next(text, pos))) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Equal texts. Most compared words differ from an entry in length or first byte, which
// this tests before calling the library's byte comparison.
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The word is one of the list's entries.
template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) { return same_text(word, entry); });
}

// Some piece is one of the list's entries.
template <class Range, std::size_t N>
bool holds(const Range& pieces, const std::array<std::string_view, N>& list) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const auto& piece) { return among(piece, list); });
}

// Some piece equals the word.
template <class Range>
bool holds(const Range& pieces, std::string_view word) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const auto& piece) { return same_text(piece, word); });
}

// Calls `f` with each maximal run of ASCII letters and digits of an already lower-cased
// text (the pieces `words` gives), without copying; stops at the first true answer.
template <class F>
bool any_word(std::string_view lower_text, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lower_text.size(); ++i) {
    if (i < lower_text.size() && is_alnum(lower_text[i])) continue;
    if (i > start && f(lower_text.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace tovrel::broker::shell_risk::scan
