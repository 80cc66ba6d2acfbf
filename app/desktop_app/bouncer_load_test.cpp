// The bouncer snapshot loaded through the real app on a temporary HOME: a real vault with
// agents and decision rows, runs waiting in the broker's real approval queue, and the cache
// reloaded on the GUI clock.
#include <gtest/gtest.h>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using bouncer_testing::WaitingRuns;
using ui::bouncer::THIS_MAC;
namespace load = ui::bouncer_load;

class BouncerLoad : public bouncer_testing::BouncerPages {
 protected:
  // Calls load directly and so goes round the cache: each call reads the present state. By default
  // it reads one page and does not narrow to a project.
  ui::bouncer::BouncerData snapshot(std::optional<std::string> project = std::nullopt, std::uint32_t pages = 1) {
    return load::load(h.app(), h.app().waiting_runs(), project, pages);
  }
};

TEST_F(BouncerLoad, WithoutAVaultOnlyThisMacAndTheWaitingRunsShow) {
  auto* queue = h.app().approval_queue();
  ASSERT_NE(queue, nullptr);
  WaitingRuns runs(*queue);
  // add returns only once the run is in the queue, so the snapshot that follows cannot miss it.
  runs.add("claude", "Stripe", true);
  const auto d = snapshot();
  ASSERT_EQ(d.environments.size(), 1U);
  EXPECT_EQ(d.environments[0].name, "This computer");
  EXPECT_EQ(d.environments[0].scope, THIS_MAC);
  EXPECT_FALSE(d.has_agents);
  EXPECT_TRUE(d.agents.empty());
  // Without a vault there is no entry for this computer at all, rather than one filled with zeros.
  EXPECT_TRUE(d.env_stats.empty());
  ASSERT_EQ(d.events.size(), 1U);
  const auto& e = d.events[0];
  EXPECT_EQ(e.outcome.text(), "Waits for you");
  EXPECT_EQ(e.agent_name, "claude");
  EXPECT_EQ(e.items, "Stripe");
  EXPECT_TRUE(e.production);
  EXPECT_EQ(e.time, h.app().unix_now());
  EXPECT_EQ(e.origin.kind, ui::bouncer::EventOrigin::Kind::PendingRun);
}

TEST_F(BouncerLoad, AgentsFiguresMediansProductionAndEventsFromTheVault) {
  open_vault();
  const auto claude = agent("claude");
  const auto codex = agent("codex");
  const auto gone = agent("gone");
  ASSERT_TRUE(h.app().session().revoke_agent(gone));
  const auto stripe = login("Stripe");
  vault::testing::DecisionRow row;
  row.agent_id = claude;
  row.agent_name = "claude";
  row.at = now() - 60;
  row.asked = true;
  row.decided_by = "owner";
  row.wait_ms = 1400;
  row.labels = {"web"};
  // Items are stored as a JSON list of ids, such as [3] for id 3. The snapshot has to turn them
  // back into the title "Stripe".
  row.items = "[" + std::to_string(stripe) + "]";
  row.declarations = R"([{"environment":"production"}])";
  rows(row);
  // The same row object is changed and written again, so this second row keeps the time, agent,
  // item, owner's answer and production declaration of the first.
  row.wait_ms = 1600;
  row.allowed = false;
  row.labels = {"api"};
  rows(row);
  // An old row counts in the log but not in the week's figures.
  row.at = now() - 700000;
  // 700,000 seconds is more than the 604,800 in a week. Were this wait of 100 seconds counted, the
  // middle of the three would be 1,600 ms and the median 2 seconds instead of 1.
  row.wait_ms = 100000;
  row.allowed = true;
  row.labels = {};
  rows(row);
  auto* queue = h.app().approval_queue();
  ASSERT_NE(queue, nullptr);
  WaitingRuns runs(*queue);
  runs.add("gone", "Stripe", false);  // a revoked agent's name never makes its line wait

  const auto d = snapshot();
  EXPECT_TRUE(d.has_agents);
  ASSERT_EQ(d.agents.size(), 2U);
  ASSERT_EQ(d.revoked_agents.size(), 1U);
  EXPECT_FALSE(d.revoked_agents[0].waits);
  const auto* c = d.agent(ui::bouncer::AgentRef::local(claude));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->runs_week, 2U);
  EXPECT_EQ(c->asked, 2U);
  EXPECT_EQ(c->denied, 1U);
  // Both rows carry the same time, so the one written later, "api", counts as newer. The old row
  // has no label and adds no project.
  EXPECT_EQ(c->projects, (std::vector<std::string>{"api", "web"}));  // newest first
  EXPECT_EQ(c->where_name, "This computer");
  const auto* x = d.agent(ui::bouncer::AgentRef::local(codex));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->runs_week, 0U);  // no rows: still present, as zero
  EXPECT_EQ(x->runs_today, 0U);
  EXPECT_FALSE(x->last_active);
  // 1,400 and 1,600 ms: the lower middle, to the nearest second.
  EXPECT_EQ(d.answer_medians.at(ui::bouncer::AgentRef::local(claude)), 1U);
  ASSERT_EQ(d.production_uses.size(), 1U);
  EXPECT_EQ(d.production_uses[0].items, "Stripe");
  // Three rows declare production, but one was denied and one is older than a week, which leaves
  // one use.
  EXPECT_EQ(d.production_uses[0].count, 1U);
  ASSERT_EQ(d.env_stats.count(THIS_MAC), 1U);
  EXPECT_EQ(d.env_stats.at(THIS_MAC).runs, 2U);
  EXPECT_EQ(d.env_stats.at(THIS_MAC).days.size(), 7U);
  EXPECT_EQ(d.projects, (std::vector<std::string>{"api", "web"}));
  // The log, unlike the week's figures, includes the old row.
  ASSERT_EQ(d.events.size(), 4U);  // three rows and the waiting run, newest first
  EXPECT_EQ(d.events[0].origin.kind, ui::bouncer::EventOrigin::Kind::PendingRun);
  EXPECT_EQ(d.events[1].outcome.text(), "Denied by you");
  EXPECT_EQ(d.events[2].outcome.text(), "Allowed by you");
  EXPECT_EQ(d.events[3].time, static_cast<std::uint64_t>(now() - 700000));
  EXPECT_FALSE(d.more_events);

  const auto web = snapshot("web");
  EXPECT_EQ(web.last_project_run->second, "claude");
  // Of the week's two runs only the first is labelled "web", so the figures narrow with the
  // project too.
  EXPECT_EQ(web.env_stats.at(THIS_MAC).runs, 1U);
}

