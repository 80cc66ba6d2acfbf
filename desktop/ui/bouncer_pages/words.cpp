/*
 * Turns timestamps, counts and names into short English texts. Times arrive as unsigned seconds
 * since 1970 with a signed offset; `local_seconds` adds the two, and the day and clock functions
 * split the sum with `floor_div`, so local times before 1970 work too. Texts about elapsed time go
 * through `age_of`, which treats a future time as age 0. The member functions at the end choose
 * their wording by kind or threshold and reuse these helpers.
 */
#include "desktop/ui/bouncer_pages/words.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/hidden_chars.hpp"
#include "common/text.hpp"
#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "vault/learning_store/stats.hpp"

namespace tovrel::desktop::ui::bouncer {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kDay = 86400;

// Converted to signed before adding, as the sum can be negative: time 0 with offset -3600 gives
// -3600.
std::int64_t local_seconds(std::uint64_t t, std::int64_t offset) { return static_cast<std::int64_t>(t) + offset; }

// C++ division rounds towards zero, which would put second -1 on day 0; rounding down puts it on
// day -1, the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t local_day(std::uint64_t t, std::int64_t offset) { return floor_div(local_seconds(t, offset), kDay); }

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 1 March of year 0. Years that begin in March have the leap day at their end, so
  // it does not disturb the month arithmetic; 146097 is the number of days in 400 years.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1 January 1970, `z` is 719468, `era` 4,
  // `doe` 135080 and `yoe` 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0, five of which span 153 days. Day 306 of the year gives 10,
  // which is January, and the next line gives day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the following calendar year: 369 + 1600 + 1 is 1970.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Lies in 0..86399 even for negative times: -1 becomes 86399, shown as 23:59:59.
std::int64_t second_of_day(std::uint64_t t, std::int64_t offset) {
  const std::int64_t s = local_seconds(t, offset);
  return s - floor_div(s, kDay) * kDay;
}

// The test keeps the unsigned subtraction from wrapping when the clocks disagree.
std::uint64_t age_of(std::uint64_t t, std::uint64_t now) { return t > now ? 0 : now - t; }

}  // namespace

