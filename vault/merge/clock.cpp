#include "vault/merge/clock.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tovrel::vault::merge {
namespace {

// Digits only after an optional "+"; anything else, or a value past 64 bits, is no count.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string clock_text(const Clock& clock) {
  std::string out;
  for (const auto& [device, count] : clock) {
    if (count == 0) continue;
    if (!out.empty()) out += ';';
    out += fmt::format("{}={}", device, count);
  }
  return out;
}

Clock parse_clock(std::string_view text) {
  Clock clock;
  while (!text.empty()) {
    const std::size_t cut = text.find(';');
    const std::string_view piece = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto count = parse_count(piece.substr(eq + 1));
    if (!count) continue;
    clock.insert_or_assign(std::string(piece.substr(0, eq)), *count);
  }
  return clock;
}

}  // namespace tovrel::vault::merge
