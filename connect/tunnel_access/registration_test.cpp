/*
 * Checks the error mapping kind by kind, then the registration call against a script of prepared
 * HTTP answers. The second test uses a real client, so it also covers how an HTTP status becomes a
 * connect error before it is mapped to a tunnel failure.
 */
#include "connect/tunnel_access/registration.hpp"

#include <gtest/gtest.h>

#include "sync/relay_http/test_relay_server.hpp"

namespace tovrel::connect::tunnel {
namespace {

using node::tunnel::Failure;
using sync::relay_http::testing::AnswerScript;
using sync::relay_http::testing::ScriptedRelay;

// Puts the code into the service's JSON error body, between two raw strings that open and close
// it.
std::string refusal(int status, std::string_view code) {
  return ScriptedRelay::answer(status, R"({"ok":false,"error":{"code":")" + std::string(code) + R"("}})");
}

TEST(TunnelFromConnect, AccountErrorsBecomeTunnelFailures) {
  using K = ConnectErrorKind;
  // The last two kinds have no case of their own in from_connect, so they must come out as offline
  // failures carrying the error's sentence.
  const std::pair<ConnectError, Failure> cases[] = {
      {K::SignInRefused, {Failure::Kind::SignInRefused, {}, 0}},
      {K::DeviceRemoved, {Failure::Kind::NoAccount, {}, 0}},
      {K::AccountRequired, {Failure::Kind::NoAccount, {}, 0}},
      {K::NoKey, {Failure::Kind::NoAccount, {}, 0}},
      {K::KeyGone, {Failure::Kind::NoAccount, {}, 0}},
      {K::NoAccount, {Failure::Kind::NoAccount, {}, 0}},
      {K::NotKnown, {Failure::Kind::UnknownNode, {}, 0}},
      {ConnectError::refused_with_code(429, "tunnel_limit"), Failure::refused("tunnel_limit", 429)},
      {K::InvalidValue, Failure::offline("That value is not valid.")},
      {K::AccountLimit, Failure::offline("This account has reached a limit of Tovrel Connect.")},
  };
  for (const auto& [error, failure] : cases) EXPECT_EQ(from_connect(error), failure) << error.text();
}

TEST(TunnelFromConnect, ARegistrationTheServiceDoesNotKnowIsARefusedTunnel) {
  const std::string node =
      R"({"ok":true,"result":{"node_id":"node_abcdefgh23","account_id":"acc_a","device_id":"dev_d","name":"Mac",)"
      R"("pin":"p","public_name":"abcdefgh23.nodes.example","online":false,"created_at":1}})";
  // The answers are used in order, one for each register_node call below: the node, the 404 and
  // the 401. Reordering the calls means reordering this list.
  AnswerScript script({ScriptedRelay::answer(200, node), refusal(404, "not_found"), refusal(401, "unauthenticated")});
  const client::ConnectClient client(client::RelayUrl::parse(script.origin()).value());
  const SecretText token("tok");
  auto answer = register_node(client, token, "Mac", "p");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->public_name, "abcdefgh23.nodes.example");
  EXPECT_EQ(answer->device_id, "dev_d");
  auto unknown = register_node(client, token, "Mac", "p");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Tovrel Connect refused the tunnel (404 not_found)");
  auto refused = register_node(client, token, "Mac", "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::SignInRefused);
}

}  // namespace
}  // namespace tovrel::connect::tunnel