TEST_F(BouncerLoad, TheLogIsReadInPagesOfTwoHundred) {
  open_vault();
  const auto claude = agent("claude");
  vault::testing::DecisionRow row;
  row.agent_id = claude;
  row.agent_name = "claude";
  row.at = now() - 5;
  rows(row, 199);
  // 199 rows leave the first page one short of full.
  EXPECT_FALSE(snapshot().more_events);
  rows(row, 1);
  auto d = snapshot(std::nullopt, 0);  // 0 pages reads one
  EXPECT_EQ(d.events.size(), 200U);
  // Exactly 200 rows exist, so nothing is left to read. The flag is set because the page came back
  // full, not because a further row was found.
  EXPECT_TRUE(d.more_events);
  rows(row, 50);
  d = snapshot(std::nullopt, 2);
  EXPECT_EQ(d.events.size(), 250U);
  // Two pages have room for 400 rows and 250 came back, so the last page is not full and the log
  // has ended.
  EXPECT_FALSE(d.more_events);
}

// Follows one cache along the manual clock. The generation goes up by one with each real load,
// which makes a skipped refresh visible.
TEST_F(BouncerLoad, RefreshKeepsTheCacheForTwoSecondsAndReloadsAProjectAtOnce) {
  open_vault();
  auto& cache = h.app().ui_state().bouncer.cache;
  auto& scope = h.app().ui_state().bouncer.scope;
  const auto refresh = [&] { load::refresh(h.app(), h.app().waiting_runs()); };
  refresh();
  ASSERT_TRUE(cache.loaded);
  EXPECT_EQ(cache.generation, 1U);
  (void)agent("claude");  // moves the vault's epoch
  h.clocks().advance(1s);
  refresh();
  EXPECT_EQ(cache.generation, 1U);  // younger than two seconds
  scope.project = "web";
  // This load, one second in, also takes in the new agent. That is why the refresh three seconds
  // later finds nothing changed.
  refresh();
  EXPECT_EQ(cache.generation, 2U);  // a new project loads at once
  EXPECT_EQ(cache.project, "web");
  h.clocks().advance(3s);
  refresh();
  EXPECT_EQ(cache.generation, 2U);  // nothing changed since
  h.app().set_note("something happened");
  refresh();
  // The last load is three seconds old here, past the two-second minimum, so the change takes
  // effect at once.
  EXPECT_EQ(cache.generation, 3U);  // the status counter moved the stamp
  h.clocks().advance(9s);
  refresh();
  // Nine seconds after the last load and with nothing changed, the cache still stands. Two more
  // seconds make it eleven, past the limit of ten.
  EXPECT_EQ(cache.generation, 3U);
  h.clocks().advance(2s);
  refresh();
  EXPECT_EQ(cache.generation, 4U);  // ten seconds at the latest
  cache.dirty = true;
  refresh();
  EXPECT_EQ(cache.generation, 4U);  // dirty waits out the two seconds
  h.clocks().advance(2s);
  refresh();
  // An age of exactly two seconds is enough for the waiting dirty mark to cause a load.
  EXPECT_EQ(cache.generation, 5U);
  // A later repaint has been asked for, so the cache can be looked at again without any input from
  // the owner.
  EXPECT_TRUE(h.ctx().earliest_delay());
}

