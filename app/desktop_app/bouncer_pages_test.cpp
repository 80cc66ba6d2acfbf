// The Logs and Overview places drawn by the real window on a temporary HOME, their rows and
// buttons pressed through the accessibility list.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/overview/overview.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using bouncer_testing::WaitingRuns;
using ui::kit::AccessNode;
using ui::kit::Role;

class BouncerPagesTest : public bouncer_testing::BouncerPages {
 protected:
  // The selectable rows whose label contains `part`.
  std::vector<AccessNode> rows_with(std::string_view part) {
    std::vector<AccessNode> out;
    for (const auto& n : ui::kit::access_list()) {
      if (n.role == Role::SelectableItem && n.label.find(part) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  void show(Place place) {
    h.app().place() = place;
    h.ui_frames(2);
  }
  vault::testing::DecisionRow run(std::int64_t agent, std::string name, std::int64_t age) {
    vault::testing::DecisionRow r;
    r.agent_id = agent;
    r.agent_name = std::move(name);
    r.at = now() - age;
    return r;
  }
};

TEST_F(BouncerPagesTest, LogRowsOpenAndCloseTheirDetailAndProxiedRequests) {
  open_vault();
  const auto cloud = agent("remote");
  const auto local = agent("claude");
  const auto decision = row(run(cloud, "remote", 30));
  cloud_run(41, decision, cloud);
  (void)row(run(local, "claude", 20));
  show(Logs{});
  auto remote_rows = rows_with("remote");
  ASSERT_EQ(remote_rows.size(), 1U);
  // A cloud run with a run id opens the proxied requests; no node runs, so there are none.
  ui::kit::press(remote_rows[0].id);
  h.ui_frames(2);
  auto& logs = h.app().ui_state().logs;
  ASSERT_TRUE(logs.selected);
  ASSERT_TRUE(logs.proxies);
  EXPECT_TRUE(h.find("No proxied requests"));
  // Clicking the open row closes its detail and keeps it selected.
  ui::kit::press(rows_with("remote")[0].id);
  h.ui_frames(2);
  EXPECT_TRUE(logs.selected);
  EXPECT_FALSE(logs.proxies);
  EXPECT_FALSE(h.find("No proxied requests"));
  // A run without a run id and without a reported command opens nothing, but is selected.
  ui::kit::press(rows_with("claude")[0].id);
  h.ui_frames(2);
  EXPECT_EQ(rows_with("claude")[0].selected, true);
  EXPECT_EQ(rows_with("remote")[0].selected, false);
  EXPECT_FALSE(h.find("No proxied requests"));
  EXPECT_TRUE(logs.proxies && logs.proxies->empty());
}

// An opened row shows what ran, every hidden character of it as a visible escape, and a
// refusal of the request's own checks says so, with the limit it met.
TEST_F(BouncerPagesTest, AnOpenedLogRowShowsTheCommandThatRanAndWhoRefused) {
  open_vault();
  const auto local = agent("claude");
  auto ran = run(local, "claude", 30);
  ran.command = R"(["sh","-c","x\rls -la \u202eexe.sh\u200b"])";
  (void)row(ran);
  auto refused = run(local, "refused-agent", 20);
  refused.allowed = false;
  refused.decided_by = "rule";
  refused.note = "A command argument is longer than 4096 bytes, Tovrel's limit for one argument. Nothing ran.";
  (void)row(refused);
  show(Logs{});
  ASSERT_EQ(rows_with("claude").size(), 1U);
  ui::kit::press(rows_with("claude")[0].id);
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Command"));
  EXPECT_TRUE(h.find("sh -c 'x\\rls -la \\u{202e}exe.sh\\u{200b}'")) << "the command that ran is not shown as it ran";

  ASSERT_EQ(rows_with("refused-agent").size(), 1U);
  EXPECT_NE(rows_with("refused-agent")[0].label.find("Refused by Tovrel's checks"), std::string::npos)
      << rows_with("refused-agent")[0].label;
  ui::kit::press(rows_with("refused-agent")[0].id);
  h.ui_frames(2);
  EXPECT_TRUE(h.find(refused.note));
}

TEST_F(BouncerPagesTest, LogFiltersNarrowAndClearFiltersResetsThemWithTheScope) {
  open_vault();
  const auto claude = agent("claude");
  const auto codex = agent("codex");
  auto r = run(claude, "claude", 20);
  r.labels = {"web"};
  (void)row(r);
  r = run(codex, "codex", 10);
  r.allowed = false;
  (void)row(r);
  show(Logs{});
  EXPECT_EQ(rows_with(", Run, ").size(), 2U);
  auto& logs = h.app().ui_state().logs;
  logs.filter.kind = ui::bouncer::LogKindFilter::Refused;
  h.ui_frames(1);
  EXPECT_EQ(rows_with(", Run, ").size(), 1U);
  EXPECT_EQ(rows_with("codex").size(), 1U);
  // With a project nothing of it is denied: "No matches", and Clear Filters resets everything.
  h.app().ui_state().bouncer.scope.project = "web";
  logs.filter.query = "  zzz ";
  h.ui_frames(3);
  EXPECT_TRUE(rows_with(", Run, ").empty());
  ASSERT_TRUE(h.press("Clear Filters"));  // the "No matches" block's button
  h.ui_frames(3);
  EXPECT_FALSE(h.app().ui_state().bouncer.scope.project);
  EXPECT_TRUE(h.app().ui_state().bouncer.scope.device.is_all());
  EXPECT_EQ(logs.filter.kind, ui::bouncer::LogKindFilter::All);
  EXPECT_TRUE(logs.filter.query.empty());
  EXPECT_EQ(rows_with(", Run, ").size(), 2U);
  // show_agent narrows to one agent and drops the selection.
  logs.selected = 7;
  ui::logs::show_agent(h.app(), std::string("claude"));
  EXPECT_FALSE(logs.selected);
  h.ui_frames(2);
  EXPECT_EQ(rows_with(", Run, ").size(), 1U);
}

TEST_F(BouncerPagesTest, AnEmptyLogSaysSoAndSpacesAreNoFilter) {
  open_vault();
  h.app().ui_state().logs.filter.query = "   ";
  show(Logs{});
  // "No activity yet" has no button; "No matches" would offer Clear Filters.
  const auto& ui = h.app().ui_state();
  EXPECT_EQ(ui::logs::build_view(ui.bouncer.cache.data, ui.bouncer.scope, ui.logs.filter, now(), 0).fill,
            ui::logs::Fill::Empty);
  EXPECT_FALSE(h.find("Clear Filters"));
}

TEST_F(BouncerPagesTest, LoadMoreReadsOneMorePageOfTheLog) {
  open_vault();
  const auto claude = agent("claude");
  h.app().session().with_vault([&](vault::Vault& v) {
    auto conn = v.connection();
    ASSERT_TRUE((*conn)->exec("BEGIN"));
    for (int i = 0; i < 230; ++i) vault::testing::add_decision(**conn, run(claude, "claude", 100 + i));
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  });
  show(Logs{});
  EXPECT_EQ(h.app().ui_state().bouncer.cache.data.events.size(), 200U);
  ASSERT_TRUE(h.press("Load More"));
  h.ui_frames(3);
  EXPECT_EQ(h.app().ui_state().bouncer.cache.pages, 2U);
  EXPECT_EQ(h.app().ui_state().bouncer.cache.data.events.size(), 230U);
  EXPECT_FALSE(h.find("Load More"));
}

TEST(LogsView, DaysGroupTheRowsAndOnlyAnotherMacHidesLoadMore) {
  ui::bouncer::BouncerData d;
  const std::uint64_t now = 1796472000;  // noon
  for (std::uint64_t age : {10ULL, 20ULL, 86400ULL + 5, 3 * 86400ULL}) {
    ui::bouncer::LogEvent e;
    e.time = now - age;
    e.scope = ui::bouncer::THIS_MAC;
    e.origin.number = age;
    d.events.push_back(e);
  }
  d.more_events = true;
  const auto view = ui::logs::build_view(d, {}, {}, now, 0);
  ASSERT_EQ(view.day_groups.size(), 3U);
  EXPECT_EQ(view.day_groups[0].first, "Today");
  EXPECT_EQ(view.day_groups[0].second.size(), 2U);
  EXPECT_EQ(view.day_groups[1].first, "Yesterday");
  EXPECT_EQ(view.day_groups[2].first, "2 Dec");
  EXPECT_TRUE(view.can_load_more);
  EXPECT_EQ(view.fill, ui::logs::Fill::Rows);
  const auto other = ui::logs::build_view(d, {std::nullopt, ui::bouncer::DeviceScope::device("x")}, {}, now, 0);
  EXPECT_FALSE(other.can_load_more);
  EXPECT_EQ(other.fill, ui::logs::Fill::FilteredEmpty);
  EXPECT_EQ(ui::logs::titles(true).size(), 6U);
  EXPECT_EQ(ui::logs::titles(false).size(), 5U);
}

TEST_F(BouncerPagesTest, OverviewWithoutAgentsOffersToConnectOne) {
  open_vault();
  show(Overview{});
  EXPECT_TRUE(h.find("Connect an Agent…"));  // the "No runs yet" block
  ASSERT_TRUE(h.press("Turn On Remote Access"));
  h.ui_frames(2);
  // No remote-access node runs here: the agents page is where it starts.
  EXPECT_TRUE(std::holds_alternative<Agents>(h.app().place()));
}

TEST_F(BouncerPagesTest, OverviewShowsTheWeekAndPutsWaitingDecisionsFirst) {
  open_vault();
  const auto claude = agent("claude");
  for (int i = 0; i < 10; ++i) {
    auto r = run(claude, "claude", 100 + i);
    r.asked = i < 3;
    r.decided_by = i < 3 ? "owner" : "model";
    (void)row(r);
  }
  auto* queue = h.app().approval_queue();
  ASSERT_NE(queue, nullptr);
  WaitingRuns waiting(*queue);
  waiting.add("claude", "Stripe", false);
  show(Overview{});
  const auto& list = ui::kit::access_list();
  const auto at = [&](std::string_view label) {
    return std::find_if(list.begin(), list.end(), [&](const AccessNode& n) { return n.label == label; });
  };
  const auto waits = at("1 decision waits for you, Answer in Decisions");
  const auto asks = at("claude asks often, This computer \u00b7 30% of runs");
  ASSERT_NE(waits, list.end());
  ASSERT_NE(asks, list.end());
  EXPECT_LT(waits, asks);
  // The agent's row opens its page on the agents place.
  const auto agent_rows = rows_with("claude, ");
  ASSERT_FALSE(agent_rows.empty());
  ui::kit::press(agent_rows.back().id);
  h.ui_frames(2);
  EXPECT_TRUE(std::holds_alternative<Agents>(h.app().place()));
  EXPECT_EQ(h.app().ui_state().agents.page.selected, ui::bouncer::AgentRef::local(claude));
}

TEST(OverviewView, FiguresBarsAndEnvironmentRows) {
  ui::bouncer::BouncerData d;
  ui::bouncer::Environment mac;
  mac.name = "Mine";
  mac.scope = ui::bouncer::THIS_MAC;
  d.environments = {mac};
  ui::bouncer::EnvStats s;
  s.runs = 4;
  s.days.assign(7, {});
  s.days[0] = {2, 3};  // more asked than runs: no negative bar
  d.env_stats[ui::bouncer::THIS_MAC] = s;
  const std::uint64_t now = 1796472000;  // a Saturday
  const auto v = ui::overview::OverviewView::of(d, {}, now, 0);
  ASSERT_EQ(v.day_bars.size(), 7U);
  EXPECT_EQ(v.day_bars[6].label, "Today");
  EXPECT_EQ(v.day_bars[6].allowed, 0U);
  EXPECT_EQ(v.day_bars[6].asked, 3U);
  EXPECT_EQ(v.day_bars[5].label, "Fri");
  EXPECT_EQ(v.day_bars[0].label, "Sun");
  ASSERT_EQ(v.environment_rows.size(), 1U);
  EXPECT_EQ(v.environment_rows[0].detail, "4 runs");
  EXPECT_FALSE(v.several_macs);
  EXPECT_EQ(ui::overview::percent(1, 8), "13%");  // 12.5 rounds away from zero
}

}  // namespace
}  // namespace tovrel::desktop
