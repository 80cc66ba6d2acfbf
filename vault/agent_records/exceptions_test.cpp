/*
 * Follows an agent's view of items as grants, exceptions, the see_all flag and revocation change,
 * and checks the agent's note as well. Tests act through the vault and then compare
 * visible_items_for_agent, which gives the final set, with a fresh AgentView, which gives the
 * standing of one item. Raw SQL sets up grants, revocation, requests and damaged rows directly.
 */
#include "vault/agent_records/exceptions.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/agents.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using exceptions::ExceptionKind;
using exceptions::Standing;
using testing::count;
using testing::exec;
using testing::insert_item;

class VisibilityTest : public testing::SharedVaultTest {
 protected:
  std::int64_t agent() {
    auto reg = vault().register_agent("viewer");
    // A gtest ASSERT needs a function that returns void, so a failed setup throws instead.
    if (!reg) throw std::runtime_error("register failed");
    return static_cast<std::int64_t>(reg->agent.id);
  }
  std::int64_t item() { return insert_item(conn(), "login", {{"password", "pw"}}); }
  // Builds a new snapshot on each call, so a later change shows only in a later call. The result
  // is not checked, so a test that expects view_in to fail calls it directly.
  exceptions::AgentView view(std::int64_t agent_id) { return *exceptions::view_in(conn(), agent_id); }
  void exec_grant(std::int64_t a, std::int64_t i) {
    exec(conn(), "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) VALUES (" +
                     std::to_string(a) + ", " + std::to_string(i) + ", '', 'ask', 1)");
  }
  static std::uint64_t u(std::int64_t id) { return static_cast<std::uint64_t>(id); }
};

TEST_F(VisibilityTest, NewAgentSeesNothingUntilGrantedOrListed) {
  const auto a = agent();
  const auto granted = item();
  const auto listed = item();
  const auto other = item();
  // The set is present but empty: a new agent is restricted, not unrestricted.
  EXPECT_EQ(*vault().visible_items_for_agent(a), std::set<std::uint64_t>{});
  EXPECT_EQ(view(a).standing(u(other)), Standing::Never);
  exec_grant(a, granted);
  ASSERT_TRUE(vault().add_agent_exception(a, listed, ExceptionKind::Only));
  EXPECT_EQ(*vault().visible_items_for_agent(a), (std::set<std::uint64_t>{u(granted), u(listed)}));
  EXPECT_EQ(view(a).standing(u(granted)), Standing::Normal);
}

TEST_F(VisibilityTest, SeeAllAndTheRestrictionMarker) {
  const auto a = agent();
  const auto granted = item();
  const auto listed = item();
  const auto other = item();
  ASSERT_TRUE(vault().set_agent_sees_all(a, true));
  // The inner optional is empty, which means no restriction; an empty set would mean the opposite.
  EXPECT_FALSE(*vault().visible_items_for_agent(a));
  EXPECT_TRUE(view(a).is_visible(u(other)));
  EXPECT_FALSE(view(a).is_visible(0));
  EXPECT_EQ(view(a).standing(u(other)), Standing::Normal);

  exec_grant(a, granted);
  ASSERT_TRUE(vault().add_agent_exception(a, listed, ExceptionKind::Only));
  // see_all is still 1 here, so it is the "only" row that narrows the view to the grant and the
  // listed item.
  EXPECT_EQ(*vault().visible_items_for_agent(a), (std::set<std::uint64_t>{u(granted), u(listed)}));
  // The marker stays when the last listed item goes, so the agent stays restricted.
  EXPECT_TRUE(*vault().remove_agent_exception(a, listed, ExceptionKind::Only));
  // Removing the same row again succeeds and reports false, because nothing matched.
  EXPECT_FALSE(*vault().remove_agent_exception(a, listed, ExceptionKind::Only));
  EXPECT_EQ(*vault().visible_items_for_agent(a), std::set<std::uint64_t>{u(granted)});
  // The listing by agent leaves out item 0, so it is empty although the count below finds the
  // marker in the table.
  auto by_agent = vault().query_exceptions(exceptions::kExceptionsByAgent, a);
  ASSERT_TRUE(by_agent);
  EXPECT_TRUE(by_agent->empty());
  EXPECT_EQ(count(conn(), "agent_exception WHERE item_id = 0 AND agent_id = " + std::to_string(a)), 1);

  // Seeing everything again has to delete the marker too, or the agent would stay restricted
  // despite the flag.
  ASSERT_TRUE(vault().set_agent_sees_all(a, true));
  EXPECT_EQ(count(conn(), "agent_exception WHERE kind = 'only' AND agent_id = " + std::to_string(a)), 0);
}

