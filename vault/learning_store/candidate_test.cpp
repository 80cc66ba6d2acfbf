/*
 * Follows candidate models through the vault operations: registration, shadow recording, the
 * promotion gate, roll-back and the clean-up of old rows. A candidate must be registered before
 * shadow decisions can be recorded for it, and registering another one ends its shadow run.
 * Promotion reads the stored decisions, and a roll-back takes the id of the activation that
 * promotion returned. Tests that need many rows insert them with one recursive SQL statement, then
 * make the last call through the vault so that its own checks and trims run.
 */
#include "vault/learning_store/candidate.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using candidate::CandidateOutcome;
using candidate::CandidateState;
using candidate::NewCandidate;
using candidate::OwnerDecision;
using candidate::ShadowEntry;
using testing::query_int;
using testing::query_text;

// Valid in each field as long as the version is, so a test can spoil one field and know which one
// caused the refusal.
NewCandidate model(std::string version) {
  return {std::move(version), "", "/models/heads", std::string(64, 'a'), "trained"};
}

class ModelsTest : public testing::VaultTest {
 protected:
  // `owner_decided` shadow decisions where the owner decided: first the allowed owner
  // denials, then `agreed` agreeing ones, then disagreeing ones. Written in one statement;
  // record_shadow itself is tested on its own.
  void shadow(std::int64_t id, int owner_decided, int agreed, int allowed_denials = 0) {
    // Row i runs from 0 to owner_decided - 1. With 100 decided, 95 agreed and no denials, rows 0
    // to 94 are run/allow and rows 95 to 99 are ask/allow, which disagree. The first row is
    // written without a test, so owner_decided must be at least 1, and agreed plus allowed_denials
    // must not exceed it.
    auto s = conn().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
        "INSERT INTO shadow_decision (candidate_id, at, real_outcome, candidate_outcome, owner_decision, facts) "
        "SELECT ?1, 1, 'run', CASE WHEN i < ?3 + ?4 THEN 'run' ELSE 'ask' END, "
        "CASE WHEN i < ?4 THEN 'deny' ELSE 'allow' END, '{}' FROM n");
    ASSERT_TRUE(s);
    s->bind(1, id).bind(2, owner_decided).bind(3, agreed).bind(4, allowed_denials);
    ASSERT_TRUE(s->run());
  }
};

TEST_F(ModelsTest, RegistrationReplacesTheShadowAndChecksInputs) {
  auto first = vault().register_candidate_from(model("v1"), std::nullopt, 10);
  ASSERT_TRUE(first);
  auto second = vault().register_candidate_from(model("v2"), std::pair{"https://brain.example", "job-1"}, 20);
  ASSERT_TRUE(second);
  auto list = vault().candidates(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list is newest first, so the back is v1, ended at the moment v2 was registered.
  EXPECT_EQ(list->back().state, CandidateState::Replaced);
  EXPECT_EQ(list->back().ended_at, 20u);
  EXPECT_EQ(list->front().state, CandidateState::Shadow);
  EXPECT_EQ(vault().shadow_candidate()->value().id, second->id);

  struct Case {
    const char* what;
    NewCandidate c;
    std::optional<std::pair<std::string, std::string>> remote;
  };
  auto upper = model("v3");
  upper.checkpoint_sha256 = std::string(63, 'a') + "A";
  auto nul = model("v3");
  // The length is given because a plain literal would end at the NUL and leave a valid path "a".
  nul.checkpoint = std::string("a\0b", 3);
  auto url = model("v3");
  url.url = std::string(201, 'u');
  auto report = model("v3");
  report.report = std::string(8193, 'r');
  const std::vector<Case> cases = {
      {"upper-case hash", upper, std::nullopt},
      {"this-mac job", model("v3"), std::pair{"this-mac", "job"}},
      {"job id with space", model("v3"), std::pair{"https://brain.example", "a job"}},
      {"nul checkpoint", nul, std::nullopt},
      {"url 201", url, std::nullopt},
      {"report 8193", report, std::nullopt},
      {"bad version", model("v 3"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vault().register_candidate_from(c.c, c.remote, 30).error(), VaultErrorKind::InvalidInput) << c.what;

  // The first candidate is no longer the shadow, so nothing is recorded; the call succeeds with
  // false instead of an error.
  EXPECT_FALSE(*vault().record_shadow({static_cast<std::int64_t>(first->id), 1, false, CandidateOutcome::Run,
                                       OwnerDecision::Allow, {}}));
  EXPECT_EQ(vault().mark_candidate_uploaded(999, std::nullopt), false);
  // this-mac is accepted as an upload target, though the cases above refuse it as the host of a
  // remote job.
  EXPECT_EQ(vault().mark_candidate_uploaded(static_cast<std::int64_t>(second->id), "this-mac"), true);
}

TEST_F(ModelsTest, ShadowFactsDropNonFiniteValuesAndKeepTheLastName) {
  auto c = vault().register_candidate_from(model("v1"), std::nullopt, 10);
  ASSERT_TRUE(c);
  // NaN and infinity are left out of the stored JSON, the second "b" wins over the first, and the
  // names come out sorted.
  ShadowEntry e{static_cast<std::int64_t>(c->id), 5, true, CandidateOutcome::Ask, OwnerDecision::Deny,
                {{"b", 1.5}, {"a", NAN}, {"c", INFINITY}, {"b", 2.0}, {"a2", 0.25}}};
  ASSERT_TRUE(*vault().record_shadow(e));
  EXPECT_EQ(query_text(conn(), "SELECT facts FROM shadow_decision"), R"({"a2":0.25,"b":2.0})");
  auto summary = vault().shadow_summary(static_cast<std::int64_t>(c->id));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->requests, 1u);
  // Asking counts as agreement when the owner denied. It also equals the real outcome, which asked
  // too.
  EXPECT_EQ(summary->agreed, 1u);
  EXPECT_EQ(summary->same_as_real, 1u);
  EXPECT_EQ(vault().shadow_summary(999).error(), VaultErrorKind::NotFound);
}

TEST_F(ModelsTest, PromotionGateAndRollBack) {
  struct Gate {
    int decided, agreed, allowed_denials;
    bool passes;
  };
  // Each failing row breaks one condition: 99 decisions are below 100, 94 of 100 is below 0.95,
  // and one allowed owner denial blocks even 99% agreement. The last row sits exactly on the
  // limit, 95 / 100 = 0.95, and passes.
  const std::vector<Gate> gates = {{99, 99, 0, false}, {100, 94, 0, false}, {100, 99, 1, false}, {100, 95, 0, true}};
  std::uint64_t at = 100;
  std::int64_t promoted = 0;
  for (const auto& g : gates) {
    // The clock moves twice per round, so the rounds register v100, v102, v104 and v106; the
    // activity text below depends on this.
    const std::uint64_t registered = at++;
    auto c = vault().register_candidate_from(model("v" + std::to_string(registered)), std::nullopt, registered);
    ASSERT_TRUE(c);
    shadow(static_cast<std::int64_t>(c->id), g.decided, g.agreed, g.allowed_denials);
    auto p = vault().promote_candidate(static_cast<std::int64_t>(c->id), at++);
    EXPECT_EQ(p.has_value(), g.passes) << g.decided << "/" << g.agreed;
    if (p) promoted = static_cast<std::int64_t>(p->id);
  }
  ASSERT_GT(promoted, 0);
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            "The owner promoted model v106 (candidate 4). Before: the default model. Shadow mode: 100 owner "
            "decisions, agreement 95.0%, 0 owner denials that it would allow.");
  auto active = vault().active_model();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->heads_sha256, std::string(64, 'a'));

  auto back = vault().roll_back_model(promoted, at++);
  ASSERT_TRUE(back);
  // No model was promoted before v106, so the roll-back returns to the default model, which has an
  // empty version and no digest.
  EXPECT_EQ(back->version, "");
  EXPECT_FALSE(back->heads_sha256);
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            "The owner rolled back model v106 to the default model.");
  EXPECT_EQ(vault().candidates(1)->front().state, CandidateState::RolledBack);
  // The newest activation is now a roll-back, which cannot itself be rolled back, and the
  // promotion is no longer the newest.
  EXPECT_EQ(vault().roll_back_model(static_cast<std::int64_t>(back->id), at).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().roll_back_model(promoted, at).error(), VaultErrorKind::InvalidInput);

  // Position 1 is v104, whose shadow run ended when v106 was registered.
  auto replaced = vault().candidates(10)->at(1);
  EXPECT_EQ(vault().promote_candidate(static_cast<std::int64_t>(replaced.id), at).error(), VaultErrorKind::InvalidInput);
}

