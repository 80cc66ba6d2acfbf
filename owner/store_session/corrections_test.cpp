/*
 * Checks which corrections are offered as suggestions, which answers need an owner proof, and what
 * the small removal calls say when there is nothing to remove. Tests add an item, raise a
 * correction on it through the vault guard and then answer it through the session.
 */
#include "owner/store_session/corrections.hpp"

#include <gtest/gtest.h>

#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/declarations/suggestions.hpp"
#include "vault/learning_store/bouncer_scopes.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::agent_items::CorrectionKind;
using vault::agents::Environment;

// The helpers look for a correction by its id instead of comparing the whole list, so other open
// corrections do not disturb a test.
class CorrectionsTest : public owner::testing::SharedSessionTest {
 protected:
  // An open correction of the item's environment, proposing `to`, raised from `from`.
  static std::int64_t propose(std::int64_t item, std::string_view to, std::string_view from = "production") {
    auto guard = s().unlocked();
    // The result has two layers, an error or an optional id, so both are tested before the double
    // dereference. A failure is recorded and gives 0.
    auto id = (*guard)->propose_correction(item, CorrectionKind::Environment, to,
                                           nlohmann::json{{"raised_from", std::string(from)}});
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }
  static bool listed(std::int64_t correction) {
    const auto open = s().open_suggestions().value();
    // The loop variable hides the session accessor s() inside the loop, so the list is fetched
    // before it.
    for (const auto& s : open) {
      if (s.correction.id == correction) return true;
    }
    return false;
  }
};

TEST_F(CorrectionsTest, SuggestionsPairOpenCorrectionsWithTheirItems) {
  const auto kept = add_api_key("Corrected key", "corrected-token-1");
  const auto archived = add_api_key("Archived corrected key", "corrected-token-2");
  const auto gone = add_api_key("Deleted corrected key", "corrected-token-3");
  const auto a = propose(kept, "development");
  const auto b = propose(archived, "development");
  const auto c = propose(gone, "development");
  ASSERT_TRUE(s().archive(archived));
  // The 1 is the revision of an item that has not been changed since it was added.
  ASSERT_TRUE(s().delete_item(gone, 1));
  auto suggestions = s().open_suggestions();
  ASSERT_TRUE(suggestions) << suggestions.error().message;
  EXPECT_TRUE(listed(a));
  EXPECT_TRUE(listed(b)) << "an archived item is still listed";
  EXPECT_FALSE(listed(c)) << "a deleted item's correction is left out";
  for (const auto& s : *suggestions) {
    if (s.correction.id == a) {
      EXPECT_EQ(s.item.name, "Corrected key");
    }
  }
}

// Both answers go without a proof. Development is refused and leaves the correction open, which is
// why Production can still settle it afterwards. Answering a third time gives "conflict", because
// the correction is no longer open.
TEST_F(CorrectionsTest, AnswersThatLowerTheCarefulnessNeedAProof) {
  const auto item = add_api_key("Production key", "production-token-1");
  const auto correction = propose(item, "development");
  EXPECT_TRUE(s().answer_needs_check(correction, false, Environment::Development));
  EXPECT_EQ(s().answer_correction(correction, item, false, Environment::Development, std::nullopt).error(),
            (ModelError{"owner_check_required",
                        "This answer makes the bouncer less careful. It needs the passphrase."}));
  EXPECT_FALSE(s().answer_needs_check(correction, false, Environment::Production));
  auto kept = s().answer_correction(correction, item, false, Environment::Production, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, Environment::Production);
  EXPECT_EQ(s().declaration(item).value()->environment, Environment::Production);
  EXPECT_EQ(s().answer_correction(correction, item, false, Environment::Production, std::nullopt).error(),
            (ModelError{"conflict", "The suggestion no longer waits. Nothing changed."}));
}

TEST_F(CorrectionsTest, AProofForTheItemLetsAnyAnswerThrough) {
  const auto item = add_api_key("Development key", "development-token-1");
  const auto other = add_api_key("Other key", "development-token-2");
  const auto correction = propose(item, "development");
  const OwnerAction settings = act::ChangeItemAgentSettings{static_cast<std::uint64_t>(item)};
  // The proof names the first item while the call names the other, so it is refused before the
  // correction is looked at.
  EXPECT_EQ(s().answer_correction(correction, other, false, std::nullopt, proof(settings)).error().code,
            "owner_check_required");
  EXPECT_EQ(s().answer_correction(correction, 0, false, std::nullopt, std::nullopt).error().code, "invalid_input");
  // The conflict is reported even without a proof, since the match of correction and item is
  // tested before the carefulness of the answer.
  EXPECT_EQ(s().answer_correction(correction, other, false, std::nullopt, std::nullopt).error().code, "conflict")
      << "the correction belongs to another item";
  // No environment is given, so the result is the one the correction proposed.
  auto accepted = s().answer_correction(correction, item, false, std::nullopt, proof(settings));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, Environment::Development);
  EXPECT_FALSE(listed(correction));
}

// Ids below 1 are invalid input, while a well-formed id that matches nothing is simply false.
TEST_F(CorrectionsTest, ScopesAndListedItemsRemovedQuietly) {
  EXPECT_EQ(s().remove_evaluation_scope(0).error().code, "invalid_input");
  EXPECT_FALSE(s().remove_evaluation_scope(424242).value());
  EXPECT_EQ(s().evaluation_scopes(0).error().code, "invalid_input");
  const auto item = add_api_key("Scoped key", "scoped-token-1");
  EXPECT_TRUE(s().evaluation_scopes(item)->empty());
  auto agent = s().register_agent("lister");
  ASSERT_TRUE(agent);
  // The agent is freshly registered and has no list entry for the item, so nothing is removed and
  // no error is raised.
  EXPECT_FALSE(s().remove_listed_item(agent->agent.id, item).value());
  EXPECT_TRUE(s().suggestion_stats());
}

}  // namespace
}  // namespace tovrel::owner::owner_store
