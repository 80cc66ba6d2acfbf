/*
 * Runs credential requests through a vault, from opening to settling, and checks both the returned
 * values and the stored rows. Most tests add an agent, open a request built by ask() and then
 * settle it. Row checks compare against an earlier count or filter by id, so they do not depend on
 * an empty table. Direct SQL is used where the effect lies in another table, such as
 * agent_exception or owner_interaction.
 */
#include <gtest/gtest.h>

#include "vault/agent_items/agent_items.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using agent_items::CredentialRequestState;
using agent_items::NewCredentialRequest;
using agent_items::RequestClause;
using testing::add_agent;
using testing::add_login;
using testing::query_int;

// Fills the fields with valid values, so that a test changes just the one it is about.
NewCredentialRequest ask(std::int64_t agent, std::string name) {
  NewCredentialRequest r;
  r.agent_id = agent;
  r.agent_name = "claude";
  r.project_key = "/home/me/app";
  r.project_label = "app";
  r.name = std::move(name);
  r.purpose = "deploy";
  r.where_to_get = "Get it at https://dashboard.stripe.com/apikeys.";
  return r;
}

class CredentialRequestsTest : public testing::SharedVaultTest {};

// The name is stored cleaned, while the domain is derived when the row is read. The full stop that
// ends the hint falls in the URL's path, which is cut off before the host is examined.
TEST_F(CredentialRequestsTest, OpenStoresNormalisedTextAndDerivesTheDomain) {
  const auto agent = add_agent(vault(), "claude");
  auto id = vault().open_credential_request(ask(agent, "\nStripe\tkey"));
  ASSERT_TRUE(id);
  auto request = vault().credential_request(*id);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Stripe key");
  EXPECT_EQ(request->state, CredentialRequestState::Open);
  EXPECT_EQ(request->domain, "stripe.com");
  EXPECT_FALSE(request->item_id);
  auto open = vault().query_credential_requests(RequestClause::Open);
  ASSERT_TRUE(open);
  // Looks for the new id instead of expecting a single open request, as other open rows may be
  // present.
  EXPECT_TRUE(std::any_of(open->begin(), open->end(), [&](const auto& r) { return r.id == *id; }));
}

// Each refusal comes from a check that runs before the insert, so the row count must stay the
// same. Reading tells an invalid id, 0, apart from a valid id that has no row.
TEST_F(CredentialRequestsTest, RefusalsStoreNothing) {
  const std::int64_t before = query_int(conn(), "SELECT COUNT(*) FROM credential_request");
  EXPECT_EQ(vault().open_credential_request(ask(0, "key")).error(), VaultErrorKind::InvalidInput);
  auto missing_folder = ask(1, "key");
  missing_folder.folder_uuid = "00000000000000000000000000000000";
  EXPECT_EQ(vault().open_credential_request(missing_folder).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().open_credential_request(ask(1, "   ")).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM credential_request"), before);
  EXPECT_EQ(vault().credential_request(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().credential_request(99999).error(), VaultErrorKind::NotFound);
}

// Both a second dismissal and a later save must fail. The final read shows that the first outcome
// stands: a decision time is set and no item is linked.
TEST_F(CredentialRequestsTest, SettlingTwiceConflictsAndLeavesTheFirstOutcome) {
  const auto agent = add_agent(vault(), "claude");
  auto id = vault().open_credential_request(ask(agent, "token"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(vault().settle_credential_request(*id, true, 0));
  EXPECT_EQ(vault().settle_credential_request(*id, true, 0).error(), VaultErrorKind::Conflict);
  // A real item is used so that a missing one cannot be the reason for the refusal.
  const auto item = add_login(vault(), "Token", "value-123456");
  EXPECT_EQ(vault().settle_credential_request(*id, false, item).error(), VaultErrorKind::Conflict);
  auto request = vault().credential_request(*id);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->state, CredentialRequestState::Dismissed);
  EXPECT_TRUE(request->decided_at);
  EXPECT_FALSE(request->item_id);
}

// All three agents end up with a saved request that points to the item; they differ only in
// whether an exception row is added.
TEST_F(CredentialRequestsTest, SavingShowsTheItemToARestrictedAgentOnly) {
  struct Case {
    const char* what;
    bool sees_all;
    bool revoked;
    std::int64_t exceptions_added;
  };
  const std::vector<Case> cases = {
      {"restricted", false, false, 1},
      {"sees all", true, false, 0},
      {"revoked", false, true, 0},
  };
  for (const auto& c : cases) {
    const auto agent = add_agent(vault(), c.what, c.sees_all);
    auto id = vault().open_credential_request(ask(agent, "db password"));
    ASSERT_TRUE(id) << c.what;
    // The agent is revoked after opening its request, which leaves an open request behind for an
    // agent that is no longer active.
    if (c.revoked) {
      ASSERT_TRUE(vault().revoke_agent(agent));
    }
    const auto item = add_login(vault(), std::string("Saved for ") + c.what, "pw-for-request");
    // Counts by both item and agent, so rows left by the other cases do not affect the result.
    const auto only_rows = [&] {
      return query_int(conn(), "SELECT COUNT(*) FROM agent_exception WHERE kind = 'only' AND item_id = " +
                                   std::to_string(item) + " AND agent_id = " + std::to_string(agent));
    };
    ASSERT_TRUE(vault().settle_credential_request(*id, false, item)) << c.what;
    EXPECT_EQ(only_rows(), c.exceptions_added) << c.what;
    auto request = vault().credential_request(*id);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->state, CredentialRequestState::Saved);
    EXPECT_EQ(request->item_id, item);
  }
}

// The interaction is written after the settlement has been committed, so it should be the newest
// row. A dismissal counts as much as a save.
TEST_F(CredentialRequestsTest, SettleRecordsAQuestionInteraction) {
  const auto agent = add_agent(vault(), "claude");
  auto id = vault().open_credential_request(ask(agent, "npm token"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(vault().settle_credential_request(*id, true, 0));
  EXPECT_EQ(testing::query_text(conn(), "SELECT detail FROM owner_interaction ORDER BY id DESC LIMIT 1"),
            "credential request \"npm token\"");
}

}  // namespace
}  // namespace tovrel::vault
