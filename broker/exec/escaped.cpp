/*
 * Finds a secret in bytes where each of its characters may be written literally or in a percent,
 * JSON or HTML escape, independently of the others. A pattern splits the secret into units, one
 * per character, or one per byte when it is not valid UTF-8, and lists the spellings of each.
 * Matching walks the units in order and carries along every position where the text so far could
 * end. The literal spelling must stay first in each unit, because the raw secret is rebuilt from
 * it.
 */
#include "broker/exec/escaped.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "broker/exec/escaped_forms.hpp"

namespace tovrel::broker::exec::escaped {

namespace {

// The "0000" literal in forms() must be at least this long; raising the limit alone only repeats
// spellings.
constexpr std::size_t kMaxHtmlZeros = 4;

// Drops repeats: a space is "%20" with either digit set, so it is kept once.
void add_form(std::vector<SecretBytes>& forms, std::string_view text) {
  for (const auto& form : forms) {
    if (form.size() == text.size() && form.equals(text)) return;
  }
  forms.emplace_back(text);
}

// One character of valid UTF-8 at `at`: its length and code point, or none.
std::optional<std::pair<std::size_t, char32_t>> decode_char(std::span<const std::uint8_t> bytes,
                                                            std::size_t at) {
  // The caller guarantees that `at` is inside `bytes`.
  const std::uint8_t lead = bytes[at];
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) return std::pair<std::size_t, char32_t>{1, lead};
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (at + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = bytes[at + i];
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong encodings: C0 AF would decode to 0x2F, below 0x80. Surrogates are
  // not characters in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<std::size_t, char32_t>{length, cp};
}

// Formats into a stack buffer that is wiped afterwards: the text spells part of a secret.
template <class... Args>
void add_formatted(std::vector<SecretBytes>& forms, fmt::format_string<Args...> format, Args&&... args) {
  // The longest text formatted here is 14 bytes, such as "&#x000010ffff;". The reported size is
  // that of the untruncated text, hence the min below.
  std::array<char, 64> buffer{};
  const auto result = fmt::format_to_n(buffer.data(), buffer.size(), format, std::forward<Args>(args)...);
  add_form(forms, std::string_view(buffer.data(), std::min(result.size, buffer.size())));
  wipe(buffer.data(), buffer.size());
}

}  // namespace

// "~" is left out, so it gets escaped spellings too.
bool is_unreserved(std::uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_';
}

// Without a code point, only the literal and percent forms can be built.
std::vector<SecretBytes> Pattern::forms(std::span<const std::uint8_t> unit, std::optional<char32_t> code_point) {
  std::vector<SecretBytes> out;
  out.emplace_back(unit);
  if (std::all_of(unit.begin(), unit.end(), is_unreserved)) return out;
  // Forms are built in wiped buffers: each spells the secret.
  static constexpr std::string_view kLowerHex = "0123456789abcdef";
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  for (const auto digits : {kLowerHex, kUpperHex}) {
    SecretBytes encoded;
    for (const std::uint8_t b : unit) {
      encoded.push_back('%');
      encoded.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
      encoded.push_back(static_cast<std::uint8_t>(digits[b & 0xF]));
    }
    add_form(out, encoded.view());
  }
  if (!code_point) return out;
  const char32_t cp = *code_point;
  if (cp < 0x80) {
    if (auto json = json_escape(cp)) add_form(out, *json);
    if (auto html = html_named(cp)) add_form(out, *html);
  }
  if (cp < 0x10000) {
    add_formatted(out, "\\u{:04x}", static_cast<std::uint32_t>(cp));
    add_formatted(out, "\\u{:04X}", static_cast<std::uint32_t>(cp));
  } else {
    // Above U+FFFF, JSON needs a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
    // D83D and lower bits 0x200 give DE00.
    const auto high = static_cast<std::uint32_t>(((cp - 0x10000) >> 10) + 0xD800);
    const auto low = static_cast<std::uint32_t>(((cp - 0x10000) & 0x3FF) + 0xDC00);
    add_formatted(out, "\\u{:04x}\\u{:04x}", high, low);
    add_formatted(out, "\\u{:04X}\\u{:04X}", high, low);
  }
  const auto value = static_cast<std::uint32_t>(cp);
  // For "/" this runs from "&#47;" to "&#000047;", and likewise in hex.
  for (std::size_t zeros = 0; zeros <= kMaxHtmlZeros; ++zeros) {
    const std::string_view z = std::string_view("0000").substr(0, zeros);
    add_formatted(out, "&#{}{};", z, value);
    add_formatted(out, "&#x{}{:x};", z, value);
    add_formatted(out, "&#x{}{:X};", z, value);
    add_formatted(out, "&#X{}{:x};", z, value);
    add_formatted(out, "&#X{}{:X};", z, value);
  }
  return out;
}

std::optional<Pattern> Pattern::escaped(std::string_view real, std::string_view replacement) {
  if (real.size() != replacement.size()) return std::nullopt;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(real.data()), real.size());
  // Also true for an empty secret, so a pattern that is returned has at least one unit.
  if (std::all_of(bytes.begin(), bytes.end(), is_unreserved)) return std::nullopt;

