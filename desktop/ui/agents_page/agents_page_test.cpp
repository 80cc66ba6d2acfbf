/*
 * Pins what the agents pages show, by feeding hand-built snapshot data to the view builders and
 * comparing the resulting strings, tones and empty states. Nothing is drawn and no vault is
 * opened: facts are filled in by hand. Each test passes the same fixed time and a zero offset, so
 * ages and dates do not depend on the clock. Many cases sit on both sides of a limit, so a shifted
 * comparison shows up here.
 */
#include <gtest/gtest.h>

#include "desktop/ui/agents_page/agents_page.hpp"

namespace tovrel::desktop::ui::agents_page {
namespace {

using bouncer::AgentLine;
using bouncer::AgentRef;

// With a zero offset this is noon on 5 December, so a report one day old falls on 4 December.
constexpr std::uint64_t kNow = 1796472000;

// Projects, last activity and the agent reference keep their defaults; tests that need them set
// them afterwards.
AgentLine line(std::optional<std::uint64_t> runs, std::uint64_t asked, bool cloud = false) {
  AgentLine l;
  l.name = "claude";
  l.runs_week = runs;
  l.asked = asked;
  l.is_cloud = cloud;
  l.scope = bouncer::THIS_MAC;
  return l;
}

TEST(AgentsPage, RowsShowAsksAndFlagAgentsThatAskOften) {
  // An unknown run count and a count of zero both give the dash, so no share is worked out over
  // zero runs.
  EXPECT_EQ(AgentRow::of(line(std::nullopt, 0), kNow, 0).asks, "—");
  EXPECT_EQ(AgentRow::of(line(0, 0), kNow, 0).asks, "—");
  // Nine runs are too few to flag an agent, even when all nine asked. With ten runs, three asks
  // are enough: 3 of 10 shows as 30%.
  EXPECT_FALSE(AgentRow::of(line(9, 9), kNow, 0).asks_often);
  const AgentRow often = AgentRow::of(line(10, 3), kNow, 0);
  EXPECT_TRUE(often.asks_often);
  EXPECT_EQ(often.asks, "30%");
  EXPECT_FALSE(AgentRow::of(line(20, 20, true), kNow, 0).asks_often);
  EXPECT_EQ(AgentRow::of(line(1, 0), kNow, 0).projects, "—");
  AgentLine active = line(1, 0);
  active.last_active = kNow - 10;
  active.projects = {"web", "api"};
  const AgentRow row = AgentRow::of(active, kNow, 0);
  EXPECT_EQ(row.tone, kit::Tone::Good);
  EXPECT_EQ(row.projects, "web, api");
  // Waiting outranks recent activity: the same line that was Good a moment ago turns to Warn.
  active.waits = true;
  EXPECT_EQ(AgentRow::of(active, kNow, 0).tone, kit::Tone::Warn);
}

TEST(AgentsPage, RunLinesTakeTheReportedCommandFirst) {
  bouncer::LogEvent e;
  e.outcome = {bouncer::LogOutcome::Kind::NoAnswer, {}};
  RunLine r = RunLine::of(e);
  EXPECT_EQ(r.title, "A credential");
  EXPECT_EQ(r.detail, "No answer");
  e.project = "web";
  e.items = "Stripe";
  EXPECT_EQ(RunLine::of(e).detail, "web \u00b7 No answer");
  // The command takes over the title, so the item name moves down to the detail. The project is
  // still set but no longer shows.
  e.detail = "stripe charges list";
  r = RunLine::of(e);
  EXPECT_EQ(r.title, "stripe charges list");
  EXPECT_EQ(r.detail, "Stripe \u00b7 No answer");
  EXPECT_TRUE(r.monospace);
}

TEST(AgentsPage, PagesOfLocalAgentsFromFactsAndLines) {
  bouncer::BouncerData d;
  bouncer::Environment mac;
  mac.name = "Mine";
  mac.scope = bouncer::THIS_MAC;
  d.environments = {mac};
  AgentLine l = line(10, 3);
  l.agent_ref = AgentRef::local(4);
  // Exactly 600 seconds still reads as "now"; at 601 the age appears, cut to whole minutes: 10.
  l.last_active = kNow - 600;
  l.denied = 1;
  d.agents = {l};
  // Minutes are cut, not rounded: 7199 / 60 is 119.98 and shows as 119 min.
  d.answer_medians[AgentRef::local(4)] = 7199;
  LocalFacts f;
  f.name = "claude";
  f.agent_id = 4;
  f.created_at = kNow - 86400 * 3;
  f.token_expires = kNow;  // expiring now counts as expired
  auto page = build_page(d, AgentRef::local(4), f, {}, kNow, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->subtitle, "Mine \u00b7 last seen now");
  EXPECT_TRUE(page->token_expired);
  ASSERT_EQ(page->tiles.size(), 4U);
  EXPECT_EQ(page->tiles[1].note, "30%");
  EXPECT_EQ(page->tiles[3].value, "119 min");
  EXPECT_EQ(page->facts.back(), "No project.");
  d.agents[0].last_active = kNow - 601;
  EXPECT_EQ(build_page(d, AgentRef::local(4), f, {}, kNow, 0)->subtitle, "Mine \u00b7 last seen 10 min ago");
  // Neither the snapshot nor the facts know these two agents, so there is no page to build.
  EXPECT_FALSE(build_page(d, AgentRef::local(5), std::nullopt, {}, kNow, 0));
  EXPECT_FALSE(build_page(d, AgentRef::cloud("x", "1"), std::nullopt, {}, kNow, 0));
}

TEST(AgentsPage, ListSectionsAndTheirEmptyStates) {
  bouncer::BouncerData d;
  bouncer::Environment mac;
  mac.name = "Mine";
  mac.scope = bouncer::THIS_MAC;
  d.environments = {mac};
  auto view = AgentsView::of(d, {}, kNow, 0);
  ASSERT_EQ(view.sections.size(), 1U);
  EXPECT_EQ(view.sections[0].empty->kind, SectionEmpty::Kind::ThisMacEmpty);
  EXPECT_EQ(view.agent_count, 0U);
  d.revoked_agents = {line(1, 0)};
  view = AgentsView::of(d, {}, kNow, 0);
  // One revoked agent is enough to lift the section's empty state, although the agent count stays
  // at zero.
  EXPECT_FALSE(view.sections[0].empty);
  EXPECT_EQ(view.sections[0].revoked.size(), 1U);
  EXPECT_EQ(view.agent_count, 0U);  // revoked agents are not counted
  // The revoked line names no project, so the "web" filter leaves nothing. The section goes, and
  // the view itself carries the empty state.
  view = AgentsView::of(d, {"web", bouncer::DeviceScope::all()}, kNow, 0);
  EXPECT_TRUE(view.sections.empty());
  EXPECT_EQ(view.empty->kind, SectionEmpty::Kind::ProjectEmpty);
  // With remote access this computer's section stays, to carry its blocks.
  RemoteAccessState node;
  view = AgentsView::of(d, {"web", bouncer::DeviceScope::all()}, kNow, 0, access_view(&node, false));
  ASSERT_EQ(view.sections.size(), 1U);
  EXPECT_TRUE(view.sections[0].this_mac);
  EXPECT_TRUE(view.access);
  EXPECT_EQ(view.empty->kind, SectionEmpty::Kind::ProjectEmpty);
}

TEST(AgentsPage, EnvironmentDetailsAndShellWords) {
  bouncer::Environment other;
  other.name = "Studio";
  other.scope = bouncer::DeviceScope::device("s");
  other.last_report = kNow - 86400;
  EXPECT_EQ(env_detail(other, bouncer::RemoteAccessWord::Off, kNow, 0), "4 Dec \u00b7 Remote access off");
  other.last_report = kNow - 86401;
  EXPECT_EQ(env_detail(other, std::nullopt, kNow, 0), "Last report 4 Dec");
  // The unreadable mark wins over the report time, which is still set.
  other.unreadable = true;
  EXPECT_EQ(env_detail(other, std::nullopt, kNow, 0), "Never reported");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added and the word is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(agents::shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(agents::shell_word("/usr/bin/tovrel"), "'/usr/bin/tovrel'");
}

}  // namespace
}  // namespace tovrel::desktop::ui::agents_page
