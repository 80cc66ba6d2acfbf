// A team administered over the relay in-process on loopback, as the team command line and
// the team client drive it: the owner signs in with its device, makes a collection with an
// item and invites a member; the member's new device joins with the invite code and is
// confirmed with the safety words both sides show, signs in with its own key, lists the
// collection's items and makes an agent, which reads its access view once the owner grants
// it a second collection. Revoking the member refuses its tokens on their next request.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/safety_words.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/serving/relay.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using plainhttp::testing::RawClient;
using tovrel::json::Json;

using tunnel_e2e::kOrigin;

// One answer: the status code and the document (the envelope's result when it has one).
struct Reply {
  int status = 0;
  Json body;
};

class TeamOverHttp : public ::testing::Test {
 protected:
  config::RelayConfig settings() const {
    config::RelayConfig config;
    config.data_dir = dir_.path();
    config.backups_dir = dir_.path() / "backups";
    config.public_url = std::string(kOrigin);
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(0);
    return config;
  }

  void SetUp() override {
    const auto config = settings();
    auto team = tovrel_relay::server::testing::new_relay_with_team(config, owner_key_.public_key());
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
  }

  Reply call(std::string_view method, std::string_view target, const Json& body = nullptr,
             std::string_view token = {}) {
    const std::string text = body.is_null() ? std::string() : body.dump();
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n";
    if (!token.empty()) bytes += "Authorization: Bearer " + std::string(token) + "\r\n";
    bytes += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    RawClient client(port_);
    EXPECT_TRUE(client.send(bytes));
    auto answer = client.answer();
    EXPECT_TRUE(answer);
    if (!answer) return {};
    Reply reply{std::stoi(answer->status_line.substr(9, 3)), Json::parse(answer->body, nullptr, false)};
    if (reply.body.is_object() && reply.body.contains("result")) reply.body = Json(reply.body["result"]);
    return reply;
  }

  // The document of an answer that must succeed.
  Json ok(Reply reply) {
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    return reply.body;
  }

  // The access token of a device of the team, from a signed challenge.
  std::string sign_in(const device::DeviceKey& key) {
    const Json challenge =
        ok(call("POST", "/v1/auth/challenge", Json{{"team_id", team_.str()}, {"public_key", key.public_key_b64()}}));
    const std::string nonce = challenge["nonce"];
    const auto message = device::sign_in_message(kOrigin, team_.text(), key.public_key_b64(), nonce);
    const Json granted = ok(call("POST", "/v1/auth/token",
                                 Json{{"team_id", team_.str()},
                                      {"public_key", key.public_key_b64()},
                                      {"nonce", nonce},
                                      {"signature", device::encode_b64(*key.sign(message))}}));
    return granted["token"];
  }

  tovrel::testing::TempDir dir_;
  device::DeviceKey owner_key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
  std::uint16_t port_ = 0;
};

