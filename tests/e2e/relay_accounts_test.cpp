// A team device signs in to the relay in-process on loopback as the team command line does:
// a challenge over HTTP, the statement signed with its own P-256 key, the access token it
// trades it for, and that token as the bearer of its next requests. The team is made from
// an operator's team code with the owner's real device key.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/start/relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::json::Json;

constexpr std::string_view kOrigin = "http://127.0.0.1:8444";

config::RelayConfig relay_config(const std::filesystem::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.backups_dir = dir / "backups";
  config.public_url = std::string(kOrigin);
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  config.listen = tovrel::io::SocketAddr::loopback_v4(0);
  return config;
}

std::optional<Answer> post(std::uint16_t port, std::string_view target, const std::string& body,
                           std::string_view token = {}) {
  std::string bytes = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n";
  if (!token.empty()) bytes += "Authorization: Bearer " + std::string(token) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  RawClient client(port);
  if (!client.send(bytes)) return std::nullopt;
  return client.answer();
}

std::optional<Answer> get(std::uint16_t port, std::string_view target, std::string_view token) {
  RawClient client(port);
  if (!client.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   std::string(token) + "\r\n\r\n")) {
    return std::nullopt;
  }
  return client.answer();
}

class RelayDeviceSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto config = relay_config(dir_.path());
    ASSERT_TRUE(Relay::init_empty(config));
    const std::uint64_t now = now_unix();
    auto directory = directory::Directory::open(config);
    ASSERT_TRUE(directory) << directory.error().message;
    auto code = directory->insert_code(false, now + 3600, now);
    ASSERT_TRUE(code);
    std::optional<ids::TeamId> made;
    auto team = hub::create_from_code(*directory, config, code->view(), "Platform", "ada",
                                      hub::NewDevice{"laptop", key_.public_key()}, now, made);
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
  }

  // The challenge's nonce and origin, and the signed token request over them.
  std::string token_body(std::uint16_t port, const device::DeviceKey& key) {
    const std::string challenge_body = Json{{"team_id", team_.str()}, {"public_key", key.public_key_b64()}}.dump();
    auto challenge = post(port, "/v1/auth/challenge", challenge_body);
    EXPECT_TRUE(challenge);
    EXPECT_EQ(challenge->status_line, "HTTP/1.1 200 OK") << challenge->body;
    const Json answer = Json::parse(challenge->body);
    const Json result = answer.contains("result") ? answer["result"] : answer;
    const std::string nonce = result["nonce"];
    EXPECT_EQ(result["origin"], kOrigin);
    const auto message = device::sign_in_message(result["origin"].get<std::string>(), team_.text(),
                                                 key.public_key_b64(), nonce);
    return Json{{"team_id", team_.str()}, {"public_key", key.public_key_b64()}, {"nonce", nonce},
                {"signature", device::encode_b64(*key.sign(message))}}
        .dump();
  }

  tovrel::testing::TempDir dir_;
  device::DeviceKey key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
};

TEST_F(RelayDeviceSignIn, TheOwnersDeviceSignsInAndItsAccessTokenAuthenticates) {
  auto relay = Relay::start(relay_config(dir_.path()), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();

  const std::string body = token_body(port, key_);
  auto granted = post(port, "/v1/auth/token", body);
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->status_line, "HTTP/1.1 200 OK") << granted->body;
  const Json answer = Json::parse(granted->body);
  const Json result = answer.contains("result") ? answer["result"] : answer;
  EXPECT_EQ(result["team"], "Platform");
  EXPECT_EQ(result["role"], "owner");
  EXPECT_EQ(result["key_holder"], true);
  const std::string token = result["token"];

  // The same signed request again: its challenge is spent.
  auto replayed = post(port, "/v1/auth/token", body);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status_line, "HTTP/1.1 401 Unauthorized");

  // The access token names the owner's device: the owner-only route is not refused for who calls it.
  auto as_device = get(port, "/v1/members", token);
  ASSERT_TRUE(as_device);
  EXPECT_NE(as_device->status_line.substr(9, 3), "401") << as_device->body;
  std::string forged = token;
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  auto refused = get(port, "/v1/members", forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized");

  // A key the team does not know gets no challenge.
  const auto stranger = *device::DeviceKey::generate();
  auto unknown = post(port, "/v1/auth/challenge",
                      Json{{"team_id", team_.str()}, {"public_key", stranger.public_key_b64()}}.dump());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status_line, "HTTP/1.1 401 Unauthorized");
}

}  // namespace
}  // namespace tovrel_relay::server
