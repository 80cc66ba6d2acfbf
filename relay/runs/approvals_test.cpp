/*
 * Exercises the life of a run against a real team store: reading its row, denying it, polling it,
 * the upkeep and the approver's list. Tests pass the clock as a plain number, mostly 2000, so a
 * run's wait is over or not purely by its expires_at. They check the answer and then what was
 * stored, through the run's status and code, its audit rows and its key record.
 */
#include "relay/runs/approvals.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "relay/runs/run_tables.hpp"
#include "relay/runs/runs_test_support.hpp"

namespace tovrel_relay::server::approvals {
namespace {

using testing::RunTeam;

class Runs : public RunTeam {};

// Each damaged column falls back on its own and the load still succeeds. One number in the command
// array empties the whole list rather than leaving "ls", negative numbers read as 0, and an
// unknown decided_by reads as none. The unknown status reads as ended, so such a run can never be
// released.
TEST_F(Runs, ReadsDamagedRowsLeniently) {
  ASSERT_TRUE(sql(
      "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, decided_by,"
      " created_at, expires_at) VALUES"
      " (7, 1, 1, 'not json', '[\"ls\", 3]', 'p', -5, '{}', 'n', 'pending', 'somebody', -1, NULL)"));
  ASSERT_TRUE(sql("PRAGMA ignore_check_constraints = 1; UPDATE run SET status = 'lost' WHERE id = 7;"));
  auto run = core->store()->with([](Connection& conn) { return load_run(conn, ids::RunId(7)); });
  ASSERT_TRUE(run && *run);
  const RunRow& row = **run;
  EXPECT_TRUE(row.items.empty());
  EXPECT_TRUE(row.command.empty());
  EXPECT_TRUE(row.flags.empty());
  EXPECT_EQ(row.ttl_secs, 0u);
  EXPECT_EQ(row.created_at, 0u);
  EXPECT_EQ(row.status, api::RunStatus::ended);
  EXPECT_FALSE(row.decided_by);
}

TEST_F(Runs, DenyChecksTheReason) {
  struct Case {
    std::optional<std::string> reason;
    std::string note;  // empty: refused
  };
  // Both sides of the limit are covered: 500 bytes pass unchanged, 501 are refused. The NUL case
  // gives its length of 3, as a plain literal would stop at "a".
  const std::vector<Case> cases = {
      {std::nullopt, "Denied by ada"},
      {" \t\n", "Denied by ada"},
      {"  not now  ", "not now"},
      {std::string(500, 'r'), std::string(500, 'r')},
      {std::string(501, 'r'), ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    // Every case needs its own run, since a denial is final.
    const auto run = add_run(1, {ids::ItemId(1)}, 5000);
    const Denier denier{DeniedBy::Approver, ids::MemberId(1), "ada", nullptr};
    auto view = deny(*core, denier, run, c.reason, 2000);
    if (c.note.empty()) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().message, "The reason is at most 500 bytes and has no NUL.");
      // A refused reason leaves the run untouched: still pending, with no code, shown as "-".
      EXPECT_EQ(status_of(run), "pending -");
      continue;
    }
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->note, c.note);
    EXPECT_EQ(view->approver, "ada");
    EXPECT_FALSE(view->expires_at);
    EXPECT_EQ(status_of(run), "denied approval_denied");
  }
}

// A wait that ends at 2000 is already over at 2000, so the bound is exclusive. The denial is
// refused, yet the timeout it discovered must stay stored, be audited once, and take the run's key
// record with it.
TEST_F(Runs, DenyOfARunPastItsWaitTimesItOut) {
  const auto run = add_run(1, {ids::ItemId(1)}, 2000);
  core->run_keys().insert(run, runkeys::PendingKey{});
  const Denier denier{DeniedBy::Host, ids::MemberId(1), "ada", nullptr};
  auto view = deny(*core, denier, run, std::nullopt, 2000);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "run_not_pending");
  EXPECT_EQ(status_of(run), "timed_out approval_timeout");
  EXPECT_EQ(audit_of(run), (std::vector<std::string>{"run_timed_out {\"agent_id\":1}"}));
  EXPECT_FALSE(core->run_keys().offer(run));
}

