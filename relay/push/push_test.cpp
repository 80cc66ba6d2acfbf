#include "relay/push/push.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::push {
namespace {

using hub::testing::column;
using Kind = DeliveryAnswer::Kind;

TEST(PushAnswers, EachGatewayAnswerHasItsAction) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> status;
    std::string body;
    Kind kind;
    std::string reason;
    Action action;
  };
  const Case cases[] = {
      {"delivered", 200, R"({"status":200})", Kind::platform, "Unknown", Action::sent},
      {"the device is gone", 200, R"({"status":410})", Kind::platform, "Unknown", Action::gone},
      {"a bad token", 200, R"({"status":400,"reason":"BadDeviceToken"})", Kind::platform, "BadDeviceToken", Action::gone},
      {"another 400", 200, R"({"status":400,"reason":"TooBig"})", Kind::platform, "TooBig", Action::failed},
      {"a reason that is no word", 200, R"({"status":400,"reason":"Bad Token"})", Kind::platform, "Unknown", Action::failed},
      {"a null reason", 200, R"({"status":200,"reason":null,"extra":1})", Kind::platform, "Unknown", Action::sent},
      {"an unreadable answer", 200, "ok", Kind::none, "", Action::failed},
      {"a stale request", 403, R"({"error":{"code":"stale_request"}})", Kind::gateway, "stale_request", Action::clock},
      {"a bad proof", 403, R"({"error":{"code":"proof_invalid"}})", Kind::gateway, "proof_invalid", Action::gone},
      {"a code in capitals", 403, R"({"error":{"code":"Proof_invalid"}})", Kind::none, "", Action::failed},
      {"an expired handle", 403, R"({"error":{"code":"handle_expired"}})", Kind::gateway, "handle_expired", Action::gone},
      {"no answer", std::nullopt, "", Kind::none, "", Action::failed},
  };
  for (const auto& c : cases) {
    const auto answer = read_answer(c.status, c.body);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.reason, c.reason) << c.what;
    EXPECT_EQ(gateway_action(answer), c.action) << c.what;
  }
}

TEST(PushAnswers, TheSummaryHeaderIs720Base64urlCharacters) {
  const std::string good = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(540, 9));
  ASSERT_EQ(good.size(), kSummaryText);
  EXPECT_EQ(*checked_summary(good), good);
  EXPECT_FALSE(*checked_summary(std::nullopt));
  for (const auto& bad : {good.substr(1), good + "A", "+" + good.substr(1)}) EXPECT_FALSE(checked_summary(bad));
}

TEST(PushAnswers, TheBodyCarriesTheSummaryOnlyWhenTheJobHasOne) {
  const HandleTarget target{"https://push.example", "aGFuZGxl", tovrel::SecretBytes(std::string_view("s")), 3};
  EXPECT_EQ(push_body(target, 10, 20, std::nullopt),
            fmt::format(R"({{"v":1,"handle":"aGFuZGxl","at":10,"expires_at":20,"collapse_id":"tovrel-question","proof":"{}"}})",
                        proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::nullopt)));
  const auto with = push_body(target, 10, 20, std::string_view("c3Vt"));
  EXPECT_TRUE(with.ends_with(R"(,"summary":"c3Vt"})")) << with;
  EXPECT_NE(proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::string_view("c3Vt")),
            proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::nullopt));
}

TEST(PushAnswers, AFailureNoteIsWrittenOncePerKeyEachTenSeconds) {
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> notes;
  EXPECT_TRUE(throttle(notes, "t", 1, 100));
  EXPECT_FALSE(throttle(notes, "t", 1, 109));
  EXPECT_TRUE(throttle(notes, "t", 2, 109));
  EXPECT_TRUE(throttle(notes, "t", 1, 110));
}

class PushSchedule : public hub::testing::RelayDir {};
class PushTargets : public hub::testing::RelayDir {};

