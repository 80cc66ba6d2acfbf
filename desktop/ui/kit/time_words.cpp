/*
 * Turns times in seconds into English ages and dates. relative_time picks a phrase by the size of
 * the gap and passes gaps of a week or more to day_month_year, which splits the date part of
 * format_utc's stamp at its dashes and reorders it. A date of another shape is returned as it
 * stands.
 */
#include "desktop/ui/kit/time_words.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// Accepts digits after at most one plus sign, to the end of the text. "05" gives 5, which drops
// the leading zero from dates; empty, partly numeric or overflowing input gives nullopt.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string relative_time(std::uint64_t then, std::uint64_t now) {
  // Without this test a `then` later than `now` would wrap around to a huge age.
  const std::uint64_t d = now >= then ? now - then : 0;
  if (d < 60) return "just now";
  if (d < 3'600) return fmt::format("{} min ago", d / 60);
  if (d < 86'400) return fmt::format("{} h ago", d / 3'600);
  if (d < 172'800) return "yesterday";
  if (d < 604'800) return fmt::format("{} days ago", d / 86'400);
  return day_month_year(then);
}

std::string day_month_year(std::uint64_t moment) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string stamp = vault::agents::format_utc(moment);
  const std::string date = stamp.substr(0, stamp.find(' '));
  std::vector<std::string_view> parts;
  std::string_view rest = date;
  while (true) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() != 3) return date;
  const auto month = unsigned_number(parts[1]);
  const auto day = unsigned_number(parts[2]);
  if (!month || !day || *month < 1 || *month > 12) return date;
  return fmt::format("{} {} {}", *day, months[*month - 1], parts[0]);
}

}  // namespace tovrel::desktop::ui::kit
