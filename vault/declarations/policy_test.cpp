/*
 * Runs the item policy operations against a real test vault and checks the results both through
 * the Vault methods and with direct SQL. The SQL side matters because several states are stored as
 * a missing row, which the methods alone can't tell from a row with ordinary values. Event counts
 * and the item's generation show whether a call wrote anything.
 */
#include "vault/declarations/policy.hpp"

#include <gtest/gtest.h>

#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using agents::Environment;
using policy::DeclarationSource;
using policy::DeclarationSources;
using testing::add_login;
using testing::query_int;
using testing::query_text;

class ItemPolicyTest : public testing::SharedVaultTest {
 protected:
  // Counts history entries, and so the declaration writes made through the policy code, since each
  // of those adds one.
  std::int64_t declaration_events(std::int64_t item) {
    return query_int(conn(), "SELECT COUNT(*) FROM item_event WHERE kind = 'declaration' AND item_id = " +
                                 std::to_string(item));
  }
  std::string declared(std::int64_t item) {
    return query_text(conn(), "SELECT project || '|' || environment || '|' || risk || '|' || scope || '|' || "
                              "reversibility FROM declaration WHERE item_id = " + std::to_string(item));
  }
  // The tests compare this number before and after a call: unchanged means nothing was written.
  std::uint64_t item_generation(std::int64_t item) {
    return access_once::policy_generations(conn(), 1, static_cast<std::uint64_t>(item))->item;
  }
};

TEST_F(ItemPolicyTest, AlwaysAskWritesOnlyOnChange) {
  const auto item = add_login(vault(), "Always", "pw-always-ask");
  EXPECT_EQ(vault().always_ask(item), false);
  const auto g0 = item_generation(item);
  // A new item already reads as false, so this call must leave the generation alone.
  ASSERT_TRUE(vault().set_always_ask(item, false));
  EXPECT_EQ(item_generation(item), g0);
  ASSERT_TRUE(vault().set_always_ask(item, true));
  EXPECT_EQ(vault().always_ask(item), true);
  EXPECT_GT(item_generation(item), g0);
  ASSERT_TRUE(vault().set_always_ask(item, false));
  // Turning the flag off must remove the row, not leave one holding 0.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item_policy WHERE item_id = " + std::to_string(item)), 0);
  // Zero fails the range check before any lookup, while 999999 is a valid id that no item has.
  EXPECT_EQ(vault().always_ask(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().always_ask(999999).error(), VaultErrorKind::NotFound);
}

TEST_F(ItemPolicyTest, AllOwnerSourcesDeleteTheRow) {
  const auto item = add_login(vault(), "Sources", "pw-sources-1");
  // At least one source differs from Owner, so a row has to be stored; the all-owner save further
  // down must then delete it.
  const DeclarationSources mixed{DeclarationSource::Signal, DeclarationSource::Owner, DeclarationSource::Usage,
                                 DeclarationSource::Default};
  ASSERT_TRUE(vault().set_declaration_sources(item, mixed));
  EXPECT_EQ(vault().declaration_sources(item), mixed);
  ASSERT_TRUE(vault().set_declaration_sources(item, DeclarationSources{}));
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM declaration_source WHERE item_id = " + std::to_string(item)), 0);
  EXPECT_EQ(vault().declaration_sources(item), DeclarationSources{});
}

TEST_F(ItemPolicyTest, EnvironmentWithoutDeclarationUsesCautiousDefaults) {
  struct Case {
    Environment environment;
    std::string declared;
  };
  // The empty part before the first bar is the project, which a first declaration made this way
  // leaves blank.
  const std::vector<Case> cases = {
      {Environment::Production, "|production|high|admin|irreversible"},
      {Environment::Development, "|development|medium|admin|reversible"},
  };
  for (const auto& c : cases) {
    const auto item = add_login(vault(), "Env " + std::string(agents::as_str(c.environment)), "pw-env-1");
    ASSERT_TRUE(vault().set_declaration_environment(item, c.environment));
    EXPECT_EQ(declared(item), c.declared);
    // The parentheses around the braced value keep the preprocessor from splitting it at its
    // commas.
    EXPECT_EQ(vault().declaration_sources(item),
              (DeclarationSources{DeclarationSource::Owner, DeclarationSource::Default, DeclarationSource::Default,
                                  DeclarationSource::Default}));
    EXPECT_EQ(declaration_events(item), 1);
  }
}

TEST_F(ItemPolicyTest, OwnerSetRiskStaysAndRepeatsWriteOnlyWhenTheSourceMoves) {
  const auto item = add_login(vault(), "Env owner", "pw-env-2");
  // Inserted directly and without a source row, so all four facts count as the owner's.
  ASSERT_TRUE(conn().exec(("INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility) "
                           "VALUES (" + std::to_string(item) + ", 'shop', 'staging', 'low', 'read-write', 'partial')")
                              .c_str()));
  const auto events = declaration_events(item);
  ASSERT_TRUE(vault().set_declaration_environment(item, Environment::Production));
  // Production would raise a default risk to high, but this low risk is the owner's and stays, as
  // does the partial reversibility.
  EXPECT_EQ(declared(item), "shop|production|low|read-write|partial");
  EXPECT_EQ(declaration_events(item), events + 1);
  ASSERT_TRUE(vault().set_declaration_environment(item, Environment::Production));
  // The same environment from the same source adds no entry.
  EXPECT_EQ(declaration_events(item), events + 1);

  // Only the environment's source moves to Signal; the declared facts are untouched and no
  // declaration entry is added.
  ASSERT_TRUE(vault().set_declaration_sources(
      item, {DeclarationSource::Signal, DeclarationSource::Owner, DeclarationSource::Owner, DeclarationSource::Owner}));
  ASSERT_TRUE(vault().set_declaration_environment(item, Environment::Production));
  // The facts are equal, yet the call writes because the source returns to Owner: one entry from
  // the first change and one from this.
  EXPECT_EQ(declaration_events(item), events + 2);
  EXPECT_EQ(vault().declaration_sources(item), DeclarationSources{});
}

}  // namespace
}  // namespace tovrel::vault