TEST_F(TeamOverHttp, AnInvitedMemberJoinsSignsInListsItemsAndItsAgentReadsItsAccess) {
  auto relay = Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  port_ = relay->main_addr().port();
  const std::string owner = sign_in(owner_key_);

  const std::uint64_t ops = ok(call("POST", "/v1/collections", Json{{"name", "ops"}}, owner))["id"];
  const std::uint64_t web = ok(call("POST", "/v1/collections", Json{{"name", "web"}}, owner))["id"];
  const std::string sealed = device::encode_b64(std::vector<std::uint8_t>(40, 9));
  for (const auto& [collection, env, uid] : {std::tuple{ops, "STRIPE_KEY", std::string(32, 'a')},
                                             std::tuple{web, "WEB_KEY", std::string(32, 'b')}}) {
    ok(call("POST", "/v1/items",
            Json{{"collection_id", collection}, {"name", env}, {"env_name", env}, {"uid", uid}, {"sealed", sealed},
                 {"hosts", {"api.stripe.com"}}, {"environment", "staging"}, {"allow_broad_host", false}},
            owner));
  }
  auto broad = call("POST", "/v1/items",
                    Json{{"collection_id", ops}, {"name", "x"}, {"env_name", "X_KEY"}, {"uid", std::string(32, 'c')},
                         {"sealed", sealed}, {"hosts", {"stripe.com"}}, {"environment", "staging"},
                         {"allow_broad_host", false}},
                    owner);
  EXPECT_EQ(broad.status, 400) << broad.body.dump();

  // The owner invites a member with a grant of "ops"; the member's new device joins with the code.
  const Json invite = ok(call("POST", "/v1/invites", Json{{"role", "member"}, {"grants", {ops}}}, owner));
  const std::string code = invite["secret"];
  const auto member_key = *device::DeviceKey::generate();
  const Json waiting = ok(call("POST", "/v1/join",
                               Json{{"code", code}, {"name", "bob"}, {"device_name", "laptop"},
                                    {"public_key", member_key.public_key_b64()}}));
  // What the joining device shows itself, from the code it holds and its own key.
  const std::string shown = device::safety_words(
      team_.str(), {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()}, member_key.public_key());
  EXPECT_EQ(waiting["safety"], shown);
  EXPECT_EQ(waiting["team"], "Platform");

  const Json joins = ok(call("GET", "/v1/joins", nullptr, owner));
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["grants"], Json::array({"ops"}));
  const std::string confirm = "/v1/joins/" + std::to_string(waiting["id"].get<std::uint64_t>()) + "/confirm";
  EXPECT_EQ(call("POST", confirm, Json{{"safety", "able able able able able able"}}, owner).status, 409);
  const Json joined = ok(call("POST", confirm, Json{{"safety", shown}}, owner));
  const std::uint64_t bob = joined["member_id"];
  auto reused = call("POST", "/v1/join",
                     Json{{"code", code}, {"name", "eve"}, {"device_name", "pad"},
                          {"public_key", device::DeviceKey::generate()->public_key_b64()}});
  EXPECT_EQ(reused.body["error"]["code"], "invite_invalid") << reused.body.dump();

  // The member signs in with its own device and sees the granted collection's items only.
  const std::string member = sign_in(member_key);
  const Json me = ok(call("GET", "/v1/me", nullptr, member));
  EXPECT_EQ(me["member_name"], "bob");
  EXPECT_EQ(me["device_id"], joined["device_id"]);
  const Json items = ok(call("GET", "/v1/items?collection=" + std::to_string(ops), nullptr, member));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["env_name"], "STRIPE_KEY");
  EXPECT_EQ(ok(call("GET", "/v1/items", nullptr, member)).size(), 1u);

  // Its agent sees the granted items; a grant of "web" adds that collection's.
  const std::string agent = ok(call("POST", "/v1/agents", Json{{"name", "ci"}}, member))["secret"];
  EXPECT_EQ(ok(call("GET", "/v1/access", nullptr, agent))["items"].size(), 1u);
  ok(call("POST", "/v1/grants", Json{{"collection_id", web}, {"member_id", bob}}, owner));
  const Json access = ok(call("GET", "/v1/access", nullptr, agent));
  ASSERT_EQ(access["items"].size(), 2u);
  EXPECT_EQ(access["items"][1]["env_name"], "WEB_KEY");
  EXPECT_EQ(access["member"], "bob");
  EXPECT_EQ(call("GET", "/v1/access", nullptr, member).status, 401);

  // The owner revokes the member: its device token and its agent are refused next time.
  ok(call("DELETE", "/v1/members/" + std::to_string(bob), nullptr, owner));
  EXPECT_EQ(call("GET", "/v1/me", nullptr, member).status, 401);
  EXPECT_EQ(call("GET", "/v1/access", nullptr, agent).status, 401);
  const Json members = ok(call("GET", "/v1/members", nullptr, owner));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["revoked"], true);
}

}  // namespace
}  // namespace tovrel_relay::server
