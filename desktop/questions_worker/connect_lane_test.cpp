/*
 * Checks the queue rules, the settle outcomes, the judging of sealed answers and the recognition
 * of connect cards. The plain tests drive a ConnectLane and outcome_of directly. The ConnectJudge
 * fixture makes one card, builds sealed and signed answers to it as a phone would, and gives them
 * to judge_answer; a Form that starts out valid is changed per case to reach one verdict. Wall
 * time is passed in as kNow, so the limits are tested to the second without waiting.
 */
#include "desktop/questions_worker/connect_lane.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::questions::connect {
namespace {

using vault::trusted_device::TrustedDeviceKind;

constexpr std::string_view kTeam = "t_abcdefghij";
constexpr std::uint64_t kNow = 1'800'000'000;
// The refusals below that expect "device 9" get their number from here.
constexpr std::uint64_t kPhoneId = 9;

// Equal fills give equal keys, so a test can rebuild the fixture's key with 3 or get a foreign one
// with another number.
QuestionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return QuestionKey(bytes);
}

PendingConnectCard pending(std::string id, std::uint64_t expires_at) {
  return PendingConnectCard{std::move(id), "Claude on the VPS", "Studio", "K7Q2", "vps.example", expires_at};
}

TEST(ConnectLane, QueuesValidRequestsWithTimeLeftAndTheFirstEndWins) {
  ConnectLane lane;
  EXPECT_EQ(lane.post(pending("bad id!", kNow + 120), kNow), Posted::Invalid);
  EXPECT_EQ(lane.post(pending("r1", kNow + 8), kNow), Posted::TooLate);
  // The limit is strict: 10 s left is refused, 11 s would pass.
  EXPECT_EQ(lane.post(pending("r1", kNow + 10), kNow), Posted::TooLate) << "exactly 10 s is too late";
  EXPECT_TRUE(lane.wanted.empty());
  EXPECT_EQ(lane.post(pending("r1", kNow + 120), kNow), Posted::Queued);
  auto again = pending("r1", kNow + 300);
  again.code = "ZZZZ";
  // A repeat still reports Queued, although its new code and later expiry are dropped.
  EXPECT_EQ(lane.post(again, kNow), Posted::Queued);
  EXPECT_EQ(lane.wanted.at("r1").card.code, "K7Q2") << "a queued request stays unchanged";

  lane.end("r1", kDeniedHere);
  lane.end("r1", kAllowedHere);
  // An end for an id that was not posted must not create an entry; the size check below proves it.
  lane.end("unknown", kAllowedHere);
  EXPECT_EQ(lane.wanted.at("r1").end, kDeniedHere);
  EXPECT_EQ(lane.wanted.size(), 1u);

  ASSERT_EQ(lane.post(pending("r2", kNow + 60), kNow), Posted::Queued);
  ASSERT_EQ(lane.post(pending("r3", kNow + 200), kNow), Posted::Queued);
  // r1 goes because it ended, though it had 120 s left. r2 expires at exactly this second, which
  // already counts as passed. r3 has 140 s left and stays.
  lane.drop_finished(kNow + 60);
  EXPECT_EQ(lane.wanted.size(), 1u) << "ended and expired requests go, waiting ones stay";
  EXPECT_TRUE(lane.wanted.contains("r3"));
}

TEST(ConnectLane, EndsBecomeSettleOutcomes) {
  EXPECT_EQ(outcome_of(kAllowedHere, false), "approved");
  EXPECT_EQ(outcome_of(kDeniedHere, false), "denied");
  EXPECT_EQ(outcome_of(kExpired, false), "timed_out");
  EXPECT_EQ(outcome_of(kExpired, true), "invalidated") << "the node never took the phone's answer";
  EXPECT_EQ(outcome_of(kWithdrawn, false), "invalidated");
  // Numbers above kWithdrawn fall into the withdrawn outcome instead of failing.
  EXPECT_EQ(outcome_of(7, false), "invalidated");
}

