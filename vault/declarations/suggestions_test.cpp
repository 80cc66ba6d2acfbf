/*
 * Exercises the declaration form's vault calls against a real test vault: saving an owner's
 * choice, comparing it with the suggestion shown, counting the outcomes and producing a suggestion
 * from a stored item. Data runs from suggest_declaration through prefilled() into
 * save_declaration, whose result holds an outcome only when one was recorded. The tests check
 * returned values and, where the vault call would not show the effect, read the tables through
 * conn(). Checks for a locked vault come last in their tests, since the vault stays locked from
 * there on.
 */
#include "vault/declarations/suggestions.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using suggestions::DeclarationField;
using suggestions::SuggestedDeclaration;
using testing::add_login;
using testing::query_int;

// Builds a declaration whose four choices equal the defaults of SuggestedDeclaration, so against
// an untouched suggestion nothing counts as changed. Tests vary the project, the provider or the
// suggestion to bring out one difference at a time.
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

// The outcome belongs to an item's very first save. A later save stores the declaration but yields
// an empty optional, and an item first saved without a suggestion gets no outcome afterwards
// either.
TEST_F(SuggestionsTest, OnlyTheFirstSaveWithASuggestionRecordsAnOutcome) {
  const auto item = add_login(vault(), "Suggested", "pw-suggest-1");
  const SuggestedDeclaration matching;  // production, high, admin, irreversible, no provider
  auto first = vault().save_declaration(item, declared("  shop "), std::nullopt, matching);
  // Two layers are checked: the Result says the save succeeded, the optional inside says an
  // outcome was recorded.
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->changed.empty());
  // Reads the row directly to show that the project is stored trimmed: "  shop " becomes "shop".
  EXPECT_EQ(testing::query_text(conn(), "SELECT project FROM declaration WHERE item_id = " + std::to_string(item)),
            "shop");
  auto again = vault().save_declaration(item, declared("blog"), std::nullopt, matching);
  ASSERT_TRUE(again);
  // Success with an empty optional, not an error: the second save went through but recorded
  // nothing, so the totals below stay at 1.
  EXPECT_FALSE(*again);
  auto stats = vault().suggestion_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total, 1u);
  EXPECT_EQ(stats->accepted, 1u);

  const auto other = add_login(vault(), "Suggested 2", "pw-suggest-2");
  ASSERT_TRUE(vault().save_declaration(other, declared("shop"), std::nullopt, std::nullopt));
  ASSERT_TRUE(vault().save_declaration(other, declared("shop"), std::nullopt, matching));
  // Still the single row of the first item. The second item's first save had no suggestion, and
  // the matching one given with its second save came too late to count.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM suggestion_outcome"), 1);
}