TEST(BouncerProxyRow, AuditDetailsBecomeRowsOrNothing) {
  using ui::bouncer::ProxyRow;
  auto row = ProxyRow::from_audit(R"({"at":5,"method":"GE T","host":"api.example.com","status":201})");
  ASSERT_TRUE(row);
  // The space inside the method is dropped, and the numeric status becomes text.
  EXPECT_EQ(row->method, "GET");
  EXPECT_EQ(row->status, "201");
  EXPECT_FALSE(row->refused);
  row = ProxyRow::from_audit(R"({"at":5,"method":"POST","host":"h","outcome":"refused"})");
  // Without a code the outcome itself is given as the reason, hence the doubled word. With a code,
  // as in the next case, its underscores become spaces.
  EXPECT_EQ(row->status, "Refused: refused");
  EXPECT_TRUE(row->refused);
  row = ProxyRow::from_audit(R"({"at":5,"method":"POST","host":"h","outcome":"refused","code":"host_not_allowed"})");
  EXPECT_EQ(row->status, "Refused: host not allowed");
  EXPECT_EQ(ProxyRow::from_audit(R"({"at":5,"method":"P","host":"h","outcome":"upstream_failed"})")->status,
            "Host failed");
  // A request with neither status nor outcome still gives a row, with a dash for its status.
  EXPECT_EQ(ProxyRow::from_audit(R"({"at":5,"method":"P","host":"h"})")->status, "—");
  // A missing time, a negative time, a method that is not text and input that is not JSON each
  // give no row, rather than a partly filled one.
  EXPECT_FALSE(ProxyRow::from_audit(R"({"method":"P","host":"h"})"));
  EXPECT_FALSE(ProxyRow::from_audit(R"({"at":-1,"method":"P","host":"h"})"));
  EXPECT_FALSE(ProxyRow::from_audit(R"({"at":1,"method":7,"host":"h"})"));
  EXPECT_FALSE(ProxyRow::from_audit("not json"));
}

TEST(BouncerProxyRow, ARunShowsItsOwnProxyRequestsOldestFirst) {
  using node::backend::AuditRow;
  // Entries 1, 5 and 7 should remain for run 7. The others belong to another run, are not proxy
  // requests, have unreadable details or name no run.
  const std::vector<AuditRow> audit = {
      {1, 9, "node", "proxy_request", 7, R"({"at":9,"method":"POST","host":"late.example","status":200})"},
      {2, 3, "node", "proxy_request", 8, R"({"at":3,"method":"GET","host":"other-run.example"})"},
      {3, 4, "node", "run_started", 7, R"({"at":4,"method":"GET","host":"not-a-request.example"})"},
      {4, 5, "node", "proxy_request", 7, "not json"},
      {5, 2, "node", "proxy_request", 7, R"({"at":2,"method":"GET","host":"early.example","status":204})"},
      {6, 2, "node", "proxy_request", std::nullopt, R"({"at":1,"method":"GET","host":"no-run.example"})"},
      {7, 9, "node", "proxy_request", 7, R"({"at":9,"method":"PUT","host":"late-too.example","status":201})"},
  };
  std::vector<std::string> hosts;
  for (const auto& row : load::proxy_rows(audit, 7)) hosts.push_back(row.host);
  // Times 2, 9 and 9 come out in rising order, and the two equal ones keep their order from the
  // list.
  EXPECT_EQ(hosts, (std::vector<std::string>{"early.example", "late.example", "late-too.example"}));
  EXPECT_TRUE(load::proxy_rows(audit, 99).empty());
}

TEST(BouncerProxyRow, WithoutARunningNodeARunHasNoProxyRequests) {
  tovrel::testing::DesktopHarness h;
  // A missing node gives an empty list, so a caller needs no separate case for it.
  EXPECT_TRUE(load::proxied_requests(h.app(), 7).empty());
}

}  // namespace
}  // namespace tovrel::desktop
