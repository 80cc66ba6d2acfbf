/*
 * Drives a team's Core against two in-memory stores, one as the team's own and one as the
 * directory's, and judges it by what it returns and by the audit rows left in them. Times are
 * passed in as plain seconds, so minute windows and the hourly warning are tested without waiting;
 * only the closing test uses a real thread and clock. Hosted and operator teams are set side by
 * side because the kind decides where a row lands and whether the request window and file cap
 * apply.
 */
#include "relay/hub/core.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tovrel_relay::server {
namespace {

using tovrel::json::Json;

store::StoreHandle memory_store() {
  auto conn = tovrel::sql::Connection::open_memory();
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, "
                         "action TEXT NOT NULL, run_id INTEGER, detail TEXT NOT NULL)"));
  return std::make_shared<store::Store>(std::move(*conn));
}

// Renders a row as its action, a space and its detail, in insertion order, so one string
// comparison checks content and order together.
std::vector<std::string> audit_of(store::Store& store) {
  auto rows = store.with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::vector<std::string>> {
    auto stmt = conn.prepare("SELECT action || ' ' || detail FROM audit ORDER BY id");
    std::vector<std::string> out;
    while (stmt && *stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  });
  return rows ? *rows : std::vector<std::string>{};
}

class TeamCore : public ::testing::Test {
 protected:
  // Cores made in one test get audit logs of their own but share the fixture's two stores, so
  // their rows add up there. `stop` stays null, which `Core::stopping` reads as not stopping.
  CoreHandle make(TeamKind kind, TeamLimits limits = {}) {
    CoreParts parts;
    parts.id = *ids::TeamId::parse("t_abcdefgh23");
    parts.config = std::make_shared<const config::RelayConfig>();
    parts.store = team_store;
    parts.audit = audit::Audit::create();
    parts.directory_store = directory_store;
    parts.directory_audit = audit::Audit::create();
    parts.limits = limits;
    parts.kind = kind;
    return std::make_shared<Core>(std::move(parts));
  }
  // GoogleTest builds a new fixture object per test, so no rows carry over from one test to the
  // next.
  store::StoreHandle team_store = memory_store();
  store::StoreHandle directory_store = memory_store();
};

TEST_F(TeamCore, AHostedTeamTakesThreeHundredRequestsAMinutePerMember) {
  TeamLimits one;
  one.members = 0;  // counts as one
  const auto hosted = make(TeamKind::connect, one);
  // 300000 is a multiple of 60, so the window starts exactly here and the offsets below are
  // seconds into it.
  const std::uint64_t minute = 60 * 5000;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(hosted->take_request(minute + 5)) << i;
  for (int i = 0; i < 20; ++i) {
    const auto refused = hosted->take_request(minute + 15);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.code, "rate_limited");
    // Refused 15 seconds into the minute, so the wait is 60 - 15 = 45.
    EXPECT_EQ(refused.error().retry_after, 45u);
  }
  // Twenty refusals leave one row, and it is in the team's own store although the team is hosted.
  EXPECT_EQ(audit_of(*team_store), std::vector<std::string>{R"(limit_reached {"limit":"requests_per_minute"})"});
  // A refused request moves the last request time too.
  EXPECT_EQ(hosted->last_request().load(), minute + 15);
  EXPECT_TRUE(hosted->take_request(minute + 60));

  TeamLimits none;
  none.members = 0;
  const auto own = make(TeamKind::operator_, none);
  // 400 is past the 300 a single member would get, so this shows that an operator team has no
  // window.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(own->take_request(minute));
}

TEST_F(TeamCore, HostedRefusalsGoToTheDirectory) {
  const auto hosted = make(TeamKind::connect);
  hosted->outside_refusal(10, "token", "token_refused", Json{{"why", "unknown"}});
  hosted->outside_refusal(11, "edge", "edge_refused", Json::object());
  hosted->outside_refusal(12, "edge", "edge_refused", Json("no object"));  // throttled with its key
  EXPECT_EQ(audit_of(*directory_store),
            (std::vector<std::string>{R"(token_refused {"team_id":"t_abcdefgh23","why":"unknown"})",
                                      R"(edge_refused {"team_id":"t_abcdefgh23"})"}));
  EXPECT_TRUE(audit_of(*team_store).empty());
  const auto limit = hosted->outside_limit(13, "items");
  EXPECT_EQ(limit.code, "team_limit");
  EXPECT_EQ(limit.message, "The team's items limit is reached.");

  const auto own = make(TeamKind::operator_);
  own->outside_refusal(20, "token", "token_refused", Json{{"why", "unknown"}});
  EXPECT_EQ(audit_of(*team_store), std::vector<std::string>{R"(token_refused {"why":"unknown"})"});
}