TEST_F(ModelsTest, ShadowDecisionsAreTrimmedOnlyAtMultiplesOf64) {
  auto c = vault().register_candidate_from(model("v1"), std::nullopt, 1);
  ASSERT_TRUE(c);
  const auto id = static_cast<std::int64_t>(c->id);
  ASSERT_TRUE(conn().exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20095) "
                           "INSERT INTO shadow_decision (id, candidate_id, at, real_outcome, candidate_outcome, "
                           "owner_decision, facts) SELECT i, " + std::to_string(id) + ", 0, 'run', 'run', 'none', '{}' "
                           "FROM n").c_str()));
  const ShadowEntry e{id, 2, false, CandidateOutcome::Run, OwnerDecision::Allow, {}};
  ASSERT_TRUE(*vault().record_shadow(e));
  // The new row is 20096 = 64 * 314, so the trim runs and keeps the newest 20000 rows, ids 97 to
  // 20096.
  EXPECT_EQ(query_int(conn(), "SELECT MIN(id) FROM shadow_decision"), 97);
  ASSERT_TRUE(*vault().record_shadow(e));
  EXPECT_EQ(query_int(conn(), "SELECT MIN(id) FROM shadow_decision"), 97);
  // Row 20097 is no multiple of 64, so the table may stand above its limit until the next trim.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM shadow_decision"), 20'001);
}

TEST_F(ModelsTest, OldCandidatesArePrunedWithTheirShadowDecisions) {
  auto& c = conn();
  ASSERT_TRUE(c.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO model_candidate (id, version, url, checkpoint, checkpoint_sha256, created_at, state, report) "
      "SELECT i, 'v' || i, '', 'c', 'h', 0, 'replaced', '' FROM n; "
      "INSERT INTO shadow_decision (candidate_id, at, real_outcome, candidate_outcome, owner_decision, facts) "
      "VALUES (5, 0, 'run', 'run', 'none', '{}'), (30, 0, 'run', 'run', 'none', '{}');"));
  auto added = vault().register_candidate_from(model("v61"), std::nullopt, 1);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id, 61u);
  // Registration prunes as well: the 50 newest ids are 12 to 61. Candidate 5 goes with its shadow
  // decision, while the decision of candidate 30 stays.
  EXPECT_EQ(query_int(c, "SELECT MIN(id) FROM model_candidate"), 12);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM shadow_decision"), 1);
}

}  // namespace
}  // namespace tovrel::vault
