/*
 * Checks both ways of answering a request, at this machine with an owner proof and from a paired
 * device with a signature. The local tests spoil one part of a proof at a time and confirm that
 * the request stays open. The remote tests register a phone, a watch and another Mac with real
 * P-256 keys, sign answers as those devices would, and then verify and commit them. The vault's
 * stored state, receipt and key evidence are read back to show what was recorded.
 */
#include "broker/access_once/answers.hpp"

#include <gtest/gtest.h>

#include "broker/access_once/scoped_fixture.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::broker::access_once {
namespace {

using namespace std::chrono_literals;
namespace owner_auth = approvals::owner_auth;
using vault::access_request::Choice;
using vault::access_request::DeviceKind;
using vault::access_request::ReceiptChoice;
namespace qa = questions::access_request;

// The helpers read the record afresh on each call, so they show the state after the latest answer.
// They use the result unchecked and need an id that is stored.
class LocalAnswerTest : public testing::ScopedRequestTest {
 protected:
  std::string digest(std::uint64_t id) { return v().query_scoped_access(id)->front().digest; }
  owner_auth::OwnerProof proof_for(std::uint64_t id) {
    // Bound to the request's digest and id and to the vault's present epoch, the three things
    // local_answer compares before it looks at the proof's age.
    return owner_auth::OwnerProof::issue(owner_auth::act::AllowScopedAttempt{digest(id), id},
                                         owner_auth::CheckMethod::Passphrase, v().epoch());
  }
  std::string state(std::uint64_t id) { return v().query_scoped_access(id)->front().state; }
};

TEST_F(LocalAnswerTest, AllowNeedsAFreshProofForThisRequest) {
  const auto id = open_request({"api.stripe.com"});

  auto old = proof_for(id);
  // One second over a minute, which is already too old to be accepted.
  old.issued_at -= 61s;
  // The digest is right and the id is one too high, so this shows that the id is compared as well.
  auto other_request = owner_auth::OwnerProof::issue(owner_auth::act::AllowScopedAttempt{digest(id), id + 1},
                                                     owner_auth::CheckMethod::TouchId, v().epoch());
  auto other_epoch = proof_for(id);
  // Flipping a single bit is enough to make the session differ from the vault's epoch.
  other_epoch.session[0] ^= 1;

  struct Case {
    std::optional<owner_auth::OwnerProof> proof;
    std::string message;
  };
  // Each proof fails at a different check, and the distinct messages show which one stopped it.
  const Case cases[] = {
      {std::nullopt, "A fresh owner check is required."},
      {other_request, "The owner check was for another action. Tovrel did nothing."},
      {other_epoch, "The vault was locked after the owner check. Confirm again. Tovrel did nothing."},
      {old, "The owner check is too old. Confirm again. Tovrel did nothing."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_answer(v(), id, true, c.proof), c.message);
    // Checked after each refusal, because a failed attempt must leave the request open for the
    // valid proof below.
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
  // No request has this id, so the lookup fails before anything about the answer is checked.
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
  // The id and name come from the asker on the fixture's card, which local_answer copies into the
  // receipt.
  EXPECT_EQ(r->answered_by, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(r->device_name, "Mac");
}

TEST_F(LocalAnswerTest, ARequestForLocalReviewCanOnlyBeDenied) {
  // No hosts, and denial as the single choice offered on the card.
  const auto id = open_request({}, {Choice::Deny});
  ASSERT_NE(id, 0u);
  // The proof itself is valid, so the refusal comes from the vault when the answer is committed.
  // The denial on the next line succeeds, so the failed attempt did not close the request.
  EXPECT_EQ(local_answer(v(), id, true, proof_for(id)), "The request was answered, expired or changed.");
  EXPECT_EQ(local_answer(v(), id, false, std::nullopt), std::nullopt);
}

// A P-256 key that signs as a device does.
struct Signer {
  // Declared before public_key because members are initialised in order and the public key is
  // derived from this one.
  crypto::P256Key key = crypto::P256Key::generate().value();
  std::vector<std::uint8_t> public_key = key.public_key();
  std::string sign(std::span<const std::uint8_t> message) const {
    // Answers carry their signature as base64url text over the DER form.
    return codec::base64url_encode(key.sign_der(message).value());
  }
};

// Each device has its own seat number in the same team, so a test can send a valid answer through
// the wrong seat.
class RemoteAnswerTest : public testing::ScopedRequestTest {
 protected:
  static constexpr std::string_view kPhone = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr std::string_view kWatch = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  static constexpr std::string_view kOtherMac = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  static constexpr std::uint64_t kPhoneSeat = 5;

  void SetUp() override {
    // The base class goes first, because the registrations below need its vault.
    ScopedRequestTest::SetUp();
    using vault::trusted_device::TrustedDeviceKind;
    // The phone gets two different keys, one for signing and one for answers. The watch and the
    // other Mac are registered without an answer key, so they have nothing to allow with.
    ASSERT_TRUE(v().register_trusted_device(kPhone, "Phone", TrustedDeviceKind::Iphone, phone_sign_.public_key,
                                            std::span<const std::uint8_t>(phone_answer_.public_key)));
    ASSERT_TRUE(v().register_trusted_device(kWatch, "Watch", TrustedDeviceKind::Watch, watch_.public_key,
                                            std::nullopt));
    ASSERT_TRUE(v().register_trusted_device(kOtherMac, "Studio", TrustedDeviceKind::Mac, mac_.public_key,
                                            std::nullopt));
    ASSERT_TRUE(v().set_trusted_device_relay_id(kPhone, kTeam, kPhoneSeat));
    ASSERT_TRUE(v().set_trusted_device_relay_id(kWatch, kTeam, 6));
    ASSERT_TRUE(v().set_trusted_device_relay_id(kOtherMac, kTeam, 7));
  }

  // The device's signed answer to a stored request, made at `time` (now by default).
  qa::Answer answer(std::uint64_t id, Choice kind, std::string_view by, const Signer& signer,
                    std::optional<std::uint64_t> time = std::nullopt) {
    // The fields are copied from the stored card, so the answer is correct by default and a test
    // spoils just the part it passes in differently.
    const auto record = v().query_scoped_access(id).value().front();
    qa::Answer a;
    a.protocol = "tovrel-access-request";
    a.v = 1;
    a.part = "answer";
    a.qid = record.card.qid;
    a.request_id = record.card.request_id;
    a.asker = record.card.asker.device;
    a.by = std::string(by);
    a.kind = kind;
    a.digest = record.digest;
    a.expires_at = record.card.expires_at;
    a.time = time.value_or(vault::access_once::now());
    const qa::VerifiedCard card{record.card, vault::access_request::write_card(record.card), record.digest};
    // Signed last, because the message is built from the fields set above; changing one of them
    // afterwards could leave the signature not matching.
    a.signature = signer.sign(a.message(card).value());
    return a;
  }
  vault::VaultErrorKind refusal(std::uint64_t id, const qa::Answer& a, std::uint64_t seat) {
    auto verified = RemoteAccessAnswer::verify(v(), id, a, seat);
    // Io stands for an accepted answer. No test expects it, so a wrongly accepted answer shows up
    // as a mismatch.
    return verified ? vault::VaultErrorKind::Io : verified.error().kind();
  }
  std::string stored(std::uint64_t id, std::string_view column) {
    // The column name becomes part of the SQL text, so pass a fixed name.
    return vault::testing::query_text(**v().connection(),
                                      fmt::format("SELECT {} FROM access_request_v1 WHERE id = {}", column, id));
  }
  std::string state(std::uint64_t id) { return v().query_scoped_access(id)->front().state; }

  Signer phone_sign_, phone_answer_, watch_, mac_;
};

TEST_F(RemoteAnswerTest, AnAllowingAnswerIsCommittedOnceWithItsKeyEvidence) {
  const auto id = open_request({"api.stripe.com"});
  // Signed with the phone's answer key and sent through seat 5, as an allowance from the phone
  // requires.
  auto verified = RemoteAccessAnswer::verify(v(), id, answer(id, Choice::AllowOnce, kPhone, phone_answer_), kPhoneSeat);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(state(id), "open") << "verifying changes nothing";
  ASSERT_TRUE(verified->commit(v()));

  EXPECT_EQ(state(id), "allowed_once");
  const auto r = v().query_scoped_access(id)->front().receipt.value();
  EXPECT_EQ(r.answered_by, std::string(kPhone));
  EXPECT_EQ(r.device_name, "Phone");
  EXPECT_EQ(r.device_kind, DeviceKind::Iphone);
  EXPECT_EQ(r.kind, ReceiptChoice::AllowOnce);
  EXPECT_EQ(stored(id, "check_method"), "remote_face_id_answer_key");
  // The fingerprint is taken from the answer key, not the signing key, so it shows which key
  // approved the request.
  EXPECT_EQ(stored(id, "answer_key_fingerprint"), codec::hex_encode(crypto::sha256(phone_answer_.public_key)));

  // A second answer, from the device or from this computer, is refused.
  EXPECT_FALSE(verified->commit(v()));
  auto deny = RemoteAccessAnswer::verify(v(), id, answer(id, Choice::Deny, kPhone, phone_sign_), kPhoneSeat);
  // Passes whether verify or commit refuses; what matters is that the denial is not recorded.
  EXPECT_FALSE(deny && deny->commit(v()));
  EXPECT_EQ(local_answer(v(), id, false, std::nullopt), "The request was answered, expired or changed.");
  EXPECT_EQ(state(id), "allowed_once");
}

TEST_F(RemoteAnswerTest, ADenialIsCheckedWithTheSigningKey) {
  const auto id = open_request({"api.stripe.com"});
  // The watch has no answer key, yet its denial passes because denials are checked with the
  // signing key.
  auto verified = RemoteAccessAnswer::verify(v(), id, answer(id, Choice::Deny, kWatch, watch_), 6);
  ASSERT_TRUE(verified);
  ASSERT_TRUE(verified->commit(v()));
  EXPECT_EQ(state(id), "denied");
  EXPECT_EQ(v().query_scoped_access(id)->front().receipt->device_kind, DeviceKind::Watch);
  EXPECT_EQ(stored(id, "check_method"), "remote_sign_key");
  EXPECT_EQ(stored(id, "answer_key_fingerprint"), codec::hex_encode(crypto::sha256(watch_.public_key)));
}

TEST_F(RemoteAnswerTest, VerifyRefusals) {
  using E = vault::VaultErrorKind;
  const auto id = open_request({"api.stripe.com"});
  // A second request, from another agent, that offers denial alone.
  const auto review = open_request({}, {Choice::Deny}, vault::testing::add_agent(v(), "gemini", true));
  struct Case {
    std::string name;
    std::uint64_t request;
    qa::Answer answer;
    std::uint64_t seat;
    E refusal;
  };
  // In the first case the watch has no answer key, so verify stops with NotFound before looking at
  // the signature. The phone's allowance made with its signing key gets as far as the signature
  // check and fails there with InvalidInput. The answer dated 400 seconds back is stale, which is
  // reported as Expired. The last case uses an id larger than both requests, so it matches
  // neither.
  const Case cases[] = {
      {"a watch cannot allow with its signing key", id, answer(id, Choice::AllowOnce, kWatch, watch_), 6, E::NotFound},
      {"sent from another seat of the team", id, answer(id, Choice::AllowOnce, kPhone, phone_answer_), 6,
       E::NotFound},
      {"a Mac's answer", id, answer(id, Choice::Deny, kOtherMac, mac_), 7, E::NotFound},
      {"a device the vault does not hold", id,
       answer(id, Choice::Deny, "11111111-2222-4333-8444-555555555555", phone_sign_), kPhoneSeat, E::NotFound},
      {"an allowing answer signed with the signing key", id, answer(id, Choice::AllowOnce, kPhone, phone_sign_),
       kPhoneSeat, E::InvalidInput},
      {"an answer from before the card", id,
       answer(id, Choice::Deny, kPhone, phone_sign_, vault::access_once::now() - 400), kPhoneSeat, E::Expired},
      {"allowing what may only be denied", review, answer(review, Choice::AllowOnce, kPhone, phone_answer_),
       kPhoneSeat, E::InvalidInput},
      {"no such request", id + review + 1, answer(id, Choice::Deny, kPhone, phone_sign_), kPhoneSeat, E::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request, c.answer, c.seat), c.refusal) << c.name;
  // Both requests are still open, so none of the refused answers left a mark.
  EXPECT_EQ(state(id), "open");
  EXPECT_EQ(state(review), "open");
}

TEST_F(RemoteAnswerTest, CommitFailsAfterTheVaultWasLockedAndUnlocked) {
  const auto id = open_request({"api.stripe.com"});
  const auto allow = answer(id, Choice::AllowOnce, kPhone, phone_answer_);

  auto before_relock = RemoteAccessAnswer::verify(v(), id, allow, kPhoneSeat);
  ASSERT_TRUE(before_relock);
  // Unlocking with the same passphrase does not bring back the old epoch, so the answer verified
  // before is void.
  ASSERT_TRUE(v().lock());
  ASSERT_TRUE(v().unlock(vault::testing::kTestPassphrase));
  EXPECT_EQ(before_relock->commit(v()).error().kind(), vault::VaultErrorKind::NotFound);
  EXPECT_EQ(state(id), "open");

  // A request belongs to the unlocked period it was made in.
  EXPECT_EQ(refusal(id, allow, kPhoneSeat), vault::VaultErrorKind::InvalidInput);
}

TEST(ShortTextTest, EscapesThenCutsAtACharacterBoundary) {
  EXPECT_EQ(short_text(std::string(100, 'n'), 64), std::string(64, 'n'));
  // 63 one-byte letters and a 2-byte character make 65 bytes. Cutting at byte 64 would split the
  // character, so it is dropped whole and 63 bytes remain.
  const std::string wide = std::string(63, 'n') + "\u00e9";  // the last character needs 2 bytes
  EXPECT_EQ(short_text(wide, 64), std::string(63, 'n'));
  // The direction override becomes visible text, so it can't reorder what the owner reads.
  EXPECT_EQ(short_text("a\u202Eb", 64), "a\\u{202e}b");
}

}  // namespace
}  // namespace tovrel::broker::access_once