TEST_F(PushSchedule, ATeamHoldsSixteenJobsAndADropIsNotedOnce) {
  make_directory();
  const auto made = add_team("Platform");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  auto team = (*opened)->team(made.id);
  ASSERT_TRUE(team);
  auto stop = std::make_shared<std::atomic<bool>>(true);  // no worker takes a job
  auto pusher = Push::start(*config::PushConfig::gateway({"http://127.0.0.1:9"}), stop);
  ASSERT_TRUE(pusher);
  const auto targets = [] {
    std::vector<HandleTarget> list;
    list.push_back(HandleTarget{"http://127.0.0.1:9", "aGFuZGxl", tovrel::SecretBytes(std::string_view("s")), 2});
    return Targets(std::move(list));
  };
  const std::uint64_t now = 1000;
  (*pusher)->trigger(*team, "q-same", targets(), now + 60, std::nullopt, now);
  (*pusher)->trigger(*team, "q-same", targets(), now + 60, std::nullopt, now);  // a duplicate
  (*pusher)->trigger(*team, "q-late", targets(), now, std::nullopt, now);       // expired already
  (*pusher)->trigger(*team, "q-tokens", Targets(std::vector<PushTarget>{{"ab", "production", 2}}), now + 60,
                     std::nullopt, now);
  EXPECT_EQ((*pusher)->status()["held"], 1);
  for (int i = 0; i < 17; ++i) (*pusher)->trigger(*team, fmt::format("q{}", i), targets(), now + 60, std::nullopt, now);
  (*pusher)->trigger(*team, "q-more", targets(), now + 60, std::nullopt, now + 5);
  EXPECT_EQ((*pusher)->status()["held"], 16);
  EXPECT_TRUE((*pusher)->has_team_jobs(made.id));
  EXPECT_EQ(column(*team->store(), "SELECT count(*) FROM audit WHERE action = 'push_dropped'"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(Push::off()->status().dump(),
            R"({"capacity":256,"enabled":false,"held":0,"in_flight_teams":0,"mode":"off"})");
}

TEST_F(PushTargets, AHandleIsPushedOnlyWhileItsQuestionWaitsAndItIsTheSameHandle) {
  make_directory();
  const auto made = add_team("Platform");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  auto team = (*opened)->team(made.id);
  ASSERT_TRUE(team);
  store::Store& st = *team->store();
  ASSERT_TRUE(hub::testing::exec(st, "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'phone', x'02', 1);"
                                     "INSERT INTO question (qid, device_id, member_id, to_approvers, key_id, nonce, "
                                     "ciphertext, seq, created_at, expires_at, state) VALUES ('q', 1, 1, 0, 'k', x'00', "
                                     "x'00', 1, 100, 200, 'open')"));
  const sync::Caller phone{1, 2, api::Role::owner, [](Connection&, bool, std::uint64_t) -> RelayStatus { return {}; }};
  const std::vector<std::uint8_t> handle(16, 5);
  const std::vector<std::uint8_t> secret(32, 6);
  const auto put = [&](std::uint64_t now) {
    return st.tx([&](Connection& conn) { return handle_put(conn, team->audit(), phone, now, "https://push.example", handle, secret); });
  };
  ASSERT_TRUE(put(100));
  ASSERT_TRUE(put(110));  // the same values again: no second audit row
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE action = 'push_handle_set'"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE detail LIKE '%push.example%'"), (std::vector<std::string>{"0"}));

  auto targets = st.with([&](Connection& conn) { return handle_targets(conn, {1, 2}); });
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);  // the asker's own device registered nothing
  const auto still = [&](std::uint64_t now, const std::vector<HandleTarget>& list) {
    auto current = st.with([&](Connection& conn) { return current_handles(conn, "q", list, now); });
    EXPECT_TRUE(current);
    return current ? current->size() : 99;
  };
  EXPECT_EQ(still(150, *targets), 1u);
  EXPECT_EQ(still(200, *targets), 0u);  // at expires_at
  std::vector<HandleTarget> other;
  other.push_back((*targets)[0].copy());
  other[0].handle = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(still(150, other), 0u);
  ASSERT_TRUE(st.with([&](Connection& conn) { return mark_handle_failed(conn, 2, handle, 160); }));
  EXPECT_EQ(still(150, *targets), 0u);
  ASSERT_TRUE(put(170));  // registering again makes it usable
  EXPECT_EQ(still(150, *targets), 1u);
  ASSERT_TRUE(hub::testing::exec(st, "INSERT INTO question_answer (qid, device_id, member_id, role, key_id, nonce, "
                                     "ciphertext, at) VALUES ('q', 2, 1, 'owner', 'k', x'00', x'00', 150)"));
  EXPECT_EQ(still(150, *targets), 0u);  // an answered question is pushed no more

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(st.tx([&](Connection& conn) { return handle_delete(conn, team->audit(), phone, 180); }));
  }
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE action = 'push_handle_removed'"), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace tovrel_relay::server::push
