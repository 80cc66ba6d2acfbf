// The bouncer pages' small vocabulary of times and texts: shortened names, ages, dates and
// times of day in local time. Pure: the caller passes the current time and the time zone's
// offset (seconds east of UTC); only `local_offset` reads the system's time zone.
// Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::desktop::ui::bouncer {

// A clipped text has at most this many characters.
inline constexpr std::size_t kClipChars = 40;

// One line of at most 40 characters: trimmed, every control or hidden formatting character
// made "?", a longer text cut to 39 characters and "…".
std::string clip(std::string_view text);
// Only the printable ASCII characters "!" to "~", at most `n` of them.
std::string clip_ascii(std::string_view text, std::size_t n);
// A refusal code as words ("host_not_allowed" → "host not allowed"); "refused" when empty.
std::string refusal_words(std::string_view code);
// The local time zone's offset at `t`, seconds east of UTC; 0 when unknown or implausible.
std::int64_t local_offset(std::uint64_t t);

// "5 Dec".
std::string day_month(std::uint64_t t, std::int64_t offset);
// "5 Dec 2026".
std::string day_month_year(std::uint64_t t, std::int64_t offset);
// "Today", "Yesterday" or the `day_month` words, by local calendar day.
std::string day_title(std::uint64_t t, std::uint64_t now, std::int64_t offset);
// "just now", "{} min ago", "{} h ago", "yesterday", "{} days ago" or the date.
std::string ago(std::uint64_t t, std::uint64_t now, std::int64_t offset);
// The age of an environment's last report: "Just now", "{} min ago", the date or "HH:MM".
std::string report_age(std::uint64_t t, std::uint64_t now, std::int64_t offset);
// "HH:MM" in local time.
std::string clock_minutes(std::uint64_t t, std::int64_t offset);
// "HH:MM:SS" in local time.
std::string clock_seconds(std::uint64_t t, std::int64_t offset);
// A span of seconds: "{} s" below two minutes, "{} min" below two hours, else "{} h".
std::string duration_words(std::uint64_t seconds);
// "Last run 5 Dec, by {}." or "No run used this project yet.".
std::string last_run_line(const std::optional<std::pair<std::uint64_t, std::string>>& last, std::int64_t offset);

}  // namespace tovrel::desktop::ui::bouncer
