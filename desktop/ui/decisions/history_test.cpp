/*
 * Exercises HistoryView::of, segment_admits and find on small hand-made event lists, with a fixed
 * clock so that day groups come out the same on every run. event() builds each log row, and the
 * cases pass lists of those to HistoryView::of, then read the groups, each a pair of a heading and
 * its rows. Between them they pin down the row limit and order, the day headings, which outcomes
 * each segment takes, the agent filter, and the lookup of an event by its key within a scope.
 */
#include "desktop/ui/decisions/history.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::decisions_bouncer {
namespace {

using Outcome = bouncer::LogOutcome::Kind;

constexpr std::uint64_t kNow = 1766000000;  // a Wednesday noon-ish UTC

// The id goes into the origin, so events with different ids count as different log rows. Pass
// std::nullopt as the agent for a row that names none; leaving the argument out gives "claude".
LogEvent event(std::uint64_t id, std::uint64_t time, Outcome outcome, std::optional<std::string> agent = "claude") {
  LogEvent e;
  e.origin = bouncer::EventOrigin{bouncer::EventOrigin::Kind::LogRow, id, {}};
  e.scope = bouncer::DeviceScope::this_mac();
  e.time = time;
  e.outcome = bouncer::LogOutcome{outcome, {}};
  e.agent_name = std::move(agent);
  e.device_name = "This computer";
  return e;
}

TEST(DecisionHistory, KeepsTheNewestTwoHundred) {
  std::vector<LogEvent> events;
  // Times run from kNow - 250 up to kNow - 1, oldest first, so the input order is the reverse of
  // the order expected from the view.
  for (std::uint64_t i = 0; i < 250; ++i) events.push_back(event(i, kNow - 250 + i, Outcome::AllowedByBouncer));
  const auto v = HistoryView::of(events, {}, 0, std::nullopt, kNow, 0);
  std::size_t rows = 0;
  // Rows are summed over the groups because the limit holds for the whole view, not for each day.
  for (const auto& g : v.groups) rows += g.second.size();
  EXPECT_EQ(rows, 200u);
  // The last event pushed is the newest, and it has to lead the first group.
  EXPECT_EQ(v.groups.front().second.front().key, events.back().key());
}

TEST(DecisionHistory, GroupsByLocalDayWithClockWeekdayOrDate) {
  // kNow % 86400 is 70400, so midnight is 1765929600. The events then fall today, one minute
  // before midnight, three days back and eight days back.
  const std::uint64_t midnight = kNow - kNow % 86400;
  const std::vector<LogEvent> events = {
      event(1, kNow - 60, Outcome::AllowedByYou),
      event(2, midnight - 60, Outcome::NoAnswer),           // 23:59 yesterday
      event(3, midnight - 3 * 86400 + 100, Outcome::DeniedByBouncer),
      event(4, midnight - 8 * 86400, Outcome::DeniedByYou),
  };
  const auto v = HistoryView::of(events, {}, 0, std::nullopt, kNow, 0);
  ASSERT_EQ(v.groups.size(), 3u);
  EXPECT_EQ(v.groups[0].first, "Today");
  EXPECT_EQ(v.groups[1].first, "Yesterday");
  EXPECT_EQ(v.groups[1].second[0].when, "23:59");
  EXPECT_TRUE(v.groups[1].second[0].alert);
  EXPECT_EQ(v.groups[2].first, "Earlier");
  // Three days back still shows a weekday, while the row eight days back, in the same group, has
  // to show a date, recognised here by the space in it.
  EXPECT_EQ(v.groups[2].second[0].when.size(), 3u);  // a weekday
  EXPECT_NE(v.groups[2].second[1].when.find(' '), std::string::npos);  // a date
}

TEST(DecisionHistory, SegmentsAndTheAgentFilter) {
  // Each outcome with the segments that must take it: 0 takes all four, 1 the two that concern the
  // owner, 2 the two the bouncer decided, and 3 the denial and the missing answer.
  const struct {
    Outcome outcome;
    std::vector<std::uint8_t> in;
  } cases[] = {
      {Outcome::DeniedByBouncer, {0, 2, 3}},
      {Outcome::NoAnswer, {0, 1, 3}},
      {Outcome::AllowedByYou, {0, 1}},
      {Outcome::AllowedByBouncer, {0, 2}},
  };
  for (const auto& c : cases) {
    for (std::uint8_t s = 0; s < 4; ++s) {
      const bool expected = std::find(c.in.begin(), c.in.end(), s) != c.in.end();
      // The cast makes a failure print the segment as a number; a std::uint8_t would be streamed
      // as a character.
      EXPECT_EQ(segment_admits(s, bouncer::LogOutcome{c.outcome, {}}), expected) << int(s);
    }
  }
  const std::vector<LogEvent> events = {event(1, kNow, Outcome::AllowedByYou, "a"), event(2, kNow, Outcome::AllowedByYou, "b"),
                                        event(3, kNow, Outcome::AllowedByYou, std::nullopt)};
  const auto v = HistoryView::of(events, {}, 0, std::string("a"), kNow, 0);
  // The names come from the events before the agent filter applies, so "b" stays on offer while
  // "a" is chosen. The event without a name adds no entry.
  EXPECT_EQ(v.agent_names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].second.size(), 1u);
  EXPECT_EQ(v.groups[0].second[0].title, "a · A credential");
}

TEST(DecisionHistory, AScopeWithoutAgentNamesIsEmptyButStillListsRows) {
  const std::vector<LogEvent> events = {event(1, kNow, Outcome::DeniedByBouncer, std::nullopt)};
  const auto v = HistoryView::of(events, {}, 3, std::nullopt, kNow, 0);
  // empty is true here although a row is listed, so it must not be read as "no rows".
  EXPECT_TRUE(v.empty);
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].second[0].agent, "An agent");
  // Comparing addresses shows that find points into the caller's vector and makes no copy, so the
  // result lives only as long as that vector.
  EXPECT_EQ(find(events, {}, events[0].key()), &events[0]);
  bouncer::ActivityScope other;
  other.device = bouncer::DeviceScope::device("x");
  // The key matches, but the event belongs to this Mac and the scope names another device, so the
  // scope decides.
  EXPECT_EQ(find(events, other, events[0].key()), nullptr);
}

}  // namespace
}  // namespace tovrel::desktop::ui::decisions_bouncer
