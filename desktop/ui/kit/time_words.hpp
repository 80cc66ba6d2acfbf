// Ages and dates in short English words. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tovrel::desktop::ui::kit {

// The age of `then` seen from `now` (seconds since the Unix epoch): "just now", "5 min ago",
// "3 h ago", "yesterday", "4 days ago", or from a week on the date of `then`.
std::string relative_time(std::uint64_t then, std::uint64_t now);
// The moment's UTC date as day, abbreviated month and year ("15 Dec 2026").
std::string day_month_year(std::uint64_t moment);

}  // namespace tovrel::desktop::ui::kit
