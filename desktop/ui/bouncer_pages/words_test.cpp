/*
 * Checks the texts around the values where their wording changes, often just below a threshold and
 * right at it. Many times are counted back from `kNoon`, half a day from either midnight, so it is
 * easy to see which cases fall on another calendar day. Offsets are passed in explicitly;
 * `local_offset` reads the machine's own zone, so for an ordinary time its test checks just a
 * range.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"

namespace tovrel::desktop::ui::bouncer {
namespace {

// 2026-12-05 12:00:00 UTC.
constexpr std::uint64_t kNoon = 1796472000;

// Counts the bytes that do not continue a UTF-8 character, so a two-byte letter counts once.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(BouncerWords, ClipTrimsReplacesControlsAndCutsAtFortyCharacters) {
  EXPECT_EQ(clip(std::string(40, 'a')), std::string(40, 'a'));
  const std::string long_text = clip(std::string(41, 'a'));
  EXPECT_EQ(long_text, std::string(39, 'a') + "\u2026");
  // The ellipsis takes three bytes, so the text has 42 bytes but 40 characters.
  EXPECT_EQ(chars(long_text), 40U);
  // The outer white space is trimmed, while the inner tab is a control and becomes "?".
  EXPECT_EQ(clip("\tmy\tmac\t "), "my?mac");
  // Characters, not bytes: 41 two-byte letters are cut to 39 and the ellipsis.
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "\u00e4";
  EXPECT_EQ(chars(clip(umlauts)), 40U);
}

TEST(BouncerWords, ClipHidesFormattingCharactersOfOtherMacsNames) {
  // A right-to-left override and a zero-width space would change what the owner reads.
  EXPECT_EQ(clip("Ann\u202Egnp.exe"), "Ann?gnp.exe");
  EXPECT_EQ(clip("Work\u200BMac"), "Work?Mac");
  // This control takes two bytes in UTF-8 yet becomes a single "?".
  EXPECT_EQ(clip("a\u0085b"), "a?b");
}

TEST(BouncerWords, AsciiClipAndRefusalWords) {
  // The space and the accented letter are dropped and do not count, so ten kept characters follow.
  EXPECT_EQ(clip_ascii("GE T\u00e9XTRA-LONG-METHOD", 10), "GETXTRA-LO");
  EXPECT_EQ(clip_ascii("", 10), "");
  EXPECT_EQ(refusal_words("host_not_allowed"), "host not allowed");
  EXPECT_EQ(refusal_words(""), "refused");
  // Not empty, but nothing of it survives the filter.
  EXPECT_EQ(refusal_words(" \u00e9 "), "refused");
}

TEST(BouncerWords, AgesAndReportAges) {
  // One age in seconds with the words of both functions, which part ways from one hour on.
  struct Case {
    std::uint64_t age;
    const char* ago;
    const char* report;
  };
  // At 86399 the time is 12:00:01 on the day before: `ago` still counts 23 hours, while the report
  // text already shows the date. At 172799 `ago` says "yesterday" although the calendar is two
  // days back.
  const Case cases[] = {
      {0, "just now", "Just now"},
      {59, "just now", "Just now"},
      {60, "1 min ago", "1 min ago"},
      {3599, "59 min ago", "59 min ago"},
      {3600, "1 h ago", "11:00"},
      {86399, "23 h ago", "4 Dec"},
      {86400, "yesterday", "4 Dec"},
      {172799, "yesterday", "3 Dec"},
      {172800, "2 days ago", "3 Dec"},
      {604799, "6 days ago", "28 Nov"},
      {604800, "28 Nov", "28 Nov"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(kNoon - c.age, kNoon, 0), c.ago) << c.age;
    EXPECT_EQ(report_age(kNoon - c.age, kNoon, 0), c.report) << c.age;
  }
  // A time one second ahead has age 0.
  EXPECT_EQ(ago(kNoon + 1, kNoon, 0), "just now");
}

TEST(BouncerWords, DatesUseTheOffsetAndTheCalendar) {
  EXPECT_EQ(day_month(kNoon, 0), "5 Dec");
  EXPECT_EQ(day_month_year(kNoon, 0), "5 Dec 2026");
  EXPECT_EQ(day_month(kNoon, 13 * 3600), "6 Dec");  // past local midnight
  EXPECT_EQ(day_month(951782400, 0), "29 Feb");     // 2000-02-29
  // The local time is an hour before 1970, so the day number is -1.
  EXPECT_EQ(day_month_year(0, -3600), "31 Dec 1969");
  EXPECT_EQ(clock_seconds(kNoon + 61, 3600), "13:01:01");
  // Second -1 must wrap to the end of the previous day.
  EXPECT_EQ(clock_seconds(0, -1), "23:59:59");
  EXPECT_EQ(day_title(kNoon, kNoon, 0), "Today");
  // Twelve hours and one second before noon is 23:59:59 on the day before.
  EXPECT_EQ(day_title(kNoon - 12 * 3600 - 1, kNoon, 0), "Yesterday");
  EXPECT_EQ(day_title(kNoon - 2 * 86400, kNoon, 0), "3 Dec");
  // A time on the next day is not announced as such.
  EXPECT_EQ(day_title(kNoon + 86400, kNoon, 0), "Today");
  EXPECT_EQ(last_run_line(std::nullopt, 0), "No run used this project yet.");
  EXPECT_EQ(last_run_line(std::pair<std::uint64_t, std::string>(kNoon, "claude"), 0), "Last run 5 Dec, by claude.");
}

TEST(BouncerWords, LocalOffsetIsZeroFromTheYearTenThousand) {
  EXPECT_EQ(local_offset(253402300800ULL), 0);
  // Cast to a signed number this would be -1, so the limit has to be tested first.
  EXPECT_EQ(local_offset(~0ULL), 0);
  const std::int64_t now = local_offset(kNoon);
  // 93600 seconds are 26 hours, wide enough for the time zone of any machine.
  EXPECT_LT(now, 93600);
  EXPECT_GT(now, -93600);
}

TEST(BouncerWords, MedianTextSteps) {
  // Pairs on both sides of each change of unit, plus the missing value.
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {std::nullopt, "—"}, {119, "119 s"}, {120, "2 min"}, {7199, "119 min"}, {7200, "2 h"}};
  for (const auto& [median, words] : cases) {
    Totals t;
    t.median_answer = median;
    EXPECT_EQ(t.median_text(), words);
  }
}

TEST(BouncerWords, AgentStatusText) {
  AgentLine line;
  // A fresh line neither waits nor has a last activity, so the dash appears.
  EXPECT_EQ(line.status_text(kNoon, 0), "—");
  EXPECT_EQ(line.runs_today_text(), "—");
  line.runs_today = 4;
  EXPECT_EQ(line.runs_today_text(), "4");
  // 600 still counts as active, and 601 / 60 gives 10 minutes. The last case lies one second
  // before midnight, so the date wins over "12 h ago".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "Active now"}, {600, "Active now"}, {601, "10 min ago"}, {3600, "1 h ago"}, {12 * 3600 + 1, "4 Dec"}};
  for (const auto& [age, words] : cases) {
    line.last_active = kNoon - age;
    EXPECT_EQ(line.status_text(kNoon, 0), words) << age;
  }
  line.last_active = kNoon + 50;
  EXPECT_EQ(line.status_text(kNoon, 0), "Active now");
  // The activity set above remains, which shows that waiting takes precedence.
  line.waits = true;
  EXPECT_EQ(line.status_text(kNoon, 0), "Waits for you");
}

TEST(BouncerWords, AttentionTitlesAndDetails) {
  // One object serves all the kinds, and fields set for an earlier one stay in place; the
  // Production detail uses the `where_name` set for AsksOften.
  Attention a;
  a.kind = Attention::Kind::NotReporting;
  a.name = "Studio";
  // Three days before noon on the 5th is noon on the 2nd, and five minutes more give 12:05.
  a.last_report = kNoon - 3 * 86400 + 5 * 60;
  EXPECT_EQ(a.title(), "Studio not reporting");
  EXPECT_EQ(a.detail(0), "Last report 2 Dec, 12:05");
  a.kind = Attention::Kind::AsksOften;
  a.name = "codex";
  a.where_name = "This computer";
  a.share = "30%";
  EXPECT_EQ(a.title(), "codex asks often");
  EXPECT_EQ(a.detail(0), "This computer \u00b7 30% of runs");
  a.kind = Attention::Kind::Production;
  a.items = "Stripe key";
  a.agent = "claude";
  a.count = 1;
  EXPECT_EQ(a.title(), "Stripe key used once");
  a.count = 3;
  EXPECT_EQ(a.title(), "Stripe key used 3 times");
  EXPECT_EQ(a.detail(0), "claude \u00b7 This computer");
  a.kind = Attention::Kind::Waiting;
  a.count = 1;
  EXPECT_EQ(a.title(), "1 decision waits for you");
  a.count = 2;
  EXPECT_EQ(a.title(), "2 decisions wait for you");
  EXPECT_EQ(a.detail(0), "Answer in Decisions");
}

}  // namespace
}  // namespace tovrel::desktop::ui::bouncer
