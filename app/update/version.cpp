#include "app/update/version.hpp"

#include <charconv>

#include "common/text.hpp"

namespace tovrel::desktop::update::version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool identifiers_ok(std::string_view text) {
  for (auto piece : split(text, '.')) {
    if (piece.empty()) return false;
    for (char c : piece)
      if (!is_ident_char(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> plain_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return plain_u64(text);
}

Expected<Version, InvalidVersion> Version::parse(std::string_view text) {
  const auto invalid = std::unexpected(InvalidVersion{});
  if (text.empty() || text.size() > kMaxVersionBytes) return invalid;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(text.substr(plus + 1))) return invalid;
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto pre = text.substr(dash + 1);
    if (!identifiers_ok(pre)) return invalid;
    for (auto piece : split(pre, '.')) {
      if (all_digits(piece)) {
        const auto n = number(piece);
        if (!n) return invalid;
        v.pre.emplace_back(*n);
      } else {
        v.pre.emplace_back(std::string(piece));
      }
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return invalid;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = number(core[i]);
    if (!n) return invalid;
    *parts[i] = *n;
  }
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    if (x.index() != y.index()) return x.index() == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x.index() == 0) {
      if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
    } else {
      if (auto c = std::get<1>(x).compare(std::get<1>(y)); c != 0)
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

std::optional<SystemVersion> parse_macos(std::string_view text) {
  text = tovrel::text::trim_white_space(text);
  if (text.size() > kMaxSystemVersionBytes) return std::nullopt;
  const auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  SystemVersion v;
  std::uint64_t* out[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].size() > 4 || !all_digits(parts[i])) return std::nullopt;
    *out[i] = *plain_u64(parts[i]);
  }
  return v;
}

}  // namespace tovrel::desktop::update::version
