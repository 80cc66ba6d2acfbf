/*
 * Runs the access-request answer, signed-body and receipt code against small hand-built inputs.
 * Most checks begin with a card from verified_card and an answer that answer_for derives from it,
 * so the two agree; a case then changes one thing and expects one particular error. The
 * AnswerVerify fixture adds a fresh P-256 key and real signatures on top of that pair. The
 * remaining tests pin exact bytes: message layout, size limits, JSON text and the nulls of an
 * unanswered receipt.
 */
#include "questions/access_request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "vault/testing/access_card_fixture.hpp"

namespace tovrel::questions::access_request {
namespace {

using json::OrderedJson;

// A well-formed uuid for the answering device. One mismatch case also uses it as a wrong asker, so
// it has to differ from the device uuid in the sample card.
constexpr std::string_view kPhone = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

// The team and question ids are set before write_card runs, because the digest covers the written
// text. Changing the card afterwards leaves text and digest describing the earlier card, which
// some tests below do on purpose.
VerifiedCard verified_card(std::uint64_t created_at) {
  Card c = vault::testing::sample_card(created_at);
  c.team_id = "t_abcdefghij";
  c.qid = "AAECAwQFBgcICQoLDA0ODw";
  EXPECT_TRUE(c.validate());
  VerifiedCard card{c, write_card(c), ""};
  card.digest = codec::hex_encode(*body_digest("card", codec::as_bytes(card.text)));
  return card;
}

// Copies the identifying fields, digest and expiry from the card, so the result passes check()
// whenever the time fits and the card offers the kind. The signature stays empty; check() does not
// need one, and signed_answer fills it in for verify().
Answer answer_for(const VerifiedCard& card, Choice kind, std::uint64_t time) {
  Answer a;
  a.protocol = std::string(kProtocol);
  a.v = 1;
  a.part = "answer";
  a.qid = card.card.qid;
  a.request_id = card.card.request_id;
  a.asker = card.card.asker.device;
  a.by = std::string(kPhone);
  a.kind = kind;
  a.digest = card.digest;
  a.expires_at = card.card.expires_at;
  a.time = time;
  return a;
}

// Writes the twelve keys a readable answer has. The signature is a fixed short text instead of
// a.signature, which is enough because parsing does not verify it.
OrderedJson answer_json(const Answer& a) {
  return {{"protocol", a.protocol},     {"v", a.v},       {"part", a.part},
          {"qid", a.qid},               {"request_id", a.request_id},
          {"asker", a.asker},           {"by", a.by},     {"kind", a.kind == Choice::Deny ? "deny" : "allow_once"},
          {"digest", a.digest},         {"expires_at", a.expires_at},
          {"time", a.time},             {"signature", "MEUCIQ"}};
}

Result<Answer> parse_text(const std::string& text) { return Answer::parse(codec::as_bytes(text)); }

TEST(AnswerParse, ReadsStrictly) {
  const VerifiedCard card = verified_card(900);
  const OrderedJson good = answer_json(answer_for(card, Choice::Deny, 950));
  const auto read = parse_text(json::dump_line(good));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, Choice::Deny);
  EXPECT_EQ(read->signature, "MEUCIQ");

  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
  };
  // Each edit breaks one rule of an otherwise good answer: no extra key, no missing key, exact
  // JSON types and exact spelling. A version of 1.0 equals 1 as a number and is still refused.
  const std::vector<Case> malformed = {
      {"a thirteenth key", [](OrderedJson& a) { a["note"] = "x"; }},
      {"no time", [](OrderedJson& a) { a.erase("time"); }},
      {"version written 1.0", [](OrderedJson& a) { a["v"] = 1.0; }},
      {"kind Deny", [](OrderedJson& a) { a["kind"] = "Deny"; }},
      {"negative time", [](OrderedJson& a) { a["time"] = -1; }},
      {"request id as a number", [](OrderedJson& a) { a["request_id"] = 41; }},
  };
  for (const auto& tc : malformed) {
    // A fresh copy for each case keeps one edit from hiding the effect of the next.
    OrderedJson a = good;
    tc.edit(a);
    EXPECT_EQ(parse_text(json::dump_line(a)), std::unexpected(AccessRequestError::Malformed)) << tc.name;
  }
  // Text after the closing brace makes the whole input malformed, even though a complete answer
  // stands before it.
  EXPECT_EQ(parse_text(json::dump_line(good) + "x"), std::unexpected(AccessRequestError::Malformed));
  // Spaces alone are not JSON either, so getting TooLarge here shows that the length is tested
  // before the text is parsed.
  EXPECT_EQ(parse_text(std::string(kMaxAnswer + 1, ' ')), std::unexpected(AccessRequestError::TooLarge));
}

