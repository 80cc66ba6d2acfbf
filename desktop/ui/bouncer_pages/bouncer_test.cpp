/*
 * Checks the bouncer snapshot's pure logic: how scopes, environments, agents and events are
 * ordered and filtered, how totals and attention items come out of per-environment statistics, how
 * decisions and operations become outcomes and kinds, and how the cache is stored and cleared. The
 * small builders below make values with fixed defaults, and each test puts them straight into a
 * `BouncerData`, then calls one query on it. No vault, node or window takes part, and the time is
 * passed in, so results do not depend on the clock. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/bouncer_pages/bouncer.hpp"

namespace tovrel::desktop::ui::bouncer {
namespace {

// The fixed current time for the queries that take one. Tests write times as offsets from it, so
// an age can be read directly from the expression.
constexpr std::uint64_t kNow = 1796472000;

// Leaves `last_report` unset; a test that needs a reporting age sets it afterwards.
Environment env(DeviceScope scope, std::string name, bool unreadable = false) {
  Environment e;
  e.scope = std::move(scope);
  e.name = std::move(name);
  e.unreadable = unreadable;
  return e;
}

// Derives `asked` as half of `runs` by integer division and gives all seven days the same pair.
// The days therefore do not add up to `runs`: `stats(10, ...)` has 10 runs in total and 10 on each
// day, which lets a test check a day's sum with the same numbers as the total.
EnvStats stats(std::uint64_t runs, std::optional<std::uint64_t> median, std::uint64_t answered) {
  EnvStats s;
  s.runs = runs;
  s.asked = runs / 2;
  s.median_answer = median;
  s.answered = answered;
  s.days.assign(7, DayPair{runs, runs / 2});
  return s;
}

// An empty `runs` means that the agent has no week figures, which the queries treat differently
// from zero runs. `agent_ref` keeps its default, so tests of lookup by reference must set it.
AgentLine line(std::string name, std::optional<std::uint64_t> runs, std::uint64_t asked = 0,
               DeviceScope scope = THIS_MAC) {
  AgentLine l;
  l.name = std::move(name);
  l.runs_week = runs;
  l.asked = asked;
  l.scope = std::move(scope);
  l.where_name = "This computer";
  return l;
}

// The origin number is taken from `time`, so two events made with different times also have
// different origins. The event belongs to this computer until a test changes its scope.
LogEvent event(std::string agent, std::uint64_t time, LogKind kind = LogKind::Run, std::string project = "") {
  LogEvent e;
  e.agent_name = std::move(agent);
  e.time = time;
  e.kind = kind;
  e.project = std::move(project);
  e.scope = THIS_MAC;
  e.device_name = "This computer";
  e.origin.number = time;
  return e;
}

// The kind decides before the id: a device with an empty id still sorts after this computer, and
// local agent 900 before a cloud agent with empty ids. Within a kind ids compare by bytes, so "B"
// (66) precedes "a" (97). Cloud references compare their first part, then their second, which is
// why ("a", "z") comes before ("b", "a").
TEST(BouncerData, ScopesAndRefsOrderAsTheirKindsThenTheirIds) {
  EXPECT_LT(DeviceScope::all(), THIS_MAC);
  EXPECT_LT(THIS_MAC, DeviceScope::device(""));
  EXPECT_LT(DeviceScope::device("B"), DeviceScope::device("a"));
  EXPECT_NE(DeviceScope::device("a"), DeviceScope::device("b"));
  EXPECT_LT(AgentRef::local(900), AgentRef::cloud("", ""));
  EXPECT_LT(AgentRef::cloud("a", "z"), AgentRef::cloud("b", "a"));
  EXPECT_LT(AgentRef::cloud("a", "1"), AgentRef::cloud("a", "2"));
}

// This computer leads although "Zed's Mac" would come late by name. "alpha" and "ALPHA" tie
// without case, and the expected order keeps them as they were given.
TEST(BouncerData, EnvironmentsSortThisMacFirstThenReadableThenNameWithoutCase) {
  std::vector<Environment> list = {env(DeviceScope::device("1"), "zeta", true), env(DeviceScope::device("2"), "Beta"),
                                   env(DeviceScope::device("3"), "alpha"), env(THIS_MAC, "Zed's Mac"),
                                   env(DeviceScope::device("4"), "ALPHA")};
  sort_environments(list);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed's Mac", "alpha", "ALPHA", "Beta", "zeta"}));
}

TEST(BouncerData, TotalsOfAnEmptySnapshotAreAbsentAndComplete) {
  const Totals t = BouncerData{}.totals(DeviceScope::all());
  EXPECT_FALSE(t.runs);
  EXPECT_FALSE(t.median_answer);
  EXPECT_EQ(t.asked + t.denied + t.auto_allowed, 0U);
  EXPECT_FALSE(t.incomplete);
}

// The three environments cover full statistics, statistics from another computer, and none.
// Missing statistics must not block the sums; they set `incomplete` so that a reader of the totals
// can tell that they are partial.
TEST(BouncerData, TotalsSumInScopeAndTakeTheWeightedMedian) {
  BouncerData d;
  d.environments = {env(THIS_MAC, "Mine"), env(DeviceScope::device("a"), "Other"), env(DeviceScope::device("b"), "Gone")};
  d.env_stats[THIS_MAC] = stats(10, 30, 1);
  d.env_stats[DeviceScope::device("a")] = stats(4, 300, 3);
  // "b" has no statistics at all.
  Totals t = d.totals(DeviceScope::all());
  EXPECT_EQ(t.runs, 14U);
  // Half of 10 plus half of 4: 5 + 2.
  EXPECT_EQ(t.asked, 7U);
  EXPECT_EQ(t.days[6].runs, 14U);
  EXPECT_EQ(t.median_answer, 300U);  // weights 1 and 3: the running sum reaches half at 300
  EXPECT_TRUE(t.incomplete);
  t = d.totals(THIS_MAC);
  EXPECT_EQ(t.runs, 10U);
  EXPECT_EQ(t.median_answer, 30U);
  EXPECT_FALSE(t.incomplete);
  // A median with no counted answers still weighs 1; an empty day list is incomplete.
  d.env_stats[DeviceScope::device("a")] = stats(4, 300, 0);
  d.env_stats[DeviceScope::device("b")] = EnvStats{};
  t = d.totals(DeviceScope::all());
  // The weights are now 1 and 1. Sorted by median, the running sum is 1 at 30, which is already
  // half of 2, so the lower median wins.
  EXPECT_EQ(t.median_answer, 30U);
  // The default `EnvStats` for "b" adds nothing to the 10 + 4 runs, though it still leaves the
  // result incomplete.
  EXPECT_EQ(t.runs, 14U);
  EXPECT_TRUE(t.incomplete);
}

// Waiting outranks run count, so "dee" with 1 run precedes "cy" with 9. "Zed" and "bob" tie at 3
// and fall back to bytes, where "Z" (90) is less than "b" (98). "amy" has no run figure and goes
// last.
TEST(BouncerData, AgentsInScopeSortWaitingThenRunsThenNameBytes) {
  BouncerData d;
  d.agents = {line("bob", 3), line("Zed", 3), line("amy", std::nullopt), line("cy", 9), line("dee", 1)};
  d.agents[4].waits = true;
  d.agents[0].projects = {"web"};
  d.agents.push_back(line("far", 50, 0, DeviceScope::device("x")));
  d.revoked_agents = {line("old", 99)};
  std::vector<std::string> names;
  for (const AgentLine* l : d.agents_in({std::nullopt, THIS_MAC})) names.push_back(l->name);
  EXPECT_EQ(names, (std::vector<std::string>{"dee", "cy", "Zed", "bob", "amy"}));
  names.clear();
  for (const AgentLine* l : d.agents_in({"web", DeviceScope::all()})) names.push_back(l->name);
  EXPECT_EQ(names, (std::vector<std::string>{"bob"}));
  // The five agents of this computer plus "far". The revoked "old" stays out of the list even with
  // 99 runs.
  EXPECT_EQ(d.agents_in({std::nullopt, DeviceScope::all()}).size(), 6U);
}

// The revoked list is searched as well, so events of a revoked agent can still be tied to its
// line. An unknown reference gives a null pointer, which callers must check before use.
TEST(BouncerData, AgentLookupFindsRevokedLinesToo) {
  BouncerData d;
  d.agents = {line("a", 1), line("b", 1)};
  d.agents[1].agent_ref = AgentRef::local(2);
  d.revoked_agents = {line("c", 1)};
  d.revoked_agents[0].agent_ref = AgentRef::local(3);
  EXPECT_EQ(d.agent(AgentRef::local(2))->name, "b");
  EXPECT_EQ(d.agent(AgentRef::local(3))->name, "c");
  EXPECT_EQ(d.agent(AgentRef::cloud("x", "2")), nullptr);
}

TEST(BouncerData, AttentionListsStaleReportsProductionAndAgentsThatAskOften) {
  BouncerData d;
  d.environments = {env(THIS_MAC, "Mine"), env(DeviceScope::device("a"), "Studio"), env(DeviceScope::device("b"), "Late")};
  // One second more than a day (86400 seconds) old, so this computer counts as not reporting.
  d.environments[1].last_report = kNow - 86401;
  // Times are unsigned: a plain `now - last_report` would wrap to a huge age here, so a report
  // ahead of the clock needs its own handling.
  d.environments[2].last_report = kNow + 100;  // a report from the future is never stale
  d.production_uses = {{"Stripe", "claude", "Mine", THIS_MAC, 2}};
  // "asks" has 3 asks in 10 runs and is listed, while "fine" asked on all of its 9 runs and is
  // not: a high share alone is not enough when there are few runs. "cloud" has the highest share
  // with plenty of runs but is left out once marked as a cloud agent.
  d.agents = {line("asks", 10, 3), line("fine", 9, 9), line("cloud", 40, 40), line("half", 11, 6)};
  d.agents[2].is_cloud = true;
  const auto items = d.attention({std::nullopt, DeviceScope::all()}, kNow);
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(items[0].title(), "Studio not reporting");
  EXPECT_EQ(items[1].title(), "Stripe used 2 times");
  // "half" was added last but comes ahead of "asks", with 55% against 30%.
  EXPECT_EQ(items[2].name, "half");
  EXPECT_EQ(items[2].share, "55%");  // 6 of 11, rounded
  EXPECT_EQ(items[3].name, "asks");
  EXPECT_EQ(items[3].share, "30%");
  // Scope applies to each kind of item: the stale computer, the production use and the agents all
  // belong elsewhere, and "Late" itself is not stale.
  EXPECT_EQ(d.attention({std::nullopt, DeviceScope::device("b")}, kNow).size(), 0U);
}

TEST(BouncerData, RunsOfALineKeepTheWindowOnlyWithWeekFigures) {
  BouncerData d;
  // 700000 seconds is more than seven days (604800), so the second event lies outside the week.
  // The others fail on a different point each: another agent's name, a connection instead of a
  // run, and, for the newest one, the scope set below.
  d.events = {event("claude", kNow - 10), event("claude", kNow - 700000), event("codex", kNow - 5),
              event("claude", kNow - 20, LogKind::Connect), event("claude", kNow - 1)};
  d.events[4].scope = DeviceScope::device("x");
  AgentLine l = line("claude", 2);
  auto runs = d.runs_of(l, 10, kNow);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]->time, kNow - 10);
  // Without week figures there is no count that the list has to agree with, so the older run
  // appears too. Name, kind and scope still filter, which gives two runs and not five.
  l.runs_week.reset();
  runs = d.runs_of(l, 10, kNow);
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(d.runs_of(l, 1, kNow).size(), 1U);
}

// The input times are 5, 9 and 7, so the expected lists also prove that results come newest first
// and not in input order.
TEST(BouncerData, FilterEventsByScopeProjectKindAgentAndQuery) {
  std::vector<LogEvent> events = {event("claude", 5, LogKind::Run, "web"), event("codex", 9, LogKind::Run, "api"),
                                  event("remote (new)", 7, LogKind::Connect)};
  events[1].outcome = LogOutcome{LogOutcome::Kind::NoAnswer, {}};
  auto names = [](const std::vector<const LogEvent*>& list) {
    std::vector<std::string> out;
    for (const LogEvent* e : list) out.push_back(*e->agent_name);
    return out;
  };
  const ActivityScope all{std::nullopt, DeviceScope::all()};
  EXPECT_EQ(names(filter_events(events, all, {})), (std::vector<std::string>{"codex", "remote (new)", "claude"}));
  // A connection carries no project and shows under every project.
  EXPECT_EQ(names(filter_events(events, {"web", DeviceScope::all()}, {})),
            (std::vector<std::string>{"remote (new)", "claude"}));
  EXPECT_EQ(names(filter_events(events, all, {"", std::nullopt, LogKindFilter::Connections})),
            (std::vector<std::string>{"remote (new)"}));
  // A request that nobody answered counts as refused, just like an explicit denial would.
  EXPECT_EQ(names(filter_events(events, all, {"", std::nullopt, LogKindFilter::Refused})),
            (std::vector<std::string>{"codex"}));
  EXPECT_EQ(names(filter_events(events, all, {"", "claude", LogKindFilter::Runs})), (std::vector<std::string>{"claude"}));
  // The query is trimmed and matched without case.
  EXPECT_EQ(names(filter_events(events, all, {"  CLAUDE ", std::nullopt, LogKindFilter::All})),
            (std::vector<std::string>{"claude"}));
  // The query also searches the outcome's wording; no agent name here contains "no answer".
  EXPECT_EQ(names(filter_events(events, all, {"no answer", std::nullopt, LogKindFilter::All})),
            (std::vector<std::string>{"codex"}));
  // Showing under each project does not exempt a connection from the device scope.
  EXPECT_TRUE(filter_events(events, {std::nullopt, DeviceScope::device("x")}, {}).empty());
}

TEST(BouncerData, LogAgentsAreSortedAndDistinct) {
  BouncerData d;
  d.events = {event("b", 1), event("a", 2), event("b", 3)};
  d.events.push_back(event("", 4));
  // An event without an agent name adds no entry, not an empty one.
  d.events.back().agent_name.reset();
  EXPECT_EQ(d.log_agents(DeviceScope::all()), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(d.log_agents(DeviceScope::device("x")).empty());
}

// Walks one snapshot through its states in order, each step building on the last. Absent
// statistics give no empty state, since nothing is known yet; zero runs give one only when there
// are no agents or when a project is selected.
TEST(BouncerData, OverviewEmptyCases) {
  BouncerData d;
  EXPECT_EQ(d.overview_empty({}), std::nullopt);  // no statistics at all
  d.environments = {env(THIS_MAC, "Mine")};
  d.env_stats[THIS_MAC] = stats(0, std::nullopt, 0);
  EXPECT_EQ(d.overview_empty({})->kind, OverviewEmpty::Kind::NoAgents);
  d.has_agents = true;
  EXPECT_EQ(d.overview_empty({}), std::nullopt);
  d.last_project_run = std::pair<std::uint64_t, std::string>(kNow, "claude");
  const auto quiet = d.overview_empty({"web", DeviceScope::all()});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->kind, OverviewEmpty::Kind::ProjectQuiet);
  EXPECT_EQ(quiet->project, "web");
  EXPECT_EQ(quiet->last_run->second, "claude");
  // Three runs are enough to end the quiet state, even with the project still selected.
  d.env_stats[THIS_MAC] = stats(3, std::nullopt, 0);
  EXPECT_EQ(d.overview_empty({"web", DeviceScope::all()}), std::nullopt);
}

TEST(BouncerData, OutcomesOfDecisionsAndKindsOfOperations) {
  using K = LogOutcome::Kind;
  EXPECT_EQ(LogOutcome::of_decision(false, "timed_out", std::nullopt).kind, K::NoAnswer);
  // The missing answer takes precedence over the `true` decision and the named device.
  EXPECT_EQ(LogOutcome::of_decision(true, "no_answer", "Phone").kind, K::NoAnswer);
  EXPECT_EQ(LogOutcome::of_decision(true, "model", std::nullopt).kind, K::AllowedByBouncer);
  // A blank device name counts as no name, so the wording falls back to "you" instead of ending in
  // an empty place.
  EXPECT_EQ(LogOutcome::of_decision(true, "owner", "  ").kind, K::AllowedByYou);
  EXPECT_EQ(LogOutcome::of_decision(true, "owner", "Phone").text(), "Allowed on Phone");
  EXPECT_EQ(LogOutcome::of_decision(false, "owner", "  Ann's iPhone ").text(), "Denied on Ann's iPhone");
  EXPECT_EQ(LogOutcome::of_decision(false, "owner", std::nullopt).text(), "Denied by you");
  // The device is named only for an owner's decision; with "answer" the given "Phone" is ignored.
  EXPECT_EQ(LogOutcome::of_decision(false, "answer", "Phone").text(), "Denied by bouncer");
  // The request's own checks (a size limit, access) refused it before any gate looked.
  EXPECT_EQ(LogOutcome::of_decision(false, "rule", std::nullopt).text(), "Refused by Tovrel's checks");
  EXPECT_TRUE(LogOutcome::of_decision(false, "rule", std::nullopt).refused());
  EXPECT_EQ(log_kind_of_operation("  remote access on \n"), LogKind::RemoteAccessOn);
  // Surrounding white space is trimmed, but case must match exactly, and unknown text gives no
  // kind.
  EXPECT_EQ(log_kind_of_operation("Remote access on"), std::nullopt);
  EXPECT_EQ(log_kind_of_operation("remote agent connected"), LogKind::Connect);
  EXPECT_EQ(log_kind_of_operation("agent disconnected"), LogKind::Disconnect);
  EXPECT_EQ(log_kind_of_operation("remote access off"), LogKind::RemoteAccessOff);
  EXPECT_EQ(label(LogKind::RemoteAccessOff), "Remote access off");
}

// The key has to stay the same when an event's text or time changes, so that a row can be
// recognised after a reload. The scope is part of it because two computers can use the same origin
// number.
TEST(BouncerData, EventKeysFollowOriginAndScopeOnly) {
  LogEvent a = event("x", 1);
  LogEvent b = event("y", 99);
  b.origin = a.origin;
  EXPECT_EQ(a.key(), b.key());
  b.scope = DeviceScope::device("m");
  EXPECT_NE(a.key(), b.key());
  // Copies `a` back first, so that the origin's kind is the one difference left.
  b = a;
  b.origin.kind = EventOrigin::Kind::Activity;
  EXPECT_NE(a.key(), b.key());
  // Lengths go into the stamp, so moving a byte between two texts changes it.
  EXPECT_NE(stamp(std::string("ab"), std::string("c")), stamp(std::string("a"), std::string("bc")));
  // An absent value and a present zero must not stamp alike, or a change between them would go
  // unnoticed.
  EXPECT_NE(stamp(std::optional<std::uint64_t>()), stamp(std::optional<std::uint64_t>(0)));
}

// Storing replaces the data, clears `dirty` and raises the generation from 0 to 1, but keeps the
// page count, so a reload does not shrink a log that was already extended. Clearing puts the page
// count back to 0, which a vault read treats as one page.
TEST(BouncerData, CacheStoreKeepsPagesAndClearResetsEverything) {
  BouncerCache cache;
  cache.pages = 3;
  BouncerData d;
  d.has_agents = true;
  cache.dirty = true;
  cache.store(7, std::string("web"), d, 12.5);
  EXPECT_TRUE(cache.loaded);
  EXPECT_EQ(cache.loaded_at, 12.5);
  EXPECT_EQ(cache.project, "web");
  EXPECT_EQ(cache.stamp, 7U);
  EXPECT_EQ(cache.pages, 3U);
  EXPECT_EQ(cache.generation, 1U);
  EXPECT_FALSE(cache.dirty);
  EXPECT_TRUE(cache.data.has_agents);
  cache.clear();
  EXPECT_FALSE(cache.loaded);
  EXPECT_FALSE(cache.project);
  EXPECT_EQ(cache.pages + cache.generation + cache.stamp, 0U);
  EXPECT_FALSE(cache.data.has_agents);
}

}  // namespace
}  // namespace tovrel::desktop::ui::bouncer