// A phone with two separate key pairs, since an allow is checked against the answer key and a deny
// against the signing key. The private halves stay here to sign with; the device record holds the
// public ones.
struct Phone {
  crypto::P256Key sign = *crypto::P256Key::generate();
  crypto::P256Key answer = *crypto::P256Key::generate();
  TrustedDevice device;
  Phone() {
    device.uuid = "00000000-0000-4000-8000-00000000000a";
    device.name = "Owner's iPhone";
    device.kind = TrustedDeviceKind::Iphone;
    device.relay_devices[std::string(kTeam)] = kPhoneId;
    device.sign_key = sign.public_key();
    device.answer_key = answer.public_key();
  }
};

class ConnectJudge : public ::testing::Test {
 protected:
  ConnectJudge() {
    asker.uuid = "00000000-0000-4000-8000-000000000001";
    asker.name = "Studio";
    // The members' initialisers have run by now, so the key is ready; the asker's fields are set
    // first because the card is made from them. The card lives until kNow + 120.
    attempt = *make_attempt(kTeam, asker, key, pending("r1", kNow + 120).wire(), kNow, BootClock::now());
  }

  // The defaults describe an allow that counts, so a case names just what differs from it.
  struct Form {
    std::string kind = "allow_connect";
    std::optional<std::string> comment;
    // Empty stands for the digest of the fixture's own card.
    std::string digest;
    std::uint64_t time = kNow;
    std::uint64_t device_id = kPhoneId;
    bool sign_with_answer_key = true;
    std::uint8_t key_fill = 3;
  };

  static Form with(void (*change)(Form&)) {
    Form f;
    change(f);
    return f;
  }

  client::AnswerRecord answer(const Form& f) const {
    envelope::AnswerBody body;
    body.qid = attempt.qid;
    body.by = phone.device.uuid;
    body.kind = f.kind;
    body.comment = f.comment;
    body.digest = f.digest.empty() ? attempt.digest : f.digest;
    body.time = f.time;
    // A kind other than "deny" is signed as an allow. The "approve" case therefore carries a
    // proper signature, and its refusal comes from the form of the body.
    const auto choice = f.kind == "deny" ? envelope::ConnectChoice::Deny : envelope::ConnectChoice::AllowConnect;
    const auto text = envelope::connect_answer_string(body.by, kTeam, body.qid, choice, body.digest, body.time);
    const auto& signer = f.sign_with_answer_key ? phone.answer : phone.sign;
    body.signature = codec::base64url_encode(*signer.sign_der(crypto::view(text.value_or("x"))));
    const auto plain = body.to_plaintext();
    const QuestionKey k = key_of(f.key_fill);
    // The device id goes into the label and into the record alike. With id 12 the answer still
    // opens, so the refusal comes from the device test and not from a failed decryption.
    const auto sealed =
        envelope::Sealed::make(k.bytes(), envelope::answer_aad(kTeam, attempt.qid, k.key_id(), f.device_id),
                               plain->bytes());
    client::AnswerRecord r;
    r.id = 1;
    r.device_id = f.device_id;
    r.key_id = sealed->key_id;
    r.nonce = sealed->nonce;
    r.ciphertext = sealed->ciphertext;
    return r;
  }

  QuestionKey key = key_of(3);
  TrustedDevice asker;
  Phone phone;
  Attempt attempt;
};