TEST(AnswerCheck, TimeWindow) {
  const VerifiedCard card = verified_card(900);  // expires at 1,200
  struct Case {
    std::uint64_t time;
    std::uint64_t now;
    bool passes;
  };
  // The rows around the card's own limits stay inside the 55 s back and 5 s ahead window, so one
  // rule decides each. Time 899 at 940 is 41 s old and fails just for predating the card; 1199 at
  // 1200 is 1 s old and fails because now has reached the expiry; 1200 at 1199 is 1 s ahead and
  // fails for its own time.
  const std::vector<Case> cases = {
      {945, 1000, true},    // 55 s before now
      {1005, 1000, true},   // 5 s after now
      {944, 1000, false},   // 56 s before
      {1006, 1000, false},  // 6 s after
      {899, 940, false},    // before the card was made
      {900, 940, true},
      {1199, 1200, false},  // now at the expiry
      {1199, 1199, true},
      {1200, 1199, false},  // answered at the expiry
  };
  for (const auto& tc : cases) {
    const auto result = answer_for(card, Choice::AllowOnce, tc.time).check(card, tc.now);
    EXPECT_EQ(result.has_value(), tc.passes) << "time " << tc.time << " now " << tc.now;
    if (!tc.passes) {
      EXPECT_EQ(result, std::unexpected(AccessRequestError::Stale)) << tc.time;
    }
  }
}

TEST(AnswerCheck, MustBelongToTheCard) {
  const VerifiedCard card = verified_card(900);
  // The copy keeps the original text and digest, so an answer made for the full card still matches
  // by digest. What gets it refused is the kind, which the narrowed list no longer offers.
  VerifiedCard deny_only = card;
  deny_only.card.valid_answers = {Choice::Deny};
  deny_only.card.local_review_reason = "the item is new";

  struct Case {
    std::string name;
    std::function<void(Answer&)> edit;
    const VerifiedCard* against;
  };
  // Fields are compared exactly: an upper-case digest names the same bytes but counts as a
  // mismatch, and so does an expiry of 1,201 against 1,200.
  const std::vector<Case> cases = {
      {"digest in upper case",
       [](Answer& a) {
         for (char& ch : a.digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       &card},
      {"allow once on a deny-only card", [](Answer&) {}, &deny_only},
      {"another question", [](Answer& a) { a.qid = "AAECAwQFBgcICQoLDA0OEA"; }, &card},
      {"another request", [](Answer& a) { a.request_id = "42"; }, &card},
      {"another asker", [](Answer& a) { a.asker = std::string(kPhone); }, &card},
      {"another expiry", [](Answer& a) { a.expires_at += 1; }, &card},
      {"answering device not a uuid", [](Answer& a) { a.by = "phone"; }, &card},
      {"another part", [](Answer& a) { a.part = "card"; }, &card},
      {"another protocol", [](Answer& a) { a.protocol = "tovrel-access"; }, &card},
  };
  for (const auto& tc : cases) {
    Answer a = answer_for(card, Choice::AllowOnce, 1000);
    tc.edit(a);
    // Even a stale answer reports the mismatch first.
    EXPECT_EQ(a.check(*tc.against, 1000), std::unexpected(AccessRequestError::NotMatching)) << tc.name;
    // At 5,000 the answer is 4,000 s old and the card expired at 1,200, so Stale would be the
    // result if time were looked at first.
    EXPECT_EQ(a.check(*tc.against, 5000), std::unexpected(AccessRequestError::NotMatching)) << tc.name;
  }
}

// Each test gets its own key. A failed ASSERT in SetUp keeps the test body from running, so the
// tests may dereference key_ without checking it.
class AnswerVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = crypto::P256Key::generate();
    ASSERT_TRUE(generated);
    key_.emplace(std::move(*generated));
  }
  // The message is built from the finished fields and the card, then signed. Changing a signed
  // field afterwards invalidates the signature, so tests edit a copy of the result.
  Answer signed_answer(Choice kind, std::uint64_t time) {
    Answer a = answer_for(card_, kind, time);
    const auto message = a.message(card_);
    EXPECT_TRUE(message);
    a.signature = codec::base64url_encode(*key_->sign_der(*message));
    return a;
  }
  VerifiedCard card_ = verified_card(900);
  // Optional because the key is made in SetUp, where a failure can be reported, and not while the
  // fixture is constructed.
  std::optional<crypto::P256Key> key_;
};

