/*
 * Supplies the clock values stamped on stored rows and picks names that do not clash with those
 * already taken.
 */
#include "vault/items_store/item_sql.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::vault::detail {
namespace {

template <class Duration>
std::int64_t clock_count() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0 so that stamps are never
  // negative.
  if (since.count() < 0) return 0;
  auto d = std::chrono::duration_cast<Duration>(since).count();
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t now_seconds() { return clock_count<std::chrono::seconds>(); }
std::int64_t now_millis() { return clock_count<std::chrono::milliseconds>(); }

std::string free_name(std::string_view name, std::size_t max_bytes, const std::set<std::string>& taken_lower) {
  // A free name is returned uncut; `max_bytes` applies only once a number is added.
  if (!taken_lower.contains(text::to_lower(name))) return std::string(name);
  for (std::uint64_t n = 2;; ++n) {
    std::string suffix = fmt::format(" {}", n);
    std::string_view base;
    // With a limit of 64, " 2" leaves 62 bytes for the base and " 10" leaves 61, so the cut is
    // redone for each number.
    if (suffix.size() <= max_bytes) base = text::trim_end_white_space(text::cut_to(name, max_bytes - suffix.size()));
    std::string candidate = std::string(base) + suffix;
    if (!taken_lower.contains(text::to_lower(candidate))) return candidate;
  }
}

}  // namespace tovrel::vault::detail
