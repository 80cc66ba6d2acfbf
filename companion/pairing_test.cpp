#include "companion/pairing.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "companion/crypto.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::companion::pairing {
namespace {

using namespace std::chrono_literals;
using wire::ErrorKind;
using wire::PairStatus;

class StepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return start_ + offset; }
  std::uint64_t unix_seconds() const override {
    // Both times grow by the same offset, so a window opened at offset 0 for 300 s reports
    // 1'700'000'300.
    return 1'700'000'000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(offset).count());
  }
  std::string name() const override { return "StepClock"; }
  std::chrono::steady_clock::duration offset{};

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A fixed value, so that the window and each Phone work from the same secret without passing it
// around.
SecretBytes secret() { return SecretBytes(std::vector<std::uint8_t>(32, 9)); }

// An iPhone's pairing request, signed with fresh keys and proven with the window's secret.
struct Phone {
  tovrel::crypto::P256Key request = *tovrel::crypto::P256Key::generate();
  tovrel::crypto::P256Key approval = *tovrel::crypto::P256Key::generate();
  wire::ValidPairRequest valid;
  std::string text;

  // The order matters: the text is built from the id, the name and both public keys, and both
  // signatures and the proof are then made over that text. Changing a field of valid afterwards
  // does not update text, the signatures or the proof.
  explicit Phone(std::string id = std::string(32, 'a'), std::string name = "Ada's iPhone") {
    valid.device_id = std::move(id);
    valid.device_name = std::move(name);
    valid.request_key = request.public_key();
    valid.approval_key = approval.public_key();
    text = *companion::crypto::pair_string(valid.device_id, valid.device_name, valid.request_key, valid.approval_key);
    valid.request_key_signature = *request.sign_der(codec::as_bytes(text));
    valid.approval_key_signature = *approval.sign_der(codec::as_bytes(text));
    const auto tag = tovrel::crypto::hmac_sha256(secret().bytes(), codec::as_bytes(text));
    std::ranges::copy(tag, valid.proof.begin());
  }
  std::string proof() const { return codec::base64url_encode(valid.proof); }
  // The candidate as the owner would confirm it; tests alter a copy to cause a mismatch.
  PairCandidate candidate() const {
    return {valid.device_id, valid.device_name, valid.request_key, valid.approval_key, valid.proof};
  }
};

// A vault check that refuses nothing, for tests that look only at the window.
const auto kVaultFine = [] { return std::optional<ErrorKind>(); };

class PairingWindow : public ::testing::Test {
 protected:
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  // Needs clock to be declared above it, since members are initialised in order of declaration.
  Pairing window{clock};
  Phone phone;