TEST_F(AnswerVerify, AcceptsTheDevicesSignature) {
  const Answer a = signed_answer(Choice::AllowOnce, 1000);
  EXPECT_TRUE(a.verify(card_, key_->public_key(), 1000));

  const auto other = crypto::P256Key::generate();
  EXPECT_EQ(a.verify(card_, other->public_key(), 1000), std::unexpected(AccessRequestError::NotAuthentic));

  // The card's vault and team enter the signed message although the answer does not carry them.
  VerifiedCard moved = card_;
  // The digest in the copy is unchanged and the team is not among the compared fields, so the
  // answer gets past matching and fails at the signature.
  moved.card.team_id = "t_bbbbbbbbbb";
  EXPECT_EQ(a.verify(moved, key_->public_key(), 1000), std::unexpected(AccessRequestError::NotAuthentic));

  Answer changed = a;
  // The card offers a denial too, so this passes matching; the signature was made over
  // "allow_once" and no longer fits.
  changed.kind = Choice::Deny;
  EXPECT_EQ(changed.verify(card_, key_->public_key(), 1000), std::unexpected(AccessRequestError::NotAuthentic));
  // The signature is good, but 100 s have passed since the answer, more than the 55 s allowed, so
  // verify() applies the time window as well.
  EXPECT_EQ(a.verify(card_, key_->public_key(), 1100), std::unexpected(AccessRequestError::Stale));
}

TEST_F(AnswerVerify, RefusesKeyAndSignatureForms) {
  const Answer a = signed_answer(Choice::Deny, 1000);
  crypto::Bytes compressed = key_->public_key();
  // Prefix byte 2 followed by the 32-byte x coordinate is the compressed form of a P-256 point.
  // That form is refused even when it names the right key.
  compressed.resize(33);
  compressed[0] = 2;
  EXPECT_EQ(a.verify(card_, compressed, 1000), std::unexpected(AccessRequestError::NotAuthentic));

  Answer long_signature = a;
  // A DER signature for P-256 takes at most 72 bytes: two integers of up to 35 bytes each and a
  // 2-byte header. This one is a byte longer.
  long_signature.signature = codec::base64url_encode(std::vector<std::uint8_t>(73, 0x30));
  EXPECT_EQ(long_signature.verify(card_, key_->public_key(), 1000),
            std::unexpected(AccessRequestError::NotAuthentic));

  Answer padded = a;
  // Padding leaves the signature bytes as they were, yet the encoding must be unpadded, so this is
  // Malformed and not NotAuthentic.
  padded.signature += "=";
  EXPECT_EQ(padded.verify(card_, key_->public_key(), 1000), std::unexpected(AccessRequestError::Malformed));
}

TEST(AnswerMessage, Layout) {
  const VerifiedCard card = verified_card(900);
  const Answer a = answer_for(card, Choice::Deny, 1000);
  const auto message = a.message(card);
  ASSERT_TRUE(message);
  // The explicit length keeps the closing zero byte, which a plain C string would drop: 31
  // characters and the zero make 32.
  const std::string label("tovrel-access-request-answer-v1\0", 32);
  ASSERT_GE(message->size(), label.size());
  EXPECT_EQ(std::string(message->begin(), message->begin() + 32), label);
  std::size_t fields = 0;
  for (std::string_view f : {card.card.vault_id, card.card.team_id, a.qid, a.request_id, a.asker, a.by}) {
    // Each text field is preceded by a 4-byte length, so moving characters between neighbouring
    // fields changes the message.
    fields += 4 + f.size();
  }
  fields += 4 + 4;  // "deny"
  // After the label and the text fields come the digest as 32 raw bytes, not 64 hex digits, and
  // two 8-byte times.
  EXPECT_EQ(message->size(), 32 + fields + 32 + 8 + 8);
  // The last 16 bytes are the expiry and the answer time, big-endian.
  const std::vector<std::uint8_t> tail(message->end() - 16, message->end());
  // 0x04b0 is the expiry of 1,200 and 0x03e8 the answer time of 1,000.
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x04, 0xb0, 0, 0, 0, 0, 0, 0, 0x03, 0xe8}));

  Answer short_digest = a;
  // 63 hex digits cannot give 32 bytes, and message() finds this itself without a call to check()
  // first.
  short_digest.digest.pop_back();
  EXPECT_EQ(short_digest.message(card), std::unexpected(AccessRequestError::Malformed));
}

