/*
 * Follows corrections from proposal to decision: how repeats are recognised, what settling writes
 * to the declaration, and when the owner must be asked. Stored effects are read back with SQL,
 * since the Vault's answer alone would not show them. Several tests settle or declare midway, so
 * their later expectations depend on the earlier steps.
 */
#include <gtest/gtest.h>

#include "vault/agent_items/agent_items.hpp"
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

using agent_items::CorrectionClause;
using agent_items::CorrectionKind;
using agent_items::CorrectionState;
using testing::add_login;
using testing::query_text;

// Adds two helpers, one to read an item's declared environment and one to set it.
class CorrectionsTest : public testing::SharedVaultTest {
 protected:
  std::string environment(std::int64_t item) {
    return query_text(conn(), "SELECT environment FROM declaration WHERE item_id = " + std::to_string(item));
  }
  // `env` must be a known environment word, as the parsed value is used without a check. A failed
  // ASSERT_TRUE leaves just this helper, not the calling test.
  void declare(std::int64_t item, std::string_view env) {
    ASSERT_TRUE(vault().set_declaration_environment(item, *agents::parse<agents::Environment>(env)));
  }
};

TEST_F(CorrectionsTest, AProposalIsStoredOnceWhateverBecameOfIt) {
  const auto item = add_login(vault(), "Propose", "pw-propose-1");
  auto first = vault().propose_correction(item, CorrectionKind::Environment, "  production ", {{"signal", "prefix"}});
  ASSERT_TRUE(first && *first);
  auto stored = vault().query_corrections(CorrectionClause::ById, **first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->front().proposed, "production");
  EXPECT_EQ(query_text(conn(), "SELECT facts FROM correction WHERE id = " + std::to_string(**first)),
            R"({"signal":"prefix"})");
  // The facts differ from those of the first proposal, yet it counts as the same one: item, kind
  // and text are equal.
  EXPECT_EQ(vault().propose_correction(item, CorrectionKind::Environment, "production", {}), std::nullopt);
  ASSERT_TRUE(vault().settle_correction(**first, true));
  // Being ignored does not clear the way for the same proposal.
  EXPECT_EQ(vault().propose_correction(item, CorrectionKind::Environment, "production", {}), std::nullopt);
  // One character above kMaxProposed.
  EXPECT_EQ(vault().propose_correction(item, CorrectionKind::Project, std::string(501, 'p'), {}).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().propose_correction(999999, CorrectionKind::Project, "shop", {}).error(), VaultErrorKind::NotFound);
  // A settled correction cannot be decided again, not even the other way.
  EXPECT_EQ(vault().settle_correction(**first, false).error(), VaultErrorKind::Conflict);
}

TEST_F(CorrectionsTest, SettlingAppliesTheDeclarationChange) {
  const auto item = add_login(vault(), "Settle", "pw-settle-1");
  declare(item, "production");
  // Any text is accepted as a proposal; "prod" fails when it is to be applied, and the correction
  // then stays open.
  auto bad = vault().propose_correction(item, CorrectionKind::Environment, "prod", {});
  ASSERT_TRUE(bad && *bad);
  EXPECT_EQ(vault().settle_correction(**bad, false).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().query_corrections(CorrectionClause::ById, **bad)->front().state, CorrectionState::Open);

  // The item is at production, the proposal says development and the facts say staging. Ending at
  // staging shows that ignoring follows the facts and not the proposed text.
  auto raised = vault().propose_correction(item, CorrectionKind::Environment, "development", {{"raised_from", "staging"}});
  ASSERT_TRUE(raised && *raised);
  ASSERT_TRUE(vault().settle_correction(**raised, true));
  EXPECT_EQ(environment(item), "staging");

  auto project = vault().propose_correction(item, CorrectionKind::Project, "shop", {});
  ASSERT_TRUE(project && *project);
  ASSERT_TRUE(vault().settle_correction(**project, false));
  EXPECT_EQ(query_text(conn(), "SELECT project FROM declaration WHERE item_id = " + std::to_string(item)), "shop");
  // The newest interaction is the one that the last settling recorded.
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM owner_interaction ORDER BY id DESC LIMIT 1"), "project shop accepted");
}

TEST_F(CorrectionsTest, OwnerCheckWhenTheItemWouldBecomeMilder) {
  const auto item = add_login(vault(), "Check", "pw-check-1");
  // Both dereferences need a newly stored correction, so each call below must propose a different
  // word; a repeat would give an empty value.
  const auto propose = [&](std::string word, nlohmann::json facts) {
    return **vault().propose_correction(item, CorrectionKind::Environment, word, facts);
  };
  const auto production = propose("production", {});
  const auto local = propose("local", {});
  const auto from_staging = propose("development", {{"raised_from", "staging"}});
  // The number 3 is a recorded raise that cannot be read, which must lead to the owner and not be
  // taken as no raise.
  const auto from_number = propose("staging", {{"raised_from", 3}});
  const auto no_raise = propose("testing", nlohmann::json::object({{"x", 1}}));
  // Without a declaration the item counts as production.
  EXPECT_FALSE(vault().needs_owner_check_for_correction(production, false));
  EXPECT_TRUE(vault().needs_owner_check_for_correction(local, false));
  EXPECT_TRUE(vault().needs_owner_check_for_correction(from_staging, true));
  EXPECT_TRUE(vault().needs_owner_check_for_correction(from_number, true));
  // With the item already at local, neither local nor staging is milder, so the same decisions
  // that needed the owner above no longer do.
  declare(item, "local");
  EXPECT_FALSE(vault().needs_owner_check_for_correction(local, false));
  EXPECT_FALSE(vault().needs_owner_check_for_correction(from_staging, true));
  EXPECT_TRUE(vault().needs_owner_check_for_correction(99999, false));
  // Nothing was raised, so ignoring changes nothing and needs no owner, whatever the item's
  // environment.
  EXPECT_FALSE(vault().needs_owner_check_for_correction(no_raise, true));
}

}  // namespace
}  // namespace tovrel::vault
