/*
 * Runs the sign-in against loopback HTTP servers that give fixed JSON answers, and checks both the
 * result and the requests that were sent. The first test covers the ways a sign-in stops early: no
 * time left, or a challenge with another origin. The second counts challenges to show when a
 * refused answer leads to a new attempt. Each client is built from the origin of its own server,
 * so the origin check passes unless a test changes one side.
 */
#include "relay/cli_team/signin.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::cli::signin {
namespace {

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;

std::string reply(std::string_view body) {
  // The length is taken from the body, so the header stays right when a nonce or port gets longer.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A relay stand-in that answers every challenge with `origin` + `suffix` as its own origin.
struct ChallengeRelay {
  explicit ChallengeRelay(std::string suffix)
      : server([this](Exchange& ex) {
          // The path is not looked at, so a token call would get a challenge as well; the sign-ins
          // that use this relay stop before making one.
          ex.answer =
              reply(R"({"ok":true,"result":{"nonce":"n1","expires_at":1,"origin":")" + origin() + suffix_ + R"("}})");
        }),
        suffix_(std::move(suffix)) {}
  // The handler and the client both build the origin from the server's port, so with an empty
  // suffix the two texts are equal.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  LoopbackServer server;
  std::string suffix_;
};

TEST(SignIn, NoTimeLeftOrAnotherOriginEndsTheSignIn) {
  const auto team = *ids::TeamId::parse("t_aaaaaaaaaa");
  const auto key = *device::DeviceKey::generate();

  ChallengeRelay relay("");
  client::Client plain(relay.origin(), std::nullopt, std::nullopt);
  // Zero passes the range check in sign_in_timeout, but the deadline has then already passed when
  // the first limit is worked out, so no request is sent.
  auto none = sign_in_timeout(plain, team, key, std::chrono::seconds(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(std::move(none.error()).into_cli().message, "The sign-in call timed out.");
  EXPECT_TRUE(relay.server.requests().empty());

  // The comparison is exact: a trailing "/" on either side is another origin.
  ChallengeRelay slash("/");
  client::Client other(slash.origin(), std::nullopt, std::nullopt);
  auto refused = sign_in_timeout(other, team, key, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  const CliError error = std::move(refused.error()).into_cli();
  EXPECT_EQ(error.message, "The relay calls itself " + slash.origin() + "/; your settings say " + slash.origin() + ".");
  EXPECT_EQ(error.exit_code, 2);
  const std::string request = slash.server.requests().front();
  // Matched against the end of the request, so the field order and the absence of blanks in the
  // JSON count.
  const std::string body = R"({"team_id":"t_aaaaaaaaaa","public_key":")" + key.public_key_b64() + R"("})";
  EXPECT_TRUE(request.starts_with("POST /v1/auth/challenge ")) << request;
  EXPECT_TRUE(request.ends_with(body)) << request;

  // A challenge taken earlier is checked again before it is answered.
  auto taken = challenge(plain, team, key);
  ASSERT_TRUE(taken);
  taken->origin += "/";
  auto answered = sign_in_with_challenge(plain, team, key, *taken);
  ASSERT_FALSE(answered);
  // The one request is the challenge call just above: the sign-in with no time sent nothing, and
  // the altered challenge was stopped before its token call.
  EXPECT_EQ(relay.server.requests().size(), 1u);
}

// A relay stand-in whose token answers are refused `refusals` times before one is granted.
struct RefusingRelay {
  explicit RefusingRelay(int refusals)
      : server([this](Exchange& ex) {
          // The handler changes the counters and the test reads them, so both sides take this
          // mutex.
          const std::lock_guard lock(mutex);
          if (ex.request.starts_with("POST /v1/auth/challenge ")) {
            ++challenges;
            // The nonce carries the count, n1, n2 and so on, so each attempt gets a different
            // challenge.
            ex.answer = reply(R"({"ok":true,"result":{"nonce":"n)" + std::to_string(challenges) +
                              R"(","expires_at":1,"origin":")" + origin() + R"("}})");
          } else if (refused < refusals_) {
            ++refused;
            // The retry depends on this code; with another one the sign-in would end at its first
            // attempt.
            const std::string body =
                R"({"ok":false,"error":{"code":"unauthenticated","message":"The token is missing, unknown, or revoked."}})";
            ex.answer = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
          } else {
            // The team id must be the one the test signs in to, or token_before would turn the
            // grant into an error.
            ex.answer = reply(R"({"ok":true,"result":{"token":"tok","expires_at":9,"team_id":"t_aaaaaaaaaa",)"
                              R"("team":"T","member_id":1,"member_name":"ada","role":"owner","device_id":1,)"
                              R"("key_holder":true}})");
          }
        }),
        refusals_(refusals) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::mutex mutex;
  int challenges = 0;
  int refused = 0;
  LoopbackServer server;
  int refusals_;
};

// The relay keeps a few live challenges per device: the device's other sign-ins of the same
// moment can push one out, and the answer to it is refused although the device is live.
TEST(SignIn, ARefusedAnswerToAFreshChallengeIsTriedAgainThreeTimesInAll) {
  const auto team = *ids::TeamId::parse("t_aaaaaaaaaa");
  const auto key = *device::DeviceKey::generate();
  struct Case {
    int refusals;
    bool granted;
    int challenges;
  };
  // With two refusals the third attempt is granted, after three challenges. With three refusals
  // the third attempt returns its error and no fourth challenge is asked for.
  for (const Case c : {Case{0, true, 1}, Case{2, true, 3}, Case{3, false, 3}}) {
    RefusingRelay relay(c.refusals);
    client::Client plain(relay.origin(), std::nullopt, std::nullopt);
    auto signed_in = sign_in_timeout(plain, team, key, std::chrono::seconds(10));
    EXPECT_EQ(signed_in.has_value(), c.granted) << c.refusals;
    if (!signed_in) {
      EXPECT_EQ(std::move(signed_in.error()).into_cli().code, "unauthenticated");
    }
    const std::lock_guard lock(relay.mutex);
    EXPECT_EQ(relay.challenges, c.challenges) << c.refusals;
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::signin