TEST_F(VisibilityTest, NeverWinsOverGrantsAndAlwaysAsk) {
  const auto a = agent();
  const auto hidden = item();
  const auto asked = item();
  exec_grant(a, hidden);
  exec_grant(a, asked);
  // The hidden item has a grant, a "never" and an "always_ask" at once, and "never" must win. The
  // asked item gets the same exception twice, and the repeat must succeed.
  ASSERT_TRUE(vault().add_agent_exception(a, hidden, ExceptionKind::Never));
  ASSERT_TRUE(vault().add_agent_exception(a, hidden, ExceptionKind::AlwaysAsk));
  ASSERT_TRUE(vault().add_agent_exception(a, asked, ExceptionKind::AlwaysAsk));
  ASSERT_TRUE(vault().add_agent_exception(a, asked, ExceptionKind::AlwaysAsk));
  const auto v = view(a);
  EXPECT_EQ(v.standing(u(hidden)), Standing::Never);
  EXPECT_FALSE(v.is_visible(u(hidden)));
  EXPECT_EQ(v.standing(u(asked)), Standing::AlwaysAsk);
  EXPECT_EQ(*vault().visible_items_for_agent(a), std::set<std::uint64_t>{u(asked)});
  auto by_item = vault().query_exceptions(exceptions::kExceptionsByItem, hidden);
  ASSERT_TRUE(by_item);
  // Both rows of the hidden item are kept; the precedence is applied when the view is read, not
  // when rows are added. The order is that of the stored words, so "always_ask" precedes "never"
  // although its enumerator is larger.
  ASSERT_EQ(by_item->size(), 2u);
  EXPECT_EQ((*by_item)[0].kind, ExceptionKind::AlwaysAsk);  // ordered by kind text
}

TEST_F(VisibilityTest, MissingOrRevokedAgentGetsTheEmptyRestrictedView) {
  const auto a = agent();
  const auto i = item();
  exec_grant(a, i);
  // Sets see_all together with the revocation and leaves the grant in place, to show that neither
  // gives a revoked agent any sight of items.
  exec(conn(), "UPDATE agent SET revoked_at = 1, see_all = 1 WHERE id = " + std::to_string(a));
  for (const std::int64_t id : {a, std::int64_t{987654}}) {
    const auto v = view(id);
    EXPECT_TRUE(v.restricted);
    EXPECT_TRUE(v.visible.empty());
  }
  // The two failures differ: a revoked agent gives InvalidInput, an unknown one NotFound.
  EXPECT_EQ(vault().add_agent_exception(a, i, ExceptionKind::Never).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().add_agent_exception(987654, i, ExceptionKind::Never).error(), VaultErrorKind::NotFound);
}

TEST_F(VisibilityTest, DamagedExceptionRowsFailTheView) {
  const auto a = agent();
  // The table's own check would refuse the word 'sometimes', so it is lifted for this one insert
  // and put back at once.
  exec(conn(), "PRAGMA ignore_check_constraints = ON");
  exec(conn(), "INSERT INTO agent_exception VALUES (" + std::to_string(a) + ", 3, 'sometimes', 1)");
  exec(conn(), "PRAGMA ignore_check_constraints = OFF");
  // Both readers must report the damage instead of skipping the row.
  EXPECT_EQ(exceptions::view_in(conn(), a).error(), VaultErrorKind::Storage);
  EXPECT_EQ(vault().query_exceptions(exceptions::kExceptionsByAgent, a).error(), VaultErrorKind::Storage);
  // Takes the damaged row out again, so that it does not outlast the test.
  exec(conn(), "DELETE FROM agent_exception WHERE agent_id = " + std::to_string(a));
}

TEST_F(VisibilityTest, NotesAreCleanedAndBounded) {
  const auto a = agent();
  ASSERT_TRUE(vault().set_agent_note(a, "\t\t\t"));
  EXPECT_EQ(*vault().agent_note(a), "");
  const std::string full(500, 'n');
  // The text is 502 bytes long as given but 500 after trimming, so it is accepted; 501 letters are
  // refused further down.
  ASSERT_TRUE(vault().set_agent_note(a, " " + full + " "));
  EXPECT_EQ(*vault().agent_note(a), full);
  ASSERT_TRUE(vault().set_agent_note(a, "deploys\nonly"));
  // The newline is replaced by a blank rather than removed, so the words stay apart.
  EXPECT_EQ(*vault().agent_note(a), "deploys only");
  EXPECT_EQ(vault().set_agent_note(a, full + "n").error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().agent_note(987654).error(), VaultErrorKind::NotFound);
  exec(conn(), "UPDATE agent SET revoked_at = 1 WHERE id = " + std::to_string(a));
  EXPECT_EQ(vault().set_agent_note(a, "x").error(), VaultErrorKind::InvalidInput);
}

TEST_F(VisibilityTest, RestrictingAgainDeniesOpenOlderRequests) {
  const auto a = agent();
  const auto i = item();
  ASSERT_TRUE(vault().set_agent_sees_all(a, true));
  // Inserted straight into access_request, with nothing added to access_request_v1, so the request
  // falls to the denying update in set_agent_sees_all.
  exec(conn(), "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES (" +
                   std::to_string(a) + ", " + std::to_string(i) + ", 'r', '/', 1, 'open')");
  ASSERT_TRUE(vault().set_agent_sees_all(a, false));
  EXPECT_EQ(count(conn(), "access_request WHERE state = 'denied' AND agent_id = " + std::to_string(a)), 1);
  EXPECT_TRUE(view(a).restricted);
}

}  // namespace
}  // namespace tovrel::vault
