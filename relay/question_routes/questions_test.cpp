/*
 * Calls the question and push token functions directly on a test team's store, with no HTTP layer
 * and with the clock passed in as plain numbers. A test usually posts as the laptop, answers or
 * lists as another device, then compares both the returned error and the rows left in the store.
 * The cases of a table share one store and run from top to bottom, so a later case can depend on
 * what an earlier one stored. The envelope test stands apart and needs no team.
 */
#include "relay/question_routes/questions.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::questions {
namespace {

using hub::testing::column;
using hub::testing::exec;

// The size counts bytes before encoding, so b64(12) is a full nonce of 16 characters. The fill
// byte tells values apart: b64(16, 1) and b64(16, 2) serve as two different qids, and the same
// arguments give the same text again.
std::string b64(std::size_t bytes, std::uint8_t fill = 7) {
  return tovrel::codec::base64url_encode(std::vector<std::uint8_t>(bytes, fill));
}

// A team whose owner asks from the laptop (1); the owner's phone (2) and a member's tablet (3).
class Questions : public hub::testing::OpenTeam {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before the store is used.
  void SetUp() override {
    OpenTeam::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec(*team_->store(), kPhoneAndTablet));
  }

  // The callback of this caller accepts whatever it is asked, so a refusal seen in these tests
  // comes from somewhere other than the callback.
  static Caller caller(std::uint64_t member, std::uint64_t device, api::Role role) {
    return Caller{member, device, role, [](Connection&, bool, std::uint64_t) -> RelayStatus { return {}; }};
  }
  Caller laptop() const { return caller(1, 1, api::Role::owner); }
  Caller phone() const { return caller(1, 2, api::Role::owner); }
  Caller tablet() const { return caller(2, 3, api::Role::member); }

  // `bytes` is the ciphertext's size before encoding. The key id is the one that sealed() uses by
  // default, which lets an answer match its question.
  api::QuestionPost question(std::string qid, std::uint64_t expires_at, std::size_t bytes = 32) {
    return {1, std::move(qid), "member", expires_at, "00112233445566aa", b64(12), b64(bytes)};
  }
  // The fill goes into both nonce and ciphertext. Two calls with the same fill therefore give
  // identical envelopes, as a repeated request would, and another fill gives a different one.
  static api::EnvelopePost sealed(std::uint8_t fill = 1, std::string key_id = "00112233445566aa") {
    return {1, std::move(key_id), b64(12, fill), b64(16, fill)};
  }
};

// The early rows are wrong in several parts at once, so the message shows which check ran first:
// with version 2 and "x" everywhere else, the version is reported.
TEST(QuestionEnvelope, ChecksItsPartsInOrder) {
  struct Case {
    const char* what;
    std::uint64_t v;
    std::string key_id;
    std::string nonce;
    std::string ciphertext;
    std::string message;
  };
  // The last two rows stand on both sides of the size limit, which is measured on the decoded
  // bytes: kAnswerBytes passes and one more is refused. An empty message means accepted.
  const Case cases[] = {
      {"another version", 2, "x", "x", "x", "This relay speaks version 1 (`v`: 1)."},
      {"upper-case key id", 1, "00112233445566AA", "x", "x", "The key_id is 16 lowercase hex characters."},
      {"a short nonce", 1, "00112233445566aa", b64(11), "x", "The nonce is 12 bytes, base64url."},
      {"a padded nonce", 1, "00112233445566aa", b64(12) + "=", "x", "The nonce is 12 bytes, base64url."},
      {"an empty ciphertext", 1, "00112233445566aa", b64(12), "", "The ciphertext is base64url and not empty."},
      {"one byte too many", 1, "00112233445566aa", b64(12), b64(kAnswerBytes + 1),
       "The ciphertext is larger than 8208 bytes."},
      {"at the limit", 1, "00112233445566aa", b64(12), b64(kAnswerBytes), ""},
  };
  for (const auto& c : cases) {
    auto checked = envelope(c.v, c.key_id, c.nonce, c.ciphertext, kAnswerBytes);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message) << c.what;
  }
}

