// Small helpers for the fixed word tables of the action rules: exact membership,
// prefixes, ASCII lower-casing and trimming. Header-only, pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::broker::action_kind::words {

using List = std::initializer_list<std::string_view>;

// Matching is byte for byte, so case counts: "Get" does not match "get". An empty list gives
// false.
inline bool one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
inline bool one_of(std::string_view word, List list) {
  // The span borrows the array behind the braces, which lives until the end of the caller's full
  // expression. That covers this call, but the span must not be stored.
  return one_of(word, std::span(list.begin(), list.size()));
}

// An empty prefix matches every word, while an empty list of prefixes matches none.
inline bool starts_with_any(std::string_view word, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return word.starts_with(p); });
}
inline bool starts_with_any(std::string_view word, List prefixes) {
  return starts_with_any(word, std::span(prefixes.begin(), prefixes.size()));
}

// An empty part is found at position 0, so it counts as contained in any text, even an empty one.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Bytes outside A to Z pass through unchanged, including those of UTF-8 characters, and the locale
// plays no part.
inline char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what make b[i] valid in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool is_ident_char(char c) { return is_ascii_alnum(c) || c == '_'; }
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's buffer, so that buffer must outlive it. " \tgit \n" gives
// "git", and a text of only white space gives an empty view.
inline std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Some argument is exactly `word`.
template <class Range>
bool has_word(const Range& args, std::string_view word) {
  return std::any_of(std::begin(args), std::end(args), [&](const auto& a) { return std::string_view(a) == word; });
}

// The element at `index`, or nothing past the end.
template <class Range>
std::optional<std::string_view> at(const Range& items, std::size_t index) {
  // An index equal to the size is already past the end, so an empty range gives nothing for index
  // 0.
  if (index >= std::size(items)) return std::nullopt;
  return std::string_view(items[index]);
}

}  // namespace tovrel::broker::action_kind::words