  // One bad sequence turns the whole secret to single bytes. The second loop uses decode_char's
  // result unchecked and relies on this pass.
  bool utf8 = true;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto ch = decode_char(bytes, at);
    if (!ch) { utf8 = false; break; }
    at += ch->first;
  }
  Pattern pattern;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = 1;
    std::optional<char32_t> cp;
    if (utf8) {
      const auto ch = decode_char(bytes, at);
      length = ch->first;
      cp = ch->second;
    }
    auto unit_forms = forms(bytes.subspan(at, length), cp);
    // Sums the longest spelling of each unit: "a" adds 1 and U+00E9 adds 10 ("&#x0000e9;").
    std::size_t longest = 0;
    for (const auto& f : unit_forms) longest = std::max(longest, f.size());
    pattern.max_length_ += longest;
    pattern.units_.push_back(std::move(unit_forms));
    at += length;
  }
  pattern.replacement_ = SecretBytes(replacement);
  return pattern;
}

SecretBytes Pattern::raw() const {
  SecretBytes out;
  for (const auto& unit : units_) out.append(unit.front().bytes());
  return out;
}

Pattern::MatchResult Pattern::match_at(std::span<const std::uint8_t> data, std::size_t position, bool final) const {
  if (position >= data.size() || units_.empty()) return {};
  const std::uint8_t first = data[position];
  // A cheap first-byte test that turns most positions away; it relies on no form being empty.
  if (std::none_of(units_.front().begin(), units_.front().end(),
                   [&](const SecretBytes& f) { return f.bytes()[0] == first; })) {
    return {};
  }
  // Reused per thread: masking asks every secret at every candidate position.
  thread_local std::vector<std::size_t> ends;
  thread_local std::vector<std::size_t> next;
  // Also discards what an earlier call on this thread left behind.
  ends.assign(1, position);
  bool partial = false;
  for (const auto& unit : units_) {
    next.clear();
    // Spellings can overlap, so every end is followed: for the secret "&#" in "&#38;#", the first
    // unit ends at 1 or 5, the second at 2 or 6, and the match is 6 long.
    for (const std::size_t start : ends) {
      const std::size_t rest = data.size() - start;
      for (const auto& form : unit) {
        const auto f = form.bytes();
        if (rest < f.size()) {
          // With no bytes left the comparison is trivially true, so a secret cut off between two
          // units also counts as partial.
          if (std::equal(data.begin() + static_cast<std::ptrdiff_t>(start), data.end(), f.begin())) partial = true;
          continue;
        }
        if (std::equal(f.begin(), f.end(), data.begin() + static_cast<std::ptrdiff_t>(start)) &&
            std::find(next.begin(), next.end(), start + f.size()) == next.end()) {
          next.push_back(start + f.size());
        }
      }
    }
    if (next.empty()) {
      if (partial && !final) return {Match::NeedsMore, 0};
      return {};
    }
    ends.swap(next);
  }
  // A complete match waits while a longer spelling is possible: "&" at the end of the data may be
  // the start of "&#38;". With `final` set, nothing follows and the longest end wins.
  if (final || !partial) return {Match::Full, *std::max_element(ends.begin(), ends.end()) - position};
  return {Match::NeedsMore, 0};
}

}  // namespace tovrel::broker::exec::escaped
