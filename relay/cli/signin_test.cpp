#include "relay/cli/signin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::cli::signin {
namespace {

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;

// The length is counted from the body, so a changed JSON text needs no change here.
std::string reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A relay stand-in that answers every challenge with `origin` + `suffix` as its own origin.
struct ChallengeRelay {
  // The handler captures this and reads suffix_ and the port only when a request comes, which the
  // test sends after construction. The object must stay where it was built.
  explicit ChallengeRelay(std::string suffix)
      : server([this](Exchange& ex) {
          ex.answer =
              reply(R"({"ok":true,"result":{"nonce":"n1","expires_at":1,"origin":")" + origin() + suffix_ + R"("}})");
        }),
        suffix_(std::move(suffix)) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  LoopbackServer server;
  std::string suffix_;
};

TEST(SignIn, NoTimeLeftOrAnotherOriginEndsTheSignIn) {
  const auto team = *ids::TeamId::parse("t_aaaaaaaaaa");
  const auto key = *device::DeviceKey::generate();

  ChallengeRelay relay("");
  client::Client plain(relay.origin(), std::nullopt, std::nullopt);
  // A limit of zero puts the deadline at the present moment, so the first clock check ends the
  // call and the server sees no request.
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
  // The JSON is compared as text, so the order of team_id and public_key matters too.
  const std::string body = R"({"team_id":"t_aaaaaaaaaa","public_key":")" + key.public_key_b64() + R"("})";
  EXPECT_TRUE(request.starts_with("POST /v1/auth/challenge ")) << request;
  EXPECT_TRUE(request.ends_with(body)) << request;

  // A challenge taken earlier is checked again before it is answered.
  auto taken = challenge(plain, team, key);
  ASSERT_TRUE(taken);
  taken->origin += "/";
  auto answered = sign_in_with_challenge(plain, team, key, *taken);
  ASSERT_FALSE(answered);
  EXPECT_EQ(relay.server.requests().size(), 1u);
}

}  // namespace
}  // namespace tovrel_relay::cli::signin
