/*
 * Checks the sentences of errors with data, and the order and limits of the owner gate. The
 * fixture issues one proof for one action and session; the gate tests then change the action, the
 * session or the age and compare the fault that comes back.
 */
#include "connect/error.hpp"

#include <gtest/gtest.h>

namespace tovrel::connect {
namespace {

namespace auth = broker::approvals::owner_auth;

TEST(ConnectErrorTest, TheKindsWithDataPutItIntoTheirSentence) {
  EXPECT_EQ(ConnectError::rate_limited(7).text(), "Tovrel Connect asks to wait 7 seconds.");
  EXPECT_EQ(ConnectError::refused_with_code(409, "stale_head").text(), "Tovrel Connect refused this step (409 stale_head).");
  EXPECT_EQ(ConnectError::owner_proof_rejected(OwnerProofFault::VaultLocked).text(),
            "The vault was locked after the owner check. Confirm again. Tovrel did nothing.");
  // LocalFailure has no case of its own in text(), so this covers the way through fixed_text() to
  // its last sentence.
  EXPECT_EQ(ConnectError(ConnectErrorKind::LocalFailure).text(), "Tovrel could not complete this step on this computer.");
  // Two rate limits compare by their seconds too.
  EXPECT_NE(ConnectError::rate_limited(1), ConnectError::rate_limited(2));
}

class OwnerGateTest : public ::testing::Test {
 protected:
  auth::Epoch session{1, 2, 3};
  auth::OwnerAction action = auth::act::NewRecoveryCode{"acc_aaaaaaaaaa"};
  // Members are initialised in the order they are declared, so the proof must stay below the
  // action and session it is issued from.
  auth::OwnerProof proof = auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, session);
};

TEST_F(OwnerGateTest, AFreshProofOfTheSameActionInTheSameSessionPasses) {
  EXPECT_TRUE(owner_gate(proof, action, session));
}

TEST_F(OwnerGateTest, TheFirstFailedTestNamesTheFault) {
  const auth::OwnerAction other = auth::act::NewRecoveryCode{"acc_bbbbbbbbbb"};
  const auth::Epoch reopened{9};
  auth::OwnerProof old = proof;
  // One second past the limit. Time that passes during the test only adds to the age, so the
  // result does not depend on speed.
  old.issued_at -= std::chrono::seconds(61);
  // The cases hold references, so the proofs, actions and sessions they name must outlive the
  // loop.
  struct Case {
    const auth::OwnerProof& proof;
    const auth::OwnerAction& action;
    const auth::Epoch& session;
    OwnerProofFault fault;
  } cases[] = {
      {proof, other, session, OwnerProofFault::WrongAction},
      // Another action decides before another session or an old proof does.
      {old, other, reopened, OwnerProofFault::WrongAction},
      {proof, action, reopened, OwnerProofFault::VaultLocked},
      {old, action, reopened, OwnerProofFault::VaultLocked},
      {old, action, session, OwnerProofFault::TooOld},
  };
  for (const auto& c : cases) {
    auto result = owner_gate(c.proof, c.action, c.session);
    // Stops the test here if the gate passes, since there would be no error to read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConnectError::owner_proof_rejected(c.fault)) << result.error();
  }
}

// Both calls fix the instant, so the limit is tested exactly: a >= in the gate would fail the
// first expectation.
TEST_F(OwnerGateTest, AProofSixtySecondsOldPassesAndOneNanosecondMoreIsTooOld) {
  const auto at = proof.issued_at + std::chrono::seconds(60);
  EXPECT_TRUE(owner_gate_at(proof, action, session, at));
  EXPECT_EQ(owner_gate_at(proof, action, session, at + std::chrono::nanoseconds(1)).error(),
            ConnectError::owner_proof_rejected(OwnerProofFault::TooOld));
}

}  // namespace
}  // namespace tovrel::connect
