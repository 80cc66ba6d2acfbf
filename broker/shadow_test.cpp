/*
 * Pins down when a candidate may be promoted or placed, what outcome its answer gives, and which
 * clients come out of a vault without activations. Refusals are compared as whole sentences, and
 * an empty optional means that nothing stands in the way. The outcome checks reuse one input and
 * change it between calls, so their order matters. Only the last test needs a vault; the others
 * work on plain values.
 */
#include "broker/shadow.hpp"

#include <gtest/gtest.h>

#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::shadow {
namespace {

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
  // With no decisions there is no share to compute, so the agreement is called unknown. Both lower
  // limits are inclusive: 95 of 100 passes and 94 of 100 does not. One allowed denial refuses even
  // full agreement.
  const Case cases[] = {
      {decided(0, 0, 0),
       "It has 0 of 100 owner decisions in shadow mode. Its agreement with you is not known, and promotion needs 95%."},
      {decided(100, 95, 0), std::nullopt},
      {decided(100, 94, 0), "Its agreement with you is 94.0%, and promotion needs 95%."},
      {decided(150, 150, 1), "It would allow 1 request(s) that you denied. Promotion needs zero."},
  };
  for (const auto& c : cases) EXPECT_EQ(promotion_refusal(c.summary), c.refusal);

  vault::candidate::CandidateRecord candidate;
  candidate.uploaded_to = "this-mac";
  EXPECT_FALSE(placement_refusal(candidate, "this-mac").has_value());
  EXPECT_EQ(placement_refusal(candidate, "https://brain.example.com"),
            "Its head set is not on the bouncer brain server https://brain.example.com yet, so it gives no shadow "
            "answers there. Tovrel uploads it first.");
  // No upload at all is refused just like an upload to another host.
  candidate.uploaded_to.reset();
  EXPECT_EQ(placement_refusal(candidate, "this-mac"),
            "Its head set is not on the bouncer brain on this Mac yet, so it gives no shadow answers there. Tovrel "
            "uploads it first.");
}

TEST(CandidateAnswer, OnlyAVerdictGivesAnOutcome) {
  ShadowInput input;
  input.facts.declarations = {vault::agents::Declaration{}};
  input.facts.user_request_sent = true;
  input.facts.analysis.known_safe = true;
  EXPECT_EQ(candidate_answer(std::nullopt, input), CandidateOutcome::NoAnswer);
  // A failed verdict counts as a missing one, even though the facts alone would allow the command.
  EXPECT_EQ(candidate_answer(bouncer::VerdictResult(std::unexpected(std::string("x"))), input), CandidateOutcome::NoAnswer);
  const bouncer::VerdictResult sure = bouncer::BouncerVerdict{{{"task_match", 0.99}}, "cand"};
  EXPECT_EQ(candidate_answer(sure, input), CandidateOutcome::Run);
  input.facts.analysis.known_safe = false;
  const bouncer::VerdictResult unsure = bouncer::BouncerVerdict{{{"task_match", 0.1}}, "cand"};
  EXPECT_EQ(candidate_answer(unsure, input), CandidateOutcome::Ask);
}

class ShadowModels : public vault::testing::VaultTest {};

TEST_F(ShadowModels, WithoutActivationsTheClientAnswersUnpinned) {
  const auto client = *bouncer::BouncerClient::make("http://127.0.0.1:8770");
  const auto models_of = models(vault(), client);
  ASSERT_TRUE(models_of.active.has_value());
  EXPECT_FALSE(models_of.active->expected_heads().has_value());
  EXPECT_FALSE(models_of.candidate.has_value());
  EXPECT_FALSE(models(vault(), std::nullopt).active.has_value());
  // A loopback address gives the same key that placement_refusal compares with `uploaded_to`.
  EXPECT_EQ(host_key(client), "this-mac");
}

}  // namespace
}  // namespace tovrel::broker::shadow
