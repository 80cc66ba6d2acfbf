/*
 * Checks the publication steps without a relay or a stored vault: sample cards are signed with a
 * throwaway device key, sealed with a fixed question key, and opened again to compare the content.
 * The other cases probe the limits, such as the receipt size, the answer size and the pauses after
 * failures. The fixture builds a fresh signer for each test, so nothing carries over from one to
 * the next.
 */
#include "desktop/questions_worker/access_steps.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "vault/testing/access_card_fixture.hpp"

namespace tovrel::questions::access_worker {
namespace {

using vault::testing::sample_card;
using namespace std::chrono_literals;

// The same fill byte gives the same key bytes each time, so a test can seal and open without
// storing a key.
QuestionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return QuestionKey(bytes);
}

class AccessSteps : public ::testing::Test {
 protected:
  AccessSteps() : signer(*crypto::P256Key::generate()) {}
  QuestionKey key = key_of(5);
  answer::DeviceKeySigner signer;
};

TEST_F(AccessSteps, OnlyCardsOfThisVaultTeamAndMacArePublished) {
  const auto card = sample_card();
  const Publisher me{card.vault_id, "team", card.asker.device, 3};
  EXPECT_TRUE(names_publisher(card, me));
  // Each variant differs from the matching publisher in exactly one field, so a comparison dropped
  // from names_publisher makes one of them pass and the test fail.
  for (auto other : {Publisher{"another", "team", me.device_uuid, 3}, Publisher{me.vault_id, "t2", me.device_uuid, 3},
                     Publisher{me.vault_id, "team", "someone-else", 3}, Publisher{me.vault_id, "team", me.device_uuid, 4}}) {
    EXPECT_FALSE(names_publisher(card, other));
  }
}

TEST_F(AccessSteps, TheSealedCardIsTheSignedStoredCardUnderTheCardLabel) {
  auto card = sample_card();
  card.key_id = key.key_id();
  const auto sealed = seal_card(card, signer, key);
  ASSERT_TRUE(sealed);
  // One second more in the expiry changes the label, and the envelope must then stay shut.
  EXPECT_FALSE(sealed->open(key.bytes(), envelope::card_aad("team", card.qid, card.key_id, "member", card.expires_at + 1)));
  const auto plain = sealed->open(key.bytes(), envelope::card_aad("team", card.qid, card.key_id, "member", card.expires_at));
  ASSERT_TRUE(plain);
  const auto doc = json::Json::parse(plain->view());
  EXPECT_EQ(doc["part"], "card");
  const auto body = codec::base64url_decode(doc["body"].get<std::string>());
  EXPECT_EQ(std::string(body->begin(), body->end()), access_request::write_card(card));

  const auto stored = envelope_bytes(*sealed);
  EXPECT_EQ(read_envelope(stored), *sealed);
  // Two strings fail on the count; three parts with a number last fail on the type.
  EXPECT_FALSE(read_envelope(codec::as_bytes(R"(["a","b"])")));
  EXPECT_FALSE(read_envelope(codec::as_bytes(R"(["a","b",3])")));
}

TEST_F(AccessSteps, ALongDeviceNameIsShortenedUntilTheReceiptFits) {
  access_request::Receipt r;
  r.vault_id = sample_card().vault_id;
  r.team_id = "team";
  r.qid = "AAAAAAAAAAAAAAAAAAAAAA";
  r.request_id = "12";
  r.asker = sample_card().asker.device;
  r.digest = std::string(64, 'c');
  r.outcome = access_request::Outcome::Denied;
  r.answered_by = "00000000-0000-4000-8000-00000000000a";
  // A name is cut to 64 bytes, but each control byte is written as six.
  r.device_name = std::string(64, '\x01');
  // The name alone takes 64 × 6 = 384 bytes here, which puts the receipt well over the 512 limit
  // before any cut.
  ASSERT_GE(access_request::write_receipt(r).size(), 600u);
  const auto fitted = fitted_receipt(r);
  ASSERT_TRUE(fitted);
  EXPECT_LE(fitted->size(), kMaxReceipt);
  // Each cut takes six bytes off the text, so the first size that fits lies between 507 and 512.
  EXPECT_GT(fitted->size(), kMaxReceipt - 6) << "no more was cut than needed";
  EXPECT_TRUE(access_request::read_receipt(*fitted));

  r.device_name.reset();
  r.answered_by = std::string(600, 'a');
  EXPECT_FALSE(fitted_receipt(r)) << "nothing left to shorten";
}

TEST_F(AccessSteps, FailedPublicationsPauseByKind) {
  using Error = client::QuestionsError;
  struct Case {
    Error error;
    std::uint64_t posts;
    std::chrono::seconds pause;
  };
  // Transient errors wait 2s after the first try and 4s after the second, and stay at 30s by the
  // fifth and ninth. Other errors wait 300s even after one try.
  const Case cases[] = {
      {Error{Error::Unreachable{}}, 1, 2s},     {Error{Error::Relay{503, "busy"}}, 2, 4s},
      {Error{Error::Relay{429, "rate"}}, 5, 30s}, {Error{Error::Relay{429, "rate"}}, 9, 30s},
      {Error{Error::Relay{400, "bad"}}, 1, 300s}, {Error{Error::Removed{}}, 1, 300s},
  };
  for (const auto& c : cases) EXPECT_EQ(publication_pause(c.error, c.posts), c.pause) << c.error.debug();
  EXPECT_EQ(publication_failed(Error{Error::Relay{400, "bad_card"}}),
            "Review this access request on this computer. Remote publication failed: Relay { status: 400, code: \"bad_card\" }");
}

TEST_F(AccessSteps, AnAnswerUnderAnotherKeyOrTooLongIsNotOpened) {
  const auto card = sample_card();
  client::AnswerRecord r;
  r.key_id = "ffffffffffffffff";
  EXPECT_FALSE(open_answer(card, key, r));
  r.key_id = card.key_id;
  // One byte above the limit once decoded, 8209 against 8208, under the right key id so that the
  // key test is passed.
  r.ciphertext = codec::base64url_encode(std::vector<std::uint8_t>(kMaxSealedAnswer + 1, 1));
  EXPECT_FALSE(open_answer(card, key, r));
}

}  // namespace
}  // namespace tovrel::questions::access_worker