// Covers the text form of the field list and the limits on what a save accepts. Each refusal is
// checked by its error kind, because callers can tell InvalidInput, NotFound and Storage apart.
TEST_F(SuggestionsTest, ChangedFieldsKeepTheirOrderAndInputsAreChecked) {
  SuggestedDeclaration s;
  s.provider = "stripe";
  s.risk = agents::RiskLevel::Medium;
  // The suggestion names stripe and the save names no provider, and Medium meets High, so two
  // parts differ. Environment, scope and reversibility are equal and stay out of the list.
  const auto changed = s.changed_fields(declared("shop"), std::nullopt);
  EXPECT_EQ(changed, (std::vector<DeclarationField>{DeclarationField::Provider, DeclarationField::Risk}));
  EXPECT_EQ(suggestions::join_fields(changed), "provider,risk");
  EXPECT_EQ(suggestions::split_fields("risk,,scope"),
            (std::vector<DeclarationField>{DeclarationField::Risk, DeclarationField::Scope}));
  EXPECT_EQ(suggestions::split_fields("risk,colour").error(), VaultErrorKind::Storage);

  const auto item = add_login(vault(), "Checked", "pw-suggest-3");
  // The project limit lies between these two saves: 65 characters are refused, 64 are accepted.
  EXPECT_EQ(vault().save_declaration(item, declared(std::string(65, 'p')), std::nullopt, std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_TRUE(vault().save_declaration(item, declared(std::string(64, 'p')), std::nullopt, std::nullopt));
  EXPECT_EQ(vault().save_declaration(item, declared("a\tb"), std::nullopt, std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  // An empty provider text is not the same as no provider: std::nullopt is accepted above, "" is
  // refused.
  EXPECT_EQ(vault().save_declaration(item, declared("shop"), std::string(""), std::nullopt).error(),
            VaultErrorKind::InvalidInput);
  // The accepted save named no provider, and the refused ones after it left that unchanged.
  EXPECT_EQ(vault().declaration_provider(item), std::nullopt);
  EXPECT_EQ(vault().save_declaration(999999, declared("shop"), std::nullopt, std::nullopt).error(),
            VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().lock());
  // The id is checked before the lock: with the vault locked, id 0 still gives InvalidInput rather
  // than Locked.
  EXPECT_EQ(vault().declaration_provider(0).error(), VaultErrorKind::InvalidInput);
  auto empty = vault().suggestion_stats();
  EXPECT_EQ(empty.error(), VaultErrorKind::Locked);
}

// Follows one item through the whole path: stored data, signals, prefilled form, save. The title,
// notes, token and bound variable name each give the suggestion something to work from.
TEST_F(SuggestionsTest, SuggestsFromWhatTheStoredItemHolds) {
  ItemDraft draft;
  draft.title = "Billing prod";
  draft.notes = "Dashboard: https://dashboard.stripe.com/apikeys";
  draft.tags = {"payments"};
  draft.kind = CredentialKind::ApiKey;
  draft.fields.push_back(Field{"token", SecretValue("sk_live_51HxYzSuggest"), true});
  auto added = vault().add(std::move(draft));
  ASSERT_TRUE(added);
  // The binding needs the id that add() returned, so it can only follow the add. It must precede
  // suggest_declaration for the variable name to be seen.
  ASSERT_TRUE(vault().set_env_binding_with(added->id, "STRIPE_SECRET_KEY", "token", std::nullopt));

  auto s = vault().suggest_declaration(static_cast<std::uint64_t>(added->id));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->provider, "stripe");
  // Compared as a vector, so the order of the signals is part of what is expected, not just their
  // presence.
  EXPECT_EQ(s->signals, (std::vector<std::string>{"stripe/live-secret-key", "stripe/variable-name", "stripe/name",
                                                  "stripe/host", "general/production-word"}));
  EXPECT_EQ(s->strong_environment, agents::Environment::Production);
  ASSERT_TRUE(s->reversibility);
  EXPECT_EQ(s->reversibility->value, agents::Reversibility::Irreversible);
  // prefilled() turns the raw suggestion into the form's five parts, and from_signals names all
  // five here, so none is a mere default.
  const auto shown = s->prefilled();
  EXPECT_EQ(shown.from_signals, (std::vector<DeclarationField>{DeclarationField::Provider, DeclarationField::Environment,
                                                               DeclarationField::Risk, DeclarationField::Scope,
                                                               DeclarationField::Reversibility}));

  // The suggested provider is one the declaration may name; an unknown one is refused.
  auto saved = vault().save_declaration(added->id, declared("billing"), shown.provider, shown);
  // An empty changed list shows that the prefilled choices were production, high, admin and
  // irreversible, the values declared() sets, and that the provider matched too.
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE((*saved)->changed.empty());
  auto declared_provider = vault().declaration_provider(added->id);
  ASSERT_TRUE(declared_provider);
  EXPECT_EQ(*declared_provider, std::optional<std::string>("stripe"));
  EXPECT_EQ(vault().save_declaration(added->id, declared("billing"), std::string("nosuch"), std::nullopt).error(),
            VaultErrorKind::InvalidInput);
}

// A suggestion without evidence is a success with nothing in it. Errors are kept for an item that
// does not exist and for a locked vault.
TEST_F(SuggestionsTest, SuggestingNeedsAnExistingItemAndAnUnlockedVault) {
  const auto plain = add_login(vault(), "Groceries", "hunter2");
  auto nothing = vault().suggest_declaration(static_cast<std::uint64_t>(plain));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->provider);
  EXPECT_TRUE(nothing->signals.empty());
  EXPECT_EQ(vault().suggest_declaration(999999).error(), VaultErrorKind::NotFound);
  // The largest unsigned value does not fit a signed 64-bit id. It has to come back as NotFound,
  // like any other unknown id, instead of wrapping to some negative number.
  EXPECT_EQ(vault().suggest_declaration(UINT64_MAX).error(), VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().lock());
  // The item exists, so only the lock can be the reason for this error.
  EXPECT_EQ(vault().suggest_declaration(static_cast<std::uint64_t>(plain)).error(), VaultErrorKind::Locked);
}

}  // namespace
}  // namespace tovrel::vault
