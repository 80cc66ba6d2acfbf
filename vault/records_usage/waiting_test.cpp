#include "vault/records_usage/waiting.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;

agents::NewActivity run_of(std::string purpose) {
  agents::NewActivity a;
  a.agent_id = 3;
  a.item_id = 9;
  a.agent_name = "claude";
  a.operation = "run a command";
  a.reason = std::move(purpose);
  return a;
}

std::int64_t waits(sql::Connection& c) { return query_int(c, "SELECT COUNT(*) FROM waiting_run"); }

class WaitingTest : public testing::VaultTest {};

TEST_F(WaitingTest, LeftoverFromACrashBecomesARefusalAtTheNextUnlock) {
  // A row no ticket of this process holds, as a crashed process leaves it.
  ASSERT_TRUE(conn().exec(
      "INSERT INTO waiting_run (at, agent_id, agent_name, item_id, operation, purpose) "
      "VALUES (951782400, 3, 'claude', 9, 'run a command', 'deploy the site')"));
  test_vault().reopen();
  EXPECT_EQ(waits(conn()), 0);
  EXPECT_EQ(query_text(conn(), "SELECT decision FROM activity ORDER BY id DESC LIMIT 1"), "deny");
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            std::string(kEndedByRestart) + " It waited from 2000-02-29 00:00:00 UTC. Purpose: deploy the site");
  EXPECT_EQ(query_int(conn(), "SELECT agent_id FROM activity ORDER BY id DESC LIMIT 1"), 3);
}

TEST_F(WaitingTest, LiveWaitSurvivesUnlockButNotAnOwnerLock) {
  auto ticket = vault().start_wait(run_of("wait for me"));
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  EXPECT_EQ(waits(conn()), 1);
  auto ended = vault().end_recorded_waits(waiting::kOwnerLocked, false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(waits(conn()), 0);
  EXPECT_TRUE(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1").starts_with(waiting::kOwnerLocked));
}

TEST_F(WaitingTest, EndWaitAnswersOnceAndTextsAreCut) {
  auto ticket = vault().start_wait(run_of("line one\nline two" + std::string(1000, 'p')));
  ASSERT_TRUE(ticket);
  const std::string purpose = query_text(conn(), "SELECT purpose FROM waiting_run");
  EXPECT_EQ(purpose.size(), 700u);
  EXPECT_TRUE(purpose.starts_with("line oneline two"));
  EXPECT_EQ(vault().end_wait(*ticket), true);
  EXPECT_EQ(vault().end_wait(*ticket), false);

  auto bad = run_of("x");
  bad.agent_id = 0;
  EXPECT_EQ(vault().start_wait(bad).error(), VaultErrorKind::InvalidInput);
}

TEST_F(WaitingTest, NoLeftoversWritesNothingAndEndingPrunesTheLog) {
  ASSERT_TRUE(conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO activity (at, agent_name, operation, decision, reason) SELECT i, 'a', 'op', 'allow', '' FROM n"));
  EXPECT_EQ(vault().end_recorded_waits(waiting::kAppStopped, false), 0);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM activity"), 600);
  ASSERT_TRUE(conn().exec(
      "INSERT INTO waiting_run (at, agent_name, operation, purpose) VALUES (-5, 'a', 'op', 'p')"));
  EXPECT_EQ(vault().end_recorded_waits(waiting::kAppStopped, false), 1);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM activity"), 500);
  // A negative start time has no UTC text.
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            std::string(waiting::kAppStopped) + " It waited from . Purpose: p");
}

TEST_F(WaitingTest, ALiveWaitOfAnotherVaultFileProtectsNothingHere) {
  ASSERT_TRUE(conn().exec("INSERT INTO waiting_run (at, agent_name, operation, purpose) VALUES (1, 'a', 'op', 'p')"));
  const std::int64_t id = conn().last_insert_rowid();
  const waiting::WaitTicket other(test_vault().path().parent_path() / "other.db", id);
  EXPECT_EQ(vault().end_recorded_waits(kEndedByRestart, true), 1);
  const waiting::WaitTicket same(test_vault().path(), id + 1);
  ASSERT_TRUE(conn().exec("INSERT INTO waiting_run (at, agent_name, operation, purpose) VALUES (1, 'a', 'op', 'p')"));
  ASSERT_EQ(conn().last_insert_rowid(), id + 1);
  EXPECT_EQ(vault().end_recorded_waits(kEndedByRestart, true), 0);
}

}  // namespace
}  // namespace tovrel::vault