// The lower bound is exclusive and the upper one inclusive: with now at 10000, an expiry of 10010
// is refused, 10011 and 10600 pass, and 10601 is refused.
TEST_F(Questions, APostIsHeldToItsLifetimeAndItsQid) {
  const std::uint64_t now = 10000;
  struct Case {
    std::string qid;
    std::uint64_t expires_at;
    std::string code;
  };
  // The last row reuses the qid of the second with another expiry, so it is a conflict only
  // because the second was stored before it.
  const Case cases[] = {
      {b64(16, 1), now + 10, "invalid_request"},
      {b64(16, 2), now + 11, ""},
      {b64(16, 3), now + 600, ""},
      {b64(16, 4), now + 601, "invalid_request"},
      {b64(15, 5), now + 60, "invalid_request"},
      {b64(16, 2), now + 60, "conflict"},
  };
  for (const auto& c : cases) {
    auto posted = post(*team_, laptop(), question(c.qid, c.expires_at), std::nullopt, now);
    EXPECT_EQ(posted ? std::string() : posted.error().code, c.code) << c.qid << " " << c.expires_at;
  }
  // Just the two accepted posts left rows; neither a refusal nor the conflict added one.
  EXPECT_EQ(column(*team_->store(), "SELECT count(*) FROM question"), (std::vector<std::string>{"2"}));
  // The lifetime and qid are valid here, so the refusal comes from the addressee:
  // kRoutesToApprovers is false on this relay.
  auto to_approvers = question(b64(16, 9), now + 60);
  to_approvers.to = "approvers";
  auto refused_post = post(*team_, laptop(), to_approvers, std::nullopt, now);
  ASSERT_FALSE(refused_post);
  EXPECT_EQ(refused_post.error().code, "not_routed");
}