TEST_F(TeamCore, AgentRequestSlotsFollowTheLimit) {
  TeamLimits two;
  two.agent_requests = 2;
  const auto team = make(TeamKind::operator_, two);
  auto first = TeamSlotGuard::take(team, 5, true);
  auto second = TeamSlotGuard::take(team, 5, true);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(TeamSlotGuard::take(team, 6, true));
  EXPECT_EQ(audit_of(*team_store), std::vector<std::string>{R"(limit_reached {"limit":"agent_requests"})"});
  first.reset();
  // The guard taken here is a temporary that ends with the statement, so the count below is back
  // to the one slot `second` holds.
  EXPECT_TRUE(TeamSlotGuard::take(team, 7, true));
  EXPECT_EQ(team->agent_requests().load(), 1u);

  TeamLimits zero;
  zero.agent_requests = 0;
  const auto closed_door = make(TeamKind::connect, zero);
  EXPECT_FALSE(TeamSlotGuard::take(closed_door, 8, false));
  EXPECT_EQ(audit_of(*directory_store).size(), 1u);  // a hosted team's limit row is the directory's
}

TEST_F(TeamCore, ClosingWakesTheTeamsWaiters) {
  const auto team = make(TeamKind::operator_);
  // Read before the thread starts: a close that comes before the wait has then already moved the
  // version past `seen`, and the wait returns at once.
  const auto seen = team->notifier().version();
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    team->close();
  });
  const auto after = team->notifier().wait_past(seen, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_NE(after, seen);
  // The wait may return while `close` is still running; joining first makes sure it has finished
  // before the flag is read.
  closer.join();
  EXPECT_TRUE(team->closed());
}

TEST_F(TeamCore, AHostedFilesLevelFollowsItsCap) {
  const auto hosted = make(TeamKind::connect);
  ASSERT_TRUE(team_store->with([](tovrel::sql::Connection& conn) {
    return conn.exec("CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                     "INSERT INTO filler SELECT randomblob(4000) FROM n");
  }));
  auto pages = team_store->pages();
  ASSERT_TRUE(pages);
  struct Case {
    double share;
    CapLevel level;
  };
  const Case cases[] = {{0.5, CapLevel::ok}, {0.93, CapLevel::near}, {0.99, CapLevel::full}};
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // Turns the wanted share into a page limit. With 200 pages in use, 0.93 gives 215 + 1 = 216
    // pages, which is 92.6 % and near; 0.99 gives 203, which is 98.5 % and full.
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(pages->in_use) / c.share) + 1;
    ASSERT_TRUE(team_store->set_max_bytes(limit * 4096));
    auto use = file_use(*hosted);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->level, c.level) << c.share;
    auto watched = watch_cap(*hosted, 1000);
    ASSERT_TRUE(watched);
    EXPECT_EQ(*watched, c.level);
    ASSERT_TRUE(watch_cap(*hosted, 1001));  // the same level within the hour says nothing more
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("tovrel-relay: warning: the file of Connect team t_abcdefgh23 is near its cap ("), std::string::npos);
  EXPECT_NE(said.find("is full: its writes are refused with 403 team_limit"), std::string::npos);
  // One line for the rise to near and one for the rise to full; the ok level and the repeated
  // calls print nothing.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2);

  // This team shares the store that was just given a limit, so the missing cap follows from the
  // kind alone.
  const auto own = make(TeamKind::operator_);
  auto use = file_use(*own);
  ASSERT_TRUE(use);
  EXPECT_FALSE(use->cap_bytes);
  EXPECT_FALSE(use->level);
}

}  // namespace
}  // namespace tovrel_relay::server