TEST(SignedBody, BoundsByPart) {
  struct Case {
    std::string name;
    std::string part;
    std::size_t body;
    std::size_t signature;
    std::optional<AccessRequestError> error;
  };
  // The body limit depends on the part, 512 bytes for settle and 20,000 for card, while a
  // signature has 1 to 72 bytes for both. An empty signature is reported as TooLarge too. An
  // unknown part is Malformed although its sizes fit.
  const std::vector<Case> cases = {
      {"settle body of 512 bytes", "settle", 512, 70, std::nullopt},
      {"settle body of 513 bytes", "settle", 513, 70, AccessRequestError::TooLarge},
      {"empty signature", "card", 10, 0, AccessRequestError::TooLarge},
      {"73-byte signature", "card", 10, 73, AccessRequestError::TooLarge},
      {"72-byte signature", "card", 10, 72, std::nullopt},
      {"part owner", "owner", 10, 70, AccessRequestError::Malformed},
      {"card body of 20,000 bytes", "card", 20000, 72, std::nullopt},
      {"card body of 20,001 bytes", "card", 20001, 70, AccessRequestError::TooLarge},
  };
  for (const auto& tc : cases) {
    // The body is a run of one letter, so make() evidently does not require the body to be JSON.
    const auto made = SignedBody::make(tc.part, std::vector<std::uint8_t>(tc.body, 'b'),
                                       std::vector<std::uint8_t>(tc.signature, 0x30));
    if (tc.error) {
      EXPECT_EQ(made.error(), *tc.error) << tc.name;
    } else {
      EXPECT_TRUE(made) << tc.name;
    }
  }
}

TEST(SignedBody, DigestAndEncodingsAreChecked) {
  auto made = SignedBody::make("card", codec::as_bytes(std::string_view("{\"x\":1}")), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->to_json(), R"({"protocol":"tovrel-access-request","v":1,"part":"card","body":"eyJ4IjoxfQ",)"
                             R"("digest":")" + made->digest + R"(","signature":"AQ"})");
  // The body is replaced but the digest kept. Both are well encoded, so the disagreement between
  // them is NotAuthentic and not Malformed.
  SignedBody tampered = *made;
  tampered.body = codec::base64url_encode(codec::as_bytes(std::string_view("{\"x\":2}")));
  EXPECT_EQ(tampered.check_bounds(), std::unexpected(AccessRequestError::NotAuthentic));
  SignedBody noncanonical = *made;
  // "AR" decodes to the same single byte 1 as "AQ", since the last four bits of the second
  // character are unused. Refusing it leaves one spelling for each signature.
  noncanonical.signature = "AR";  // leftover bits set
  EXPECT_EQ(noncanonical.check_bounds(), std::unexpected(AccessRequestError::Malformed));
  SignedBody version = *made;
  version.v = 2;
  EXPECT_EQ(version.check_bounds(), std::unexpected(AccessRequestError::Malformed));
}

TEST(BodySignatureMessage, LabelThenDigest) {
  const std::vector<std::uint8_t> body{'x'};
  const auto card = body_signature_message("card", body);
  ASSERT_TRUE(card);
  // 34 label characters, a zero byte and a 32-byte digest make 67. The settle label is two letters
  // longer, which gives the 69 below.
  ASSERT_EQ(card->size(), 67u);
  EXPECT_EQ(std::string(card->begin(), card->begin() + 35), std::string("tovrel-access-request-card-sign-v1\0", 35));
  const auto digest = body_digest("card", body);
  EXPECT_TRUE(std::equal(digest->begin(), digest->end(), card->begin() + 35));
  EXPECT_EQ(body_signature_message("settle", body)->size(), 69u);
  // The part name enters the digest, so the same body under another part has another digest and
  // cannot be passed off as that part.
  EXPECT_NE(*body_digest("settle", body), *digest);
  // An answer is signed over its own field layout from Answer::message, so it has no body message
  // here.
  EXPECT_EQ(body_signature_message("answer", body), std::unexpected(AccessRequestError::Malformed));
}

// Nobody answered an expired request, so the four fields about the answer are null. They must
// still be present: dropping one makes the receipt unreadable.
TEST(Receipt, AnExpiredRequestWritesNulls) {
  Receipt r;
  r.outcome = Outcome::Expired;
  const std::string text = write_receipt(r);
  EXPECT_NE(text.find(R"("answered_by":null,"device_name":null,"device_kind":null,"kind":null)"), std::string::npos);
  EXPECT_TRUE(read_receipt(text));
  auto without = json::parse_strict(text);
  without->erase("device_kind");
  EXPECT_FALSE(read_receipt(json::dump_line(*without)));
}

}  // namespace
}  // namespace tovrel::questions::access_request