  void open_and_offer() {
    ASSERT_EQ(window.open(secret(), 300s, "Ada's Mac"), 1'700'000'300u);
    ASSERT_EQ(window.offer(phone.valid, phone.text, kVaultFine), 1'700'000'300u);
  }
  std::optional<PairStatus> status() { return window.status(phone.valid.device_id, phone.proof()); }
};

TEST_F(PairingWindow, OnlyTheRightProofLearnsTheState) {
  open_and_offer();
  EXPECT_EQ(status(), (PairStatus{PairStatus::State::Waiting, {}}));
  Phone other;  // same id, other keys and the same secret: its proof differs
  // The right id with a proof of 32 bytes of value 1, then the right proof with another id: status
  // needs both to match.
  EXPECT_FALSE(window.status(phone.valid.device_id, codec::base64url_encode(std::vector<std::uint8_t>(32, 1))));
  EXPECT_FALSE(window.status(std::string(32, 'b'), phone.proof()));
  // The window holds one candidate; a second request waits for a new window.
  EXPECT_EQ(window.offer(other.valid, other.text, kVaultFine), std::unexpected(ErrorKind::Unauthorized));
}

TEST_F(PairingWindow, RefusesRequestsThatDoNotProveTheSecretOrKeys) {
  EXPECT_EQ(window.offer(phone.valid, phone.text, kVaultFine), std::unexpected(ErrorKind::Unauthorized));  // closed
  ASSERT_TRUE(window.open(secret(), 300s, "Ada's Mac"));
  auto wrong_proof = phone.valid;
  // Flipping one bit is enough to make the proof differ from the HMAC of the text.
  wrong_proof.proof[0] ^= 1;
  EXPECT_EQ(window.offer(wrong_proof, phone.text, kVaultFine), std::unexpected(ErrorKind::Unauthorized));
  auto swapped = phone.valid;
  // Both signatures are genuine and over the same text, but each now stands beside the other key,
  // so the request passes only if the keys are not checked one by one.
  std::swap(swapped.request_key_signature, swapped.approval_key_signature);
  EXPECT_EQ(window.offer(swapped, phone.text, kVaultFine), std::unexpected(ErrorKind::Unauthorized));
  // This request is fully proven, so the answer comes from the vault check and not from the proof.
  EXPECT_EQ(window.offer(phone.valid, phone.text, [] { return std::optional(ErrorKind::AlreadyPaired); }),
            std::unexpected(ErrorKind::AlreadyPaired));
  // None of the refusals used up the window: it still waits for a candidate.
  EXPECT_TRUE(std::holds_alternative<PairingView::Waiting>(window.view().value));
}

TEST_F(PairingWindow, CancelDeniesAWaitingCandidateAndIsHarmlessWhenIdle) {
  window.cancel();
  EXPECT_TRUE(std::holds_alternative<PairingView::Closed>(window.view().value));
  open_and_offer();
  window.cancel();
  EXPECT_EQ(status(), (PairStatus{PairStatus::State::Denied, {}}));
}

TEST_F(PairingWindow, TheDeadlineExpiresTheCandidateAndOutcomesLastFiveMinutes) {
  open_and_offer();
  // Exactly at the deadline the window counts as ended, because the comparison is now >= deadline.
  clock->offset = 300s;
  EXPECT_EQ(status(), (PairStatus{PairStatus::State::Expired, {}}));
  // Recorded at the deadline: seen for 299 more seconds, then gone.
  clock->offset = 300s + 299s;
  EXPECT_TRUE(status());
  // The outcome is dated 300 s, so at 600 s its age reaches the limit of 300 s and it is dropped.
  clock->offset = 300s + 300s;
  EXPECT_FALSE(status());

  // A window that ends with nobody in it leaves nothing behind.
  ASSERT_TRUE(window.open(secret(), 60s, "Ada's Mac"));
  // The new window opened at 600 s for 60 s, so 660 s is its deadline.
  clock->offset += 60s;
  EXPECT_TRUE(std::holds_alternative<PairingView::Closed>(window.view().value));
  EXPECT_FALSE(status());
}

TEST_F(PairingWindow, AWindowOpensOnlyOnceAtATime) {
  ASSERT_TRUE(window.open(secret(), 300s, "Ada's Mac"));
  EXPECT_EQ(window.open(secret(), 300s, "Ada's Mac"), std::unexpected(OpenPairingError::AlreadyOpen));
}

// Adds what complete needs beyond the window: a slot holding an open vault, and the owner's
// consent.
class PairingCompletion : public PairingWindow {
 protected:
  vault::testing::TestVault test_vault;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  // Its check agrees to whatever it is given, so these tests depend only on the window and the
  // vault.
  vault::companion::PairingConsent consent{[](const auto&, const auto&) -> std::expected<void, vault::companion::ConsentRefusal> { return {}; }};

  void SetUp() override {
    slot->vault.emplace(std::move(test_vault.vault()));
  }
};

TEST_F(PairingCompletion, ConfirmedCandidateIsStoredAndReportedPaired) {
  open_and_offer();
  auto stored = window.complete(phone.candidate(), slot, consent);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "Ada's iPhone");
  EXPECT_EQ(status(), (PairStatus{PairStatus::State::Paired, "Ada's Mac"}));
  // Reads the key back from the vault, which shows that the device was stored and not merely
  // returned.
  EXPECT_EQ((*slot->vault->companion_device_keys(phone.valid.device_id))->approval_key, phone.valid.approval_key);
  clock->offset = 299s;
  EXPECT_TRUE(status());
  // Pairing was completed at offset 0, so its outcome ends at 300 s. The window's old deadline
  // falls at the same moment but has no effect, as the window is already idle.
  clock->offset = 300s;
  EXPECT_FALSE(status());
}

TEST_F(PairingCompletion, ACandidateThatDiffersByOneByteIsNotStored) {
  open_and_offer();
  auto changed = phone.candidate();
  // One changed bit in one key must be enough to refuse the confirmation.
  changed.approval_key.back() ^= 1;
  auto refused = window.complete(changed, slot, consent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "No iPhone waits to pair, or the window ended. Make a new code. Nothing was paired.");
  // The mismatch did not remove the candidate. The next attempt relies on this: it matches, and so
  // gets as far as the locked vault.
  EXPECT_TRUE(std::holds_alternative<PairingView::Candidate>(window.view().value));

  ASSERT_TRUE(slot->vault->lock());
  refused = window.complete(phone.candidate(), slot, consent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The vault is locked. Nothing was paired.");
}

}  // namespace
}  // namespace tovrel::companion::pairing
