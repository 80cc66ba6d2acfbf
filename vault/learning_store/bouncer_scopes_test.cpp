/*
 * Checks how an approval becomes evaluation scopes and when those scopes go away again. Each test
 * adds an agent and a login, approves through authorize, then reads the result through the vault's
 * own operations or straight from the tables. The fixture's helpers fix everything but the agent,
 * the confirmations and the label, so a refusal can be traced to the one value a test changes.
 */
#include "vault/learning_store/bouncer_scopes.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using bouncer_scopes::EvaluationConfirmation;
using testing::add_agent;
using testing::add_login;
using testing::query_int;

class EvaluationScopesTest : public testing::SharedVaultTest {
 protected:
  // Revision 1 is what a freshly added login has, so the confirmation is accepted as it stands.
  // The default host carries capitals and a port to exercise normalisation: it must come back as
  // "api.example.com".
  EvaluationConfirmation confirm(std::int64_t item, std::vector<std::string> hosts = {"API.example.com:443"}) {
    EvaluationConfirmation c;
    c.item_id = static_cast<std::uint64_t>(item);
    c.revision = 1;
    c.hosts = std::move(hosts);
    c.risk = agents::RiskLevel::Medium;
    c.environment = agents::Environment::Staging;
    return c;
  }
  Status authorize(std::int64_t agent, std::vector<EvaluationConfirmation> c, std::string label = "app") {
    return vault().authorize_evaluation(static_cast<std::uint64_t>(agent), ProjectRef{"/p", label}, ActionKind::Deploy,
                                        c, std::nullopt, "this computer");
  }
};

TEST_F(EvaluationScopesTest, StoresOneScopePerItemAndTheOwnersClassification) {
  const auto agent = add_agent(vault(), "claude");
  const auto item = add_login(vault(), "Scoped", "pw-scoped-1");
  ASSERT_TRUE(authorize(agent, {confirm(item, {"b.example", "a.example"})}));
  // The second approval has the same agent, project, action kind and item, so it must replace the
  // first: one scope remains, with the later hosts.
  ASSERT_TRUE(authorize(agent, {confirm(item)}));
  auto scopes = vault().evaluation_scopes(static_cast<std::uint64_t>(item));
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ(scopes->front().hosts, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(scopes->front().action_kind, ActionKind::Deploy);
  // Joining both columns checks them in one read: Staging and Medium give "stagingmedium".
  EXPECT_EQ(testing::query_text(conn(), "SELECT environment || risk FROM declaration WHERE item_id = " +
                                            std::to_string(item)),
            "stagingmedium");

  // The title is changed by plain SQL, past the vault's operations, so it is the database itself
  // that must drop the scope.
  ASSERT_TRUE(conn().exec(("UPDATE item SET title = 'Renamed' WHERE id = " + std::to_string(item)).c_str()));
  EXPECT_TRUE(vault().evaluation_scopes(static_cast<std::uint64_t>(item))->empty());
}

TEST_F(EvaluationScopesTest, RefusalsLeaveEveryScopeAsItWas) {
  const auto agent = add_agent(vault(), "claude");
  const auto item = add_login(vault(), "Scoped refusals", "pw-scoped-2");
  // The same item twice in one approval is refused as a whole.
  EXPECT_EQ(authorize(agent, {confirm(item), confirm(item)}).error(), VaultErrorKind::InvalidInput);
  // 256 characters is the longest label accepted and 257 the first refused; a label of blanks is
  // accepted too.
  EXPECT_TRUE(authorize(agent, {confirm(item)}, std::string(256, 'l')));
  EXPECT_EQ(authorize(agent, {confirm(item)}, std::string(257, 'l')).error(), VaultErrorKind::InvalidInput);
  EXPECT_TRUE(authorize(agent, {confirm(item)}, "   "));
  EXPECT_EQ(authorize(agent, {confirm(item, {"*.example.com"})}).error(), VaultErrorKind::InvalidInput);
  // Taken after the approvals that succeed, so the comparison below shows that the conflict
  // neither added nor removed a scope.
  const auto before = query_int(conn(), "SELECT COUNT(*) FROM bouncer_scope");
  auto stale = confirm(item);
  // The item is still at revision 1, so a confirmation made for revision 7 is a Conflict, not
  // InvalidInput.
  stale.revision = 7;
  EXPECT_EQ(authorize(agent, {stale}).error(), VaultErrorKind::Conflict);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM bouncer_scope"), before);
  EXPECT_EQ(authorize(agent, {}).error(), VaultErrorKind::InvalidInput);
  ASSERT_TRUE(vault().revoke_agent(agent));
  EXPECT_TRUE(vault().evaluation_scopes(static_cast<std::uint64_t>(item))->empty());
}

}  // namespace
}  // namespace tovrel::vault
