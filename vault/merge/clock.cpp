/*
 * Reads and writes vector clocks as text, orders two clocks and joins them. Reading is lenient
 * while writing is canonical: clocks that compare as Equal give the same text, because zero counts
 * are left out and the map fixes the order. The uuid of a conflict copy is derived from that text,
 * so a change to the written form would change those uuids.
 */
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
  // For an unsigned value from_chars accepts no sign and stops at the first non-digit. So "++1"
  // and "-1" fail through ec, as does 2^64, and "1x" fails because ptr stops short of the end.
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
    // The text moves on before any continue below, so a dropped piece cannot stall the loop.
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first "=" splits, so "a=1=2" offers "1=2" as its count and is dropped. A dropped
    // piece leaves an earlier value of the same id in place.
    auto count = parse_count(piece.substr(eq + 1));
    if (!count) continue;
    clock.insert_or_assign(std::string(piece.substr(0, eq)), *count);
  }
  return clock;
}

ClockOrder compare(const Clock& a, const Clock& b) {
  bool a_ahead = false;
  bool b_ahead = false;
  auto ia = a.begin();
  auto ib = b.begin();
  // Both maps are ordered by id, so one walk sees every id of either with its two counts.
  while (ia != a.end() || ib != b.end()) {
    std::uint64_t ca = 0;
    std::uint64_t cb = 0;
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      ca = (ia++)->second;
    } else if (ia == a.end() || ib->first < ia->first) {
      cb = (ib++)->second;
    } else {
      ca = (ia++)->second;
      cb = (ib++)->second;
    }
    if (ca > cb) a_ahead = true;
    if (cb > ca) b_ahead = true;
  }
  if (a_ahead && b_ahead) return ClockOrder::Concurrent;
  if (a_ahead) return ClockOrder::After;
  if (b_ahead) return ClockOrder::Before;
  return ClockOrder::Equal;
}

Clock joined(const Clock& a, const Clock& b) {
  Clock out = a;
  for (const auto& [device, count] : b) {
    auto [it, inserted] = out.try_emplace(device, count);
    if (!inserted && it->second < count) it->second = count;
  }
  return out;
}

}  // namespace tovrel::vault::merge
