/*
 * Exercises suggestions both through a real test vault and as plain functions. The first test
 * saves declarations with and without a suggestion and counts the outcome rows that result. The
 * second covers the text form of field lists and the inputs that save_declaration refuses, then
 * locks the vault to see which errors remain.
 */
#include "vault/suggestions.hpp"

#include <gtest/gtest.h>

#include "vault/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using suggestions::DeclarationField;
using suggestions::SuggestedDeclaration;
using testing::add_login;
using testing::query_int;

// Takes only the project as an argument, because the tests vary that text to probe trimming,
// length and control characters.
agents::Declaration declared(std::string project) {
  agents::Declaration d;
  d.project = std::move(project);
  d.environment = agents::Environment::Production;
  d.risk = agents::RiskLevel::High;
  d.scope = agents::Scope::Admin;
  d.reversibility = agents::Reversibility::Irreversible;
  return d;
}

class SuggestionsTest : public testing::VaultTest {};

TEST_F(SuggestionsTest, OnlyTheFirstSaveWithASuggestionRecordsAnOutcome) {
  const auto item = add_login(vault(), "Suggested", "pw-suggest-1");
  const SuggestedDeclaration matching;  // production, high, admin, irreversible, no provider
  auto first = vault().save_declaration(item, declared("  shop "), std::nullopt, matching);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->changed.empty());
  // The project was passed as "  shop ", so the stored value shows that saving trims it.
  EXPECT_EQ(testing::query_text(conn(), "SELECT project FROM declaration WHERE item_id = " + std::to_string(item)),
            "shop");
  // A second save of the same item succeeds but yields an empty optional: no outcome is recorded.
  auto again = vault().save_declaration(item, declared("blog"), std::nullopt, matching);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto stats = vault().suggestion_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total, 1u);
  EXPECT_EQ(stats->accepted, 1u);

  const auto other = add_login(vault(), "Suggested 2", "pw-suggest-2");
  // This item's first save carries no suggestion, so the later save with one comes too late to
  // record an outcome. The single row counted below is the first item's.
  ASSERT_TRUE(vault().save_declaration(other, declared("shop"), std::nullopt, std::nullopt));
  ASSERT_TRUE(vault().save_declaration(other, declared("shop"), std::nullopt, matching));
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM suggestion_outcome"), 1);
}

TEST_F(SuggestionsTest, ChangedFieldsKeepTheirOrderAndInputsAreChecked) {
  SuggestedDeclaration s;
  s.provider = "stripe";
  s.risk = agents::RiskLevel::Medium;
  const auto changed = s.changed_fields(declared("shop"), std::nullopt);
  EXPECT_EQ(changed, (std::vector<DeclarationField>{DeclarationField::Provider, DeclarationField::Risk}));
  EXPECT_EQ(suggestions::join_fields(changed), "provider,risk");
  EXPECT_EQ(suggestions::split_fields("risk,,scope"),
            (std::vector<DeclarationField>{DeclarationField::Risk, DeclarationField::Scope}));
  // One unknown piece fails the whole list; the "risk" already parsed is discarded.
  EXPECT_EQ(suggestions::split_fields("risk,colour").error(), VaultErrorKind::Storage);

  const auto item = add_login(vault(), "Checked", "pw-suggest-3");
  // The project's limit is probed from both sides: 65 letters are refused here and 64 are accepted
  // below.
  EXPECT_EQ(vault().save_declaration(item, declared(std::string(65, 'p')), std::nullopt, std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_TRUE(vault().save_declaration(item, declared(std::string(64, 'p')), std::nullopt, std::nullopt));
  EXPECT_EQ(vault().save_declaration(item, declared("a\tb"), std::nullopt, std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  // An empty provider text is refused, whereas an absent provider is accepted by the other saves.
  EXPECT_EQ(vault().save_declaration(item, declared("shop"), std::string(""), std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().declaration_provider(item), std::nullopt);
  EXPECT_EQ(vault().save_declaration(999999, declared("shop"), std::nullopt, std::nullopt).error(),
            VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().lock());
  // Item id 0 is reported as InvalidInput even though the vault is now locked, so the id is
  // checked before the lock state. The statistics take no argument and report Locked.
  EXPECT_EQ(vault().declaration_provider(0).error(), VaultErrorKind::InvalidInput);
  auto empty = vault().suggestion_stats();
  EXPECT_EQ(empty.error(), VaultErrorKind::Locked);
}

}  // namespace
}  // namespace tovrel::vault