TEST_F(ConnectJudge, OnlyAFreshSignedAnswerOfAnIphoneOfTheVaultCounts) {
  struct Case {
    const char* name;
    Form form;
    std::string_view reason;  // empty: counts
    std::string answerer = "Owner's iPhone";
  };
  // Refusals that come before the sender is matched to a vault device name it by relay number;
  // later ones use the device's name. The time cases sit 1 s outside the 60 s window on both
  // sides.
  const std::vector<Case> cases = {
      {"allow with the answer key", Form{}, ""},
      {"deny with the signing key", with([](Form& f) { f.kind = "deny"; f.sign_with_answer_key = false; }), ""},
      {"sealed under another key", with([](Form& f) { f.key_fill = 4; }), kUnreadable, "device 9"},
      {"a comment on a connect answer", with([](Form& f) { f.kind = "deny"; f.comment = "no"; f.sign_with_answer_key = false; }), kBadForm,
       "device 9"},
      {"an answer kind of a run", with([](Form& f) { f.kind = "approve"; }), kBadForm, "device 9"},
      {"another relay id than the phone's", with([](Form& f) { f.device_id = 12; }), kNotAnIphone, "device 12"},
      {"another request's digest", with([](Form& f) { f.digest = std::string(64, 'a'); }), kChanged},
      {"61 s old", with([](Form& f) { f.time = kNow - 61; }), kTooOld},
      {"61 s ahead", with([](Form& f) { f.time = kNow + 61; }), kTooOld},
      {"allow signed with the signing key", with([](Form& f) { f.sign_with_answer_key = false; }), kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = judge_answer(kTeam, attempt.qid, key, attempt.digest, answer(c.form),
                                  std::span(&phone.device, 1), kNow);
    if (c.reason.empty()) {
      // The streamed reason is evaluated just when the assertion fails, so reading Refused here
      // does not throw for an answer that counts.
      ASSERT_TRUE(std::holds_alternative<Judged>(got)) << std::get<Refused>(got).reason;
      EXPECT_EQ(std::get<Judged>(got).denied, c.form.kind == "deny");
      EXPECT_EQ(std::get<Judged>(got).device.uuid, phone.device.uuid);
    } else {
      ASSERT_TRUE(std::holds_alternative<Refused>(got));
      EXPECT_EQ(std::get<Refused>(got).reason, c.reason);
      EXPECT_EQ(std::get<Refused>(got).answerer, c.answerer);
    }
  }
}

TEST_F(ConnectJudge, APhoneWithoutARelayIdInTheTeamMayAnswerAndAMacMayNot) {
  // With no relay id on record there is nothing for the sender's 9 to contradict, unlike the case
  // above where 12 met a recorded 9.
  phone.device.relay_devices.clear();
  auto got = judge_answer(kTeam, attempt.qid, key, attempt.digest, answer(Form{}), std::span(&phone.device, 1), kNow);
  EXPECT_TRUE(std::holds_alternative<Judged>(got));
  phone.device.kind = TrustedDeviceKind::Mac;
  got = judge_answer(kTeam, attempt.qid, key, attempt.digest, answer(Form{}), std::span(&phone.device, 1), kNow);
  ASSERT_TRUE(std::holds_alternative<Refused>(got));
  EXPECT_EQ(std::get<Refused>(got).reason, kNotAnIphone);
}

TEST_F(ConnectJudge, AConnectCardIsKnownByTheKeyThatOpensIt) {
  client::QuestionRecord record;
  record.qid = attempt.qid;
  record.to = "member";
  // Must equal the expiry the fixture's card was sealed with, or no key would open the record.
  record.expires_at = kNow + 120;
  record.key_id = attempt.card.key_id;
  record.nonce = attempt.card.nonce;
  record.ciphertext = attempt.card.ciphertext;
  std::vector<QuestionKey> keys;
  keys.push_back(key_of(5));
  EXPECT_FALSE(is_connect_record(record, kTeam, keys));
  // The foreign key stays first in the list, which shows that the search goes on past a key that
  // does not open the card.
  keys.push_back(key.clone());
  EXPECT_TRUE(is_connect_record(record, kTeam, keys));
  // The right key is not enough: the team id is bound into the sealed card as well.
  EXPECT_FALSE(is_connect_record(record, "t_otherteam", keys));
  record.expires_at += 1;
  EXPECT_FALSE(is_connect_record(record, kTeam, keys)) << "the expiry is part of the label";
}

}  // namespace
}  // namespace tovrel::questions::connect