// The view says only that the host decided and leaves the approver empty, while the audit still
// records the owner as actor, so the person stays traceable.
TEST_F(Runs, HostDenialNamesNoApprover) {
  const auto run = add_run(1, {ids::ItemId(1)}, 5000);
  const Denier denier{DeniedBy::Host, ids::MemberId(1), "ada", nullptr};
  auto view = deny(*core, denier, run, std::nullopt, 2000);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->note, "Denied by the owner's host.");
  EXPECT_EQ(view->decided_by, api::DecidedBy::host);
  EXPECT_FALSE(view->approver);
  EXPECT_EQ(column("SELECT actor FROM audit WHERE action = 'run_denied'"), std::vector<std::string>{"member:1"});
}

TEST_F(Runs, PollAnswersAnotherAgentsRunAsMissing) {
  const auto run = add_run(1, {ids::ItemId(1)}, 5000);
  auto mine = get_run(*core, ids::AgentId(1), run, 0, 2000);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->status, api::RunStatus::pending);
  EXPECT_EQ(mine->expires_at, 5000u);
  // Agent 2 asking for agent 1's run and agent 1 asking for run 99 must get the same code and
  // message, so an agent cannot learn which ids exist.
  for (const auto& [agent, id] : {std::pair{2u, run}, std::pair{1u, ids::RunId(99)}}) {
    auto other = get_run(*core, ids::AgentId(agent), id, 0, 2000);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "not_found");
    EXPECT_EQ(other.error().message, "No such run.");
  }
}

TEST_F(Runs, PollWakesWhenTheRunIsDenied) {
  // The real clock is used here because the poll truly waits; 300 seconds keep the run from timing
  // out within the 25 second poll.
  const auto run = add_run(1, {ids::ItemId(1)}, now_unix() + 300);
  std::thread denier([&] {
    // The poll is waiting once its seat is taken.
    while (tables(*core).run_polls.waiting_keys() == 0) std::this_thread::yield();
    (void)deny(*core, Denier{DeniedBy::EmbeddedHost, {}, "", nullptr}, run, std::nullopt, now_unix());
  });
  auto view = get_run(*core, ids::AgentId(1), run, 25, now_unix());
  // The join comes before any ASSERT, since leaving the test with a joinable thread would
  // terminate the process.
  denier.join();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->status, api::RunStatus::denied);
  EXPECT_EQ(tables(*core).run_polls.waiting_keys(), 0u);
}

// At time 2000 one pass does three things: the session that ran out at 1500 ends without a code,
// the wait that ended at 1500 times out, and the run waiting until 5000 keeps its status. Only
// that last run still has its key on offer.
TEST_F(Runs, UpkeepEndsLapsedSessionsAndDropsStaleKeys) {
  const auto ready = add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::ready);
  ASSERT_TRUE(sql("UPDATE run SET session_expires_at = 1500, expires_at = NULL WHERE id = " + ready.str()));
  const auto waiting = add_run(1, {ids::ItemId(1)}, 5000);
  const auto overdue = add_run(2, {ids::ItemId(2)}, 1500);
  for (const auto run : {ready, waiting, overdue}) core->run_keys().insert(run, runkeys::PendingKey{});
  ASSERT_TRUE(maintenance(*core, 2000));
  EXPECT_EQ(status_of(ready), "ended -");
  EXPECT_EQ(audit_of(ready), (std::vector<std::string>{"session_ended {\"reason\":\"expired\"}"}));
  EXPECT_EQ(status_of(overdue), "timed_out approval_timeout");
  EXPECT_EQ(status_of(waiting), "pending -");
  EXPECT_TRUE(core->run_keys().offer(waiting));
  EXPECT_FALSE(core->run_keys().offer(ready));
  EXPECT_FALSE(core->run_keys().offer(overdue));
}

// An item id that yields no item, here 9, drops out of the view without failing the list, and the
// denied run does not appear at all.
TEST_F(Runs, ListShowsPendingRunsWithTheirRemainingItems) {
  const auto run = add_run(1, {ids::ItemId(1), ids::ItemId(9)}, 5000);
  (void)add_run(1, {ids::ItemId(1)}, 0, api::RunStatus::denied);
  auto list = approvals::list(*core, 2000);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().run_id, run);
  EXPECT_EQ(list->front().agent, "ci");
  ASSERT_EQ(list->front().items.size(), 1u);
  EXPECT_EQ(list->front().items.front().collection, "deploy");
}

}  // namespace
}  // namespace tovrel_relay::server::approvals
