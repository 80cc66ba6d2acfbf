#include "broker/access_once/answers.hpp"

#include <gtest/gtest.h>

#include "broker/access_once/scoped_fixture.hpp"

namespace tovrel::broker::access_once {
namespace {

using namespace std::chrono_literals;
namespace owner_auth = approvals::owner_auth;
using vault::access_request::Choice;
using vault::access_request::DeviceKind;
using vault::access_request::ReceiptChoice;

class LocalAnswerTest : public testing::ScopedRequestTest {
 protected:
  std::string digest(std::uint64_t id) { return v().query_scoped_access(id)->front().digest; }
  owner_auth::OwnerProof proof_for(std::uint64_t id) {
    return owner_auth::OwnerProof::issue(owner_auth::act::AllowScopedAttempt{digest(id), id},
                                         owner_auth::CheckMethod::Passphrase, v().epoch());
  }
  std::string state(std::uint64_t id) { return v().query_scoped_access(id)->front().state; }
};

TEST_F(LocalAnswerTest, AllowNeedsAFreshProofForThisRequest) {
  const auto id = open_request({"api.stripe.com"});

  auto old = proof_for(id);
  old.issued_at -= 61s;
  auto other_request = owner_auth::OwnerProof::issue(owner_auth::act::AllowScopedAttempt{digest(id), id + 1},
                                                     owner_auth::CheckMethod::TouchId, v().epoch());
  auto other_epoch = proof_for(id);
  other_epoch.session[0] ^= 1;

  struct Case {
    std::optional<owner_auth::OwnerProof> proof;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "A fresh owner check is required."},
      {other_request, "The owner check was for another action. Tovrel did nothing."},
      {other_epoch, "The vault was locked after the owner check. Confirm again. Tovrel did nothing."},
      {old, "The owner check is too old. Confirm again. Tovrel did nothing."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_answer(v(), id, true, c.proof), c.message);
    EXPECT_EQ(state(id), "open");
  }

  EXPECT_EQ(local_answer(v(), id, true, proof_for(id)), std::nullopt);
  EXPECT_EQ(state(id), "allowed_once");
  const auto r = v().query_scoped_access(id)->front().receipt;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReceiptChoice::AllowOnce);
  EXPECT_EQ(r->device_kind, DeviceKind::Mac);

  // Only one answer is ever recorded.
  EXPECT_EQ(local_answer(v(), id, false, std::nullopt), "The request was answered, expired or changed.");
  EXPECT_EQ(local_answer(v(), id + 100, false, std::nullopt), "The request is unavailable.");
}

TEST_F(LocalAnswerTest, DenyNeedsNoProofAndRecordsThisMac) {
  const auto id = open_request({"api.stripe.com"});
  EXPECT_EQ(local_answer(v(), id, false, std::nullopt), std::nullopt);
  EXPECT_EQ(state(id), "denied");
  const auto r = v().query_scoped_access(id)->front().receipt;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReceiptChoice::Deny);
  EXPECT_EQ(r->device_kind, DeviceKind::Mac);
  EXPECT_EQ(r->answered_by, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(r->device_name, "Mac");
}

TEST_F(LocalAnswerTest, ARequestForLocalReviewCanOnlyBeDenied) {
  const auto id = open_request({}, {Choice::Deny});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(local_answer(v(), id, true, proof_for(id)), "The request was answered, expired or changed.");
  EXPECT_EQ(local_answer(v(), id, false, std::nullopt), std::nullopt);
}

TEST(ShortTextTest, EscapesThenCutsAtACharacterBoundary) {
  EXPECT_EQ(short_text(std::string(100, 'n'), 64), std::string(64, 'n'));
  const std::string wide = std::string(63, 'n') + "\u00e9";  // the last character needs 2 bytes
  EXPECT_EQ(short_text(wide, 64), std::string(63, 'n'));
  EXPECT_EQ(short_text("a\u202Eb", 64), "a\\u{202e}b");
}

}  // namespace
}  // namespace tovrel::broker::access_once