// The limit is lowered to 2 so that the third post already meets it. Each post has its own qid,
// which keeps the qid conflict out of the way.
TEST_F(Questions, TheDeviceLimitRefusesAtItsCountAndNotesItOnce) {
  auto limits = team_->limits();
  limits.device_open_questions = 2;
  team_->set_limits(limits);
  const std::uint64_t now = 10000;
  for (std::uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(post(*team_, laptop(), question(b64(16, i), now + 60), std::nullopt, now));
  for (std::uint8_t i = 2; i < 4; ++i) {
    auto refused_post = post(*team_, laptop(), question(b64(16, i), now + 60), std::nullopt, now);
    ASSERT_FALSE(refused_post);
    EXPECT_EQ(refused_post.error().message,
              "The team's device_open_questions limit is reached. The question stays on the asking device.");
  }
  // Both refusals fall at the same `now`, yet they leave a single audit row, because the note of a
  // reached limit is throttled.
  EXPECT_EQ(column(*team_->store(), "SELECT detail FROM audit WHERE action = 'limit_reached'"),
            (std::vector<std::string>{R"({"limit":"device_open_questions"})"}));
  // Another device of the member is under its own limit.
  EXPECT_TRUE(post(*team_, phone(), question(b64(16, 9), now + 60), std::nullopt, now));
}

// The order of the cases matters. The refused attempts come first and must not use up the phone's
// count, since its next three answers all have to pass before kAnswersPerDevice (3) stops the
// fourth.
TEST_F(Questions, OnlyTheRoutedDevicesAnswerAndEachWithinItsCount) {
  const std::uint64_t now = 10000;
  const std::string qid = b64(16, 1);
  ASSERT_TRUE(post(*team_, laptop(), question(qid, now + 60), std::nullopt, now));
  struct Case {
    const char* what;
    Caller who;
    api::EnvelopePost envelope;
    std::uint64_t at;
    std::string code;
  };
  // The tablet belongs to another member, and a question to "member" reaches the asker's own other
  // devices only. The wrong key id is tried from the phone, which may answer, so that the key
  // alone is at fault.
  const Case cases[] = {
      {"the asker itself", laptop(), sealed(), now, "not_routed"},
      {"another member", tablet(), sealed(), now, "not_routed"},
      {"another key", phone(), sealed(1, "ffffffffffffffff"), now, "invalid_request"},
      {"a first answer", phone(), sealed(1), now, ""},
      {"a second", phone(), sealed(2), now, ""},
      {"a third", phone(), sealed(3), now, ""},
      {"a fourth", phone(), sealed(4), now, "too_many_answers"},
  };
  for (const auto& c : cases) {
    auto answered = answer(*team_, c.who, qid, c.envelope, c.at);
    EXPECT_EQ(answered ? std::string() : answered.error().code, c.code) << c.what;
  }
  auto listed = answers(*team_, laptop(), qid, 0, 0, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->answers.size(), 3u);
  // The phone could answer this question but is not its asker, so it can't read the answers, and
  // the error is worded as if the question did not exist.
  auto of_another = answers(*team_, phone(), qid, 0, 0, false);
  ASSERT_FALSE(of_another);
  EXPECT_EQ(of_another.error().message, "No such question.");
}

// Two questions with the same expiry take the two ways to end: one is settled at now + 1, the
// other runs out at now + 60.
TEST_F(Questions, ASettleIsTheAskersOnceAndAQuestionExpiresAtItsTime) {
  const std::uint64_t now = 10000;
  const std::string settled_qid = b64(16, 1);
  const std::string expiring_qid = b64(16, 2);
  ASSERT_TRUE(post(*team_, laptop(), question(settled_qid, now + 60), std::nullopt, now));
  ASSERT_TRUE(post(*team_, laptop(), question(expiring_qid, now + 60), std::nullopt, now));
  EXPECT_EQ(settle(*team_, phone(), settled_qid, sealed(5), now).error().message, "No such question.");
  auto first = settle(*team_, laptop(), settled_qid, sealed(5), now + 1);
  ASSERT_TRUE(first);
  // The same envelope again counts as a repeat and succeeds with the first time, now + 1 rather
  // than now + 2. A different envelope, as with fill 6 below, is refused.
  auto again = settle(*team_, laptop(), settled_qid, sealed(5), now + 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["settled_at"], now + 1);
  EXPECT_EQ(settle(*team_, laptop(), settled_qid, sealed(6), now + 2).error().code, "question_settled");
  EXPECT_EQ(answer(*team_, phone(), settled_qid, sealed(), now + 2).error().code, "question_settled");
  // At expires_at a question is expired before the sweep marks it.
  EXPECT_EQ(answer(*team_, phone(), expiring_qid, sealed(), now + 60).error().code, "question_expired");
  ASSERT_TRUE(maintenance(*team_, now + 60));
  // Ordering by seq gives the order of posting, so the settled question comes first. The sweep
  // leaves its state alone although its expiry has passed too.
  EXPECT_EQ(column(*team_->store(), "SELECT state FROM question ORDER BY seq"),
            (std::vector<std::string>{"settled", "expired"}));
  // The repeated settle and the refused ones wrote no audit row of their own.
  EXPECT_EQ(column(*team_->store(), "SELECT count(*) FROM audit WHERE action = 'question_settled'"),
            (std::vector<std::string>{"1"}));
  // Ten minutes after they ended their ciphertexts go, a day after they began the rows.
  ASSERT_TRUE(maintenance(*team_, now + 661));
  // The later question ended at now + 60, so its 600 seconds are over at now + 660 and the sweep
  // at now + 661 clears both. The rows stay, with empty ciphertexts.
  EXPECT_EQ(column(*team_->store(), "SELECT length(ciphertext) FROM question"), (std::vector<std::string>{"0", "0"}));
  auto phone_list = list(*team_, phone(), 0, 0, false);
  ASSERT_TRUE(phone_list);
  EXPECT_TRUE(phone_list->questions.empty());
  // Both questions were posted at `now`, so this is exactly a day later, and the rows go at that
  // very second.
  ASSERT_TRUE(maintenance(*team_, now + 86400));
  EXPECT_EQ(column(*team_->store(), "SELECT count(*) FROM question"), (std::vector<std::string>{"0"}));
}

// Goes through the three push modes in turn: off, gateway and worker. The same good token is
// refused in the first two, each with its own error, so the mode decides before the token does.
TEST_F(Questions, ADeviceRegistersItsPushTokenOnlyWithTheWorkersAppAndOnlyInTheWorkerMode) {
  using push::Push;
  store::Store& st = *team_->store();
  // Registers for the phone each time, so every accepted call concerns device 2.
  const auto put = [&](std::string token, std::string environment, std::string bundle, std::uint64_t now) {
    return push_token_put(*team_, phone(), api::PushTokenPut{std::move(token), std::move(environment), std::move(bundle)}, now);
  };
  const std::string good(64, 'c');
  const std::string app = "com.example.tovrel";
  EXPECT_EQ(put(good, "production", app, 10).error().code, "push_unavailable");  // push is off
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto gateway = Push::start(*config::PushConfig::gateway({"http://127.0.0.1:9"}), stop);
  ASSERT_TRUE(gateway);
  Push::install(team_->config(), *gateway);
  EXPECT_EQ(put(good, "production", app, 10).error().message,
            "This relay does not send push notifications.");
  auto setting = config::PushConfig::through_worker("http://127.0.0.1:9/v1/push", app,
                                                   tovrel::SecretText(std::string(40, 'k')), std::chrono::seconds(10),
                                                   std::chrono::seconds(1));
  ASSERT_TRUE(setting);
  auto worker = Push::start(*setting, stop);
  ASSERT_TRUE(worker);
  Push::install(team_->config(), *worker);
  // Each row breaks one rule and keeps the rest valid. The lengths 31 and 201 lie just outside the
  // allowed range of 32 to 200.
  const std::tuple<std::string, std::string, std::string, std::string> refused[] = {
      {std::string(31, 'a'), "production", app, "The push token is lowercase hex, 32 to 200 characters."},
      {std::string(201, 'a'), "production", app, "The push token is lowercase hex, 32 to 200 characters."},
      {std::string(64, 'A'), "production", app, "The push token is lowercase hex, 32 to 200 characters."},
      {good, "sandbox", app, "The environment is development or production."},
      {good, "production", "com.example.other", "The bundle id is not the app of this relay's push notifications."},
  };
  for (const auto& [token, environment, bundle, message] : refused) {
    auto answer = put(token, environment, bundle, 10);
    ASSERT_FALSE(answer) << message;
    EXPECT_EQ(answer.error().code, "invalid_request");
    EXPECT_EQ(answer.error().message, message);
  }
  // 32 characters is the shortest token allowed.
  auto first = put(std::string(32, 'f'), "production", app, 20);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Json{{"device_id", 2}, {"updated_at", 20}}));
  ASSERT_TRUE(put(good, "development", app, 30));
  // Marks the current token as failed at 35, so that the next registration has a mark to clear.
  ASSERT_TRUE(st.with([&](Connection& conn) { return push::mark_failed(conn, 2, good, 35); }));
  ASSERT_TRUE(put(good, "development", app, 40));  // the same again clears the mark, unaudited
  // There is one row although two tokens were registered: a device's new token replaces its old
  // one. A null failed_at reads as 'usable'.
  EXPECT_EQ(column(st, "SELECT CAST(token AS TEXT) || ' ' || environment || ' ' || updated_at || ' ' || "
                        "coalesce(failed_at, 'usable') FROM push_token"),
            (std::vector<std::string>{good + " development 40 usable"}));
  // Only the registrations at 20 and 30 changed something, so there are two rows for three
  // successes. The detail holds the device and environment but not the token.
  EXPECT_EQ(column(st, "SELECT actor || ' ' || action || ' ' || detail FROM audit WHERE action = 'push_token_set'"),
            (std::vector<std::string>{R"(member:1 push_token_set {"device_id":2,"environment":"production"})",
                                      R"(member:1 push_token_set {"device_id":2,"environment":"development"})"}));
  // Puts the team's configuration back to no push, since install() changed it.
  Push::install(team_->config(), Push::off());
}
}  // namespace
}  // namespace tovrel_relay::server::questions
