/*
 * Pins the owner-facing sentences and the rules behind them for shadow candidates. The plain tests
 * feed hand-made summaries, records and verdicts to the pure functions, while the fixture tests
 * work on a real test vault. There a candidate is registered, given shadow decisions, marked as
 * uploaded, promoted and rolled back, each step relying on the state the one before left in the
 * vault. Sentences are compared in full, so a change of wording in the code must be made here too.
 */
#include "broker/brain/shadow.hpp"

#include <gtest/gtest.h>

#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::shadow {
namespace {

// Sets just the three counts that the refusal sentences are built from; the other fields keep
// their defaults.
vault::candidate::ShadowSummary decided(std::uint32_t count, std::uint32_t agreed, std::uint32_t denials) {
  vault::candidate::ShadowSummary s;
  s.shadow_decisions = count;
  s.agreed = agreed;
  s.allowed_owner_denials = denials;
  return s;
}

TEST(Promotion, RefusalSentences) {
  struct Case {
    vault::candidate::ShadowSummary summary;
    std::optional<std::string> refusal;
  };
  // The rows sit on the edges of the rule. 95 of 100 is exactly 0.95 and passes, while 94 of 100
  // is refused as 94.0%. With no decisions there is no ratio, so agreement is reported as not
  // known instead of 0%. In the last row 150 of 150 agree, yet a single allowed denial still
  // refuses.
  const Case cases[] = {
      {decided(0, 0, 0),
       "It has 0 of 100 owner decisions in shadow mode. Its agreement with you is not known, and promotion needs 95%."},
      {decided(100, 95, 0), std::nullopt},
      {decided(100, 94, 0), "Its agreement with you is 94.0%, and promotion needs 95%."},
      {decided(150, 150, 1), "It would allow 1 request(s) that you denied. Promotion needs zero."},
  };
  for (const auto& c : cases) EXPECT_EQ(promotion_refusal(c.summary), c.refusal);

  // Placement depends on uploaded_to being equal to the host key. A candidate on another host and
  // one that was never uploaded get the same sentence, with the host put in the owner's words
  // instead of the raw key.
  vault::candidate::CandidateRecord candidate;
  candidate.uploaded_to = "this-mac";
  EXPECT_FALSE(placement_refusal(candidate, "this-mac").has_value());
  EXPECT_EQ(placement_refusal(candidate, "https://brain.example.com"),
            "Its head set is not on the bouncer brain server https://brain.example.com yet, so it gives no shadow "
            "answers there. Tovrel uploads it first.");
  candidate.uploaded_to.reset();
  EXPECT_EQ(placement_refusal(candidate, "this-mac"),
            "Its head set is not on the bouncer brain on this computer yet, so it gives no shadow answers there. Tovrel "
            "uploads it first.");
}

// A request without a brain answer and one whose answer is an error both give NoAnswer, even
// though this input is known safe and runs with a high score. So a silent candidate is not counted
// as having allowed or asked.
TEST(CandidateAnswer, OnlyAVerdictGivesAnOutcome) {
  ShadowInput input;
  input.facts.declarations = {vault::agents::Declaration{}};
  input.facts.user_request_sent = true;
  input.facts.analysis.known_safe = true;
  EXPECT_EQ(candidate_answer(std::nullopt, input), CandidateOutcome::NoAnswer);
  EXPECT_EQ(candidate_answer(bouncer::VerdictResult(std::unexpected(std::string("x"))), input), CandidateOutcome::NoAnswer);
  const bouncer::VerdictResult sure = bouncer::BouncerVerdict{{{"task_match", 0.99}}, "cand"};
  EXPECT_EQ(candidate_answer(sure, input), CandidateOutcome::Run);
  // The second verdict lowers two things together: the command is no longer known safe and
  // task_match falls from 0.99 to 0.1. The pair turns Run into Ask.
  input.facts.analysis.known_safe = false;
  const bouncer::VerdictResult unsure = bouncer::BouncerVerdict{{{"task_match", 0.1}}, "cand"};
  EXPECT_EQ(candidate_answer(unsure, input), CandidateOutcome::Ask);
}

class ShadowModels : public vault::testing::VaultTest {};

// With no activation stored there is no version or head set to pin to, so the live client passes
// through without expected heads. Without a client there is no active brain at all. The loopback
// client's key is the fixed word for this computer, not its URL.
TEST_F(ShadowModels, WithoutActivationsTheClientAnswersUnpinned) {
  const auto client = *bouncer::BouncerClient::make("http://127.0.0.1:8770");
  const auto models_of = models(vault(), client);
  ASSERT_TRUE(models_of.active.has_value());
  EXPECT_FALSE(models_of.active->expected_heads().has_value());
  EXPECT_FALSE(models_of.candidate.has_value());
  EXPECT_FALSE(models(vault(), std::nullopt).active.has_value());
  EXPECT_EQ(host_key(client), "this-mac");
}

class Promoting : public vault::testing::VaultTest {
 protected:
  // Registers one candidate and writes its shadow decisions through the vault, so promote reads
  // counts the vault made itself. The record returned is the one from registration, taken before
  // those decisions were added.
  vault::candidate::CandidateRecord candidate(std::uint32_t agreeing, std::uint32_t denied_but_run) {
    vault::candidate::NewCandidate n;
    n.version = "tovrel-local-2";
    n.checkpoint = "/tmp/heads.safetensors";
    n.checkpoint_sha256 = std::string(64, 'a');
    n.report = "{}";
    auto made = vault().register_candidate_from(n, std::nullopt, 1000);
    EXPECT_TRUE(made.has_value());
    const auto id = static_cast<std::int64_t>(made->id);
    const auto add = [&](CandidateOutcome c, OwnerDecision o) {
      // A write that fails and a write that reports false both fail the test here, so the counts
      // that later steps need cannot fall short unnoticed.
      EXPECT_TRUE(vault().record_shadow({id, 1001, true, c, o, {}}).value_or(false));
    };
    // Run with Allow is an agreement, and Run with Deny is the allowed denial that blocks
    // promotion. candidate(100, 0) therefore gives 100 decisions at 100% agreement.
    for (std::uint32_t i = 0; i < agreeing; ++i) add(CandidateOutcome::Run, OwnerDecision::Allow);
    for (std::uint32_t i = 0; i < denied_but_run; ++i) add(CandidateOutcome::Run, OwnerDecision::Deny);
    return *made;
  }
  // Binds the proof to the vault's current epoch, which is what makes it valid until a test
  // changes a field.
  approvals::owner_auth::OwnerProof proof_for(approvals::owner_auth::OwnerAction action) {
    return approvals::owner_auth::OwnerProof::issue(std::move(action), approvals::owner_auth::CheckMethod::TouchId,
                                                    vault().epoch());
  }
  // The proof names both the version and the id, so it confirms one candidate and not whichever is
  // newest.
  approvals::owner_auth::OwnerProof promotion(const vault::candidate::CandidateRecord& c) {
    return proof_for(approvals::owner_auth::act::PromoteModel{c.version, c.id});
  }
};

// Each refusal below breaks one condition while the candidate stays the same. The proof refusals
// come although the candidate has no decisions either, which shows that the proof is judged before
// the counts.
TEST_F(Promoting, ACandidateMustEarnItAndTheOwnerMustConfirmThisPromotion) {
  const auto fresh = candidate(0, 0);
  const auto id = static_cast<std::int64_t>(fresh.id);
  EXPECT_EQ(promote(vault(), id, proof_for(approvals::owner_auth::act::RollBackModel{1}), 2000).error(),
            "The owner check was for another action. Tovrel did nothing.");
  auto stale = promotion(fresh);
  // Moves the issue time back by 61 seconds, which is past the age a proof may have.
  stale.issued_at -= std::chrono::seconds(61);
  EXPECT_EQ(promote(vault(), id, stale, 2000).error(), "The owner check is too old. Confirm again. Tovrel did nothing.");
  auto other_session = promotion(fresh);
  // Flipping one bit of the session is enough to make the proof belong to another unlock of the
  // vault.
  other_session.session[0] ^= 1;
  EXPECT_EQ(promote(vault(), id, other_session, 2000).error(),
            "The vault was locked after the owner check. Confirm again. Tovrel did nothing.");
  EXPECT_EQ(promote(vault(), id, promotion(fresh), 2000).error(),
            "Not promoted. It has 0 of 100 owner decisions in shadow mode. Its agreement with you is not known, and "
            "promotion needs 95%.");
  // The proof still names the registered candidate, but the missing record is what gets reported.
  // Id 0 on the next line gives the general sentence instead of the one for an unknown candidate.
  EXPECT_EQ(promote(vault(), 999, promotion(fresh), 2000).error(), "The vault has no such candidate brain.");
  EXPECT_EQ(promote(vault(), 0, promotion(fresh), 2000).error(), "The vault did not change the bouncer brain.");
  // None of the refused calls may leave an activation behind.
  EXPECT_TRUE(vault().model_activations(10)->empty());
}

TEST_F(Promoting, AnEarnedCandidateOnItsHostIsPromotedAndRolledBackOnce) {
  const auto ready = candidate(100, 0);
  const auto id = static_cast<std::int64_t>(ready.id);
  // The counts are sufficient here, so the missing upload is the one thing that still holds the
  // promotion back.
  EXPECT_EQ(promote(vault(), id, promotion(ready), 2000).error(),
            "Not promoted. Its head set is not on the bouncer brain on this computer yet, so it gives no shadow answers "
            "there. Tovrel uploads it first.");
  // The fixture vault has no hosting choice, so the host key is this computer's and the upload
  // must be marked for the same key.
  ASSERT_TRUE(vault().mark_candidate_uploaded(id, std::string_view(kThisMac)));
  auto promoted = promote(vault(), id, promotion(ready), 2000);
  ASSERT_TRUE(promoted.has_value()) << promoted.error();
  EXPECT_EQ(promoted->version, "tovrel-local-2");
  // The first promotion took the candidate out of shadow mode, so repeating the call with a fresh
  // proof cannot add a second activation.
  EXPECT_EQ(promote(vault(), id, promotion(ready), 2001).error(),
            "Not promoted. The candidate tovrel-local-2 is not in shadow mode.");

  // Uses the same id for the proof and for the call, so a refusal below comes from the state of
  // the activations and not from a mismatched proof.
  const auto undo = [&](std::uint64_t activation) {
    return roll_back(vault(), static_cast<std::int64_t>(activation),
                     proof_for(approvals::owner_auth::act::RollBackModel{activation}), 2002);
  };
  auto back = undo(promoted->id);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->action, vault::candidate::ActivationAction::Rollback);
  // After the rollback the newest activation is the rollback itself. The old promotion is no
  // longer newest, and the rollback is newest but not a promotion, so neither can be undone.
  EXPECT_EQ(undo(promoted->id).error(), "Not rolled back. The newest brain change is not this promotion.");
  EXPECT_EQ(undo(back->id).error(), "Not rolled back. The newest brain change is not this promotion.");
}

// Locked and NotFound have sentences of their own; Io stands for the failures that get the general
// one.
TEST(VaultMessage, ThreeSentences) {
  EXPECT_EQ(vault_message(vault::VaultErrorKind::Locked), "The vault is locked.");
  EXPECT_EQ(vault_message(vault::VaultErrorKind::NotFound), "The vault has no such brain record.");
  EXPECT_EQ(vault_message(vault::VaultErrorKind::Io), "The vault did not change the bouncer brain.");
}

}  // namespace
}  // namespace tovrel::broker::shadow