std::string clip(std::string_view text) {
  // Trimmed first, so outer tabs vanish while inner ones become "?"; the loop then decodes text
  // that is valid UTF-8.
  const std::string valid = text::to_valid_utf8(text::trim_white_space(text));
  std::string out;
  out.reserve(valid.size());
  std::size_t count = 0;
  std::size_t cut = std::string::npos;  // byte length after 39 characters
  for (std::size_t i = 0; i < valid.size();) {
    const auto decoded = text::decode_utf8(valid, i);
    // Other Macs' names reach here too: hidden formatting characters could reorder or hide
    // what the owner reads, so they go the way of the controls.
    if (text::is_hidden_char(decoded.code_point))
      out += '?';
    else
      out.append(valid, i, decoded.length);
    i += decoded.length;
    ++count;
    // Measured in `out`, not in `valid`, because a "?" can be shorter than the character it
    // replaces.
    if (count == kClipChars - 1) cut = out.size();
  }
  // Counts characters, not bytes: 40 pass whole, while 41 are cut to 39 plus the ellipsis.
  if (count <= kClipChars) return out;
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::string clip_ascii(std::string_view text, std::size_t n) {
  std::string out;
  for (const char c : text) {
    // The limit applies to the characters kept, so skipped ones do not use it up.
    if (out.size() >= n) break;
    if (c >= '!' && c <= '~') out += c;
  }
  return out;
}

std::string refusal_words(std::string_view code) {
  std::string out = clip_ascii(code, 40);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  // Tested after filtering, so a code made of just spaces or non-ASCII letters also becomes
  // "refused".
  return out.empty() ? std::string("refused") : out;
}

std::int64_t local_offset(std::uint64_t t) {
  constexpr std::uint64_t kYear10000 = 253'402'300'800;
  // Comes before the cast, which would turn the largest values negative.
  if (t >= kYear10000) return 0;
  return vault::stats::local_offset(static_cast<std::int64_t>(t));
}

std::string day_month(std::uint64_t t, std::int64_t offset) {
  const Civil c = civil_from_days(local_day(t, offset));
  return fmt::format("{} {}", c.day, kMonths[c.month - 1]);
}

std::string day_month_year(std::uint64_t t, std::int64_t offset) {
  const Civil c = civil_from_days(local_day(t, offset));
  return fmt::format("{} {}", day_month(t, offset), c.year);
}

std::string day_title(std::uint64_t t, std::uint64_t now, std::int64_t offset) {
  // Counts calendar days, not spans of 24 hours; a time on a later day gives a negative number and
  // reads "Today".
  const std::int64_t d = local_day(now, offset) - local_day(t, offset);
  if (d <= 0) return "Today";
  if (d == 1) return "Yesterday";
  return day_month(t, offset);
}

// Goes by elapsed seconds alone until the date: "yesterday" means 24 to 48 hours ago, whatever the
// calendar says.
std::string ago(std::uint64_t t, std::uint64_t now, std::int64_t offset) {
  const std::uint64_t age = age_of(t, now);
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{} min ago", age / 60);
  if (age < 86400) return fmt::format("{} h ago", age / 3600);
  if (age < 172800) return "yesterday";
  if (age < kWindowSeconds) return fmt::format("{} days ago", age / 86400);
  return day_month(t, offset);
}

std::string report_age(std::uint64_t t, std::uint64_t now, std::int64_t offset) {
  const std::uint64_t age = age_of(t, now);
  if (age < 60) return "Just now";
  if (age < 3600) return fmt::format("{} min ago", age / 60);
  // Comes after the minutes, so a report from 23:50 read at 00:10 is "20 min ago"; an older one
  // from an earlier local day gets its date.
  if (local_day(now, offset) > local_day(t, offset)) return day_month(t, offset);
  return clock_minutes(t, offset);
}

std::string clock_minutes(std::uint64_t t, std::int64_t offset) {
  const std::int64_t s = second_of_day(t, offset);
  // For 43261 seconds, 43261 / 3600 is 12 and 721 % 60 is 1, so the text is "12:01".
  return fmt::format("{:02}:{:02}", s / 3600, s / 60 % 60);
}

std::string clock_seconds(std::uint64_t t, std::int64_t offset) {
  const std::int64_t s = second_of_day(t, offset);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string last_run_line(const std::optional<std::pair<std::uint64_t, std::string>>& last, std::int64_t offset) {
  if (!last) return "No run used this project yet.";
  return fmt::format("Last run {}, by {}.", day_month(last->first, offset), last->second);
}

// Each unit starts at two of its own, so "1 min" and "1 h" do not occur; the division rounds down,
// and 7199 gives "119 min".
std::string duration_words(std::uint64_t s) {
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  return fmt::format("{} h", s / 3600);
}

std::string Totals::median_text() const { return median_answer ? duration_words(*median_answer) : std::string("—"); }

std::string AgentLine::status_text(std::uint64_t now, std::int64_t offset) const {
  // Waiting wins over any activity, recent or missing.
  if (waits) return "Waits for you";
  if (!last_active) return "—";
  const std::uint64_t age = age_of(*last_active, now);
  if (age <= 600) return "Active now";
  // Unlike in `report_age`, the day test precedes the minutes: activity at 23:50 read at 00:05
  // shows the date.
  if (local_day(now, offset) > local_day(*last_active, offset)) return day_month(*last_active, offset);
  if (age >= 3600) return fmt::format("{} h ago", age / 3600);
  return fmt::format("{} min ago", age / 60);
}

std::string AgentLine::runs_today_text() const { return runs_today ? std::to_string(*runs_today) : std::string("—"); }

// `kind` decides which fields are read; the others may hold anything. The return after the switch
// serves values outside the enumeration.
std::string Attention::title() const {
  switch (kind) {
    case Kind::NotReporting:
      return fmt::format("{} not reporting", name);
    case Kind::AsksOften:
      return fmt::format("{} asks often", name);
    case Kind::Production:
      return fmt::format("{} used {}", items, count == 1 ? std::string("once") : fmt::format("{} times", count));
    case Kind::Waiting:
      return count == 1 ? std::string("1 decision waits for you") : fmt::format("{} decisions wait for you", count);
  }
  return {};
}

std::string Attention::detail(std::int64_t offset) const {
  switch (kind) {
    case Kind::NotReporting:
      return fmt::format("Last report {}, {}", day_month(last_report, offset), clock_minutes(last_report, offset));
    case Kind::AsksOften:
      return fmt::format("{} \u00b7 {} of runs", where_name, share);
    case Kind::Production:
      return fmt::format("{} \u00b7 {}", agent, where_name);
    case Kind::Waiting:
      return "Answer in Decisions";
  }
  return {};
}

// `device` is read just for the two outcomes that name another device.
std::string LogOutcome::text() const {
  switch (kind) {
    case Kind::AllowedByBouncer:
      return "Allowed by bouncer";
    case Kind::AllowedByYou:
      return "Allowed by you";
    case Kind::AllowedOn:
      return fmt::format("Allowed on {}", device);
    case Kind::DeniedByYou:
      return "Denied by you";
    case Kind::DeniedOn:
      return fmt::format("Denied on {}", device);
    case Kind::DeniedByBouncer:
      return "Denied by bouncer";
    case Kind::NoAnswer:
      return "No answer";
    case Kind::Waiting:
      return "Waits for you";
    case Kind::ByYou:
      return "By you";
    case Kind::RefusedByCheck:
      return "Refused by Tovrel's checks";
  }
  return {};
}

}  // namespace tovrel::desktop::ui::bouncer
