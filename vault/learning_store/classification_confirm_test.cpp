/*
 * Checks how a confirmed environment and risk are merged into an item's declaration, and how host
 * lists are cleaned before use. A confirmation carries just those two values; scope and
 * reversibility come from the stored declaration, or from careful defaults when there is none. A
 * second table records where each value came from, and an item event is written when values or
 * sources change. Each test gets its own item, and the queries filter by its id.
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
#include "vault/declarations/policy.hpp"
#include "vault/testing/agents_fixture.hpp"

namespace tovrel::vault {
namespace {

using agents::Environment;
using agents::RiskLevel;
using bouncer_scopes::EvaluationConfirmation;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_text;

TEST(ClassificationHosts, NormalisesSortsAndRefusesWildcardsAndOverflow) {
  // Spaces, upper case and the port are removed before duplicates are dropped, so the first two
  // inputs become one host.
  auto one = bouncer_scopes::checked_hosts({" API.example.com ", "api.example.com", "b.example.com:443"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"api.example.com", "b.example.com"}));
  // One bad host refuses the whole list, even after a good one.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"*.example.com"}, {""}, {"ok.example.com", "bad host"}}) {
    EXPECT_EQ(bouncer_scopes::checked_hosts(bad).error(), VaultErrorKind::InvalidInput) << bad.back();
  }
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
  EXPECT_TRUE(bouncer_scopes::checked_hosts(many));
  // 64 distinct hosts are the most a list may hold; this is the 65th.
  many.push_back("one-more.example.com");
  EXPECT_EQ(bouncer_scopes::checked_hosts(many).error(), VaultErrorKind::InvalidInput);
}

class ClassificationConfirmTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override { item_ = insert_item(conn(), "api_key", {{"token", "tok-value", true}}); }
  Status confirm(Environment env, RiskLevel risk) {
    EvaluationConfirmation c;
    c.item_id = static_cast<std::uint64_t>(item_);
    c.revision = 1;
    c.environment = env;
    c.risk = risk;
    return bouncer_scopes::confirm_classification(conn(), c);
  }
  // Works for both tables because they share the four column names: declaration holds the values,
  // declaration_source the origin of each value.
  std::string row(std::string_view table) {
    return query_text(conn(), "SELECT environment || ',' || risk || ',' || scope || ',' || reversibility FROM " +
                                  std::string(table) + " WHERE item_id = " + std::to_string(item_));
  }
  std::int64_t events() { return count(conn(), "item_event WHERE kind = 'declaration' AND item_id = " + std::to_string(item_)); }
  std::int64_t item_ = 0;
};

TEST_F(ClassificationConfirmTest, AFirstConfirmationCreatesACarefulDeclaration) {
  ASSERT_TRUE(confirm(Environment::Production, RiskLevel::High));
  // Nothing was known about scope and reversibility, so they get the strictest reading, and their
  // source stays "default" to show that the owner did not choose them.
  EXPECT_EQ(row("declaration"), "production,high,admin,irreversible");
  EXPECT_EQ(row("declaration_source"), "owner,owner,default,default");
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'declaration' AND item_id = " +
                                   std::to_string(item_)),
            "production, high risk, admin, irreversible");
  // The same values again write nothing.
  ASSERT_TRUE(confirm(Environment::Production, RiskLevel::High));
  EXPECT_EQ(events(), 1);
}

TEST_F(ClassificationConfirmTest, SignalledValuesBecomeTheOwnersAndOtherSourcesStay) {
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", 'app', 'staging', 'low', 'read-only', 'partial', 'stripe')");
  exec(conn(), "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility) VALUES (" +
                   std::to_string(item_) + ", 'signal', 'signal', 'usage', 'default')");
  // The values are the ones already stored, but their source was a signal. Confirming makes them
  // the owner's and writes an event, while the sources of scope and reversibility are left as they
  // were.
  ASSERT_TRUE(confirm(Environment::Staging, RiskLevel::Low));
  EXPECT_EQ(row("declaration"), "staging,low,read-only,partial");
  EXPECT_EQ(row("declaration_source"), "owner,owner,usage,default");
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'declaration' AND item_id = " +
                                   std::to_string(item_)),
            "staging, low risk, read-only, partial, provider stripe");
}

TEST_F(ClassificationConfirmTest, AnUnchangedDeclarationWithoutSourcesIsLeftAlone) {
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", 'app', 'local', 'low', 'read-write', 'reversible', '')");
  // Without a source row the values already count as the owner's, so this call has nothing to
  // change and must not add a row.
  ASSERT_TRUE(confirm(Environment::Local, RiskLevel::Low));
  EXPECT_EQ(count(conn(), "declaration_source WHERE item_id = " + std::to_string(item_)), 0);
  ASSERT_TRUE(confirm(Environment::Development, RiskLevel::Low));
  // No source row stands for four values set by the owner.
  EXPECT_EQ(*policy::sources_in(conn(), item_), policy::DeclarationSources{});
  // The one event comes from the change to Development; the first confirmation wrote none.
  EXPECT_EQ(events(), 1);
}

TEST_F(ClassificationConfirmTest, DamagedStoredValuesFailTheConfirmation) {
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", '', 'local', 'low', 'everything', 'reversible', '')");
  // The stored scope "everything" is not a known value. The confirmation fails with no event,
  // although it would not have changed the scope.
  EXPECT_EQ(confirm(Environment::Production, RiskLevel::High).error(), VaultErrorKind::Storage);
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'declaration' AND item_id = " + std::to_string(item_)), 0);
  // A confirmation left at its defaults is refused as bad input, not reported as a storage error.
  EvaluationConfirmation none;
  EXPECT_EQ(bouncer_scopes::confirm_classification(conn(), none).error(), VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault
