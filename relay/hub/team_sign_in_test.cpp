/*
 * Runs the challenge and token steps against a real team file and an open hub, signing with the
 * key the team was created with. Each step builds a view of its own from the Core, so a closed
 * Core is noticed by the next step. The tests check that a granted token resolves until the Core
 * closes, and how many audit rows repeated refusals leave.
 */
#include "relay/hub/team_sign_in.hpp"

#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;
using tovrel::json::Json;

constexpr std::uint64_t kNow = 1'800'000'000;

// A team made from a code with the owner's real device key, and a hub open on it.
class TeamSignIn : public testing::RelayDir {
 protected:
  // The team is created before the hub opens, so the hub finds its row and file when it starts.
  void SetUp() override {
    make_directory();
    auto opened = directory::Directory::open(config());
    ASSERT_TRUE(opened);
    auto code = opened->insert_code(false, kNow + 3600, kNow);
    ASSERT_TRUE(code);
    std::optional<ids::TeamId> made;
    auto team = create_from_code(*opened, config(), code->view(), "Platform", "ada",
                                 NewDevice{"laptop", key_.public_key()}, kNow, made);
    ASSERT_TRUE(team) << team.error().message;
    team_id_ = team->id;
    auto hub = open_hub();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = *hub;
  }

  // Signs the message built from the challenge's origin and nonce, then trades the signature for a
  // token at the same `now`. A refused challenge returns its own error, so the error alone does
  // not tell which of the two steps refused.
  RelayResult<devices::TokenGranted> sign_in(Core& team, std::uint64_t now) {
    auto challenge = devices::challenge_for(team_sign_in(team), {team_id_, key_.public_key_b64()}, std::nullopt, now);
    if (!challenge) return std::unexpected(challenge.error());
    const std::string nonce = (*challenge)["nonce"];
    const auto message =
        device::sign_in_message((*challenge)["origin"].get<std::string>(), team_id_.text(), key_.public_key_b64(), nonce);
    return devices::token(team_sign_in(team),
                          {team_id_, key_.public_key_b64(), nonce, device::encode_b64(*key_.sign(message))}, now);
  }

  // Made with the fixture, so the public half exists before SetUp hands it to the new team.
  device::DeviceKey key_ = *device::DeviceKey::generate();
  ids::TeamId team_id_;
  HubHandle hub_;
};

TEST_F(TeamSignIn, TheOwnersDeviceSignsInToItsTeamUntilTheTeamCloses) {
  auto team = hub_->team(team_id_);
  ASSERT_TRUE(team);
  auto granted = sign_in(*team, kNow);
  ASSERT_TRUE(granted) << granted.error().message;
  const std::string token = Json::parse(granted->body.view())["token"];
  EXPECT_EQ(Json::parse(granted->body.view())["team"], "Platform");
  EXPECT_EQ(team->device_auth().resolve(token, kNow + 1), granted->device);

  team->close();
  // The same token at the same time as the successful resolve above, so only the close can explain
  // the refusal.
  EXPECT_EQ(team->device_auth().resolve(token, kNow + 1).error().code, "unauthenticated");
  EXPECT_EQ(sign_in(*team, kNow + 2).error().code, "unauthenticated");
}

TEST_F(TeamSignIn, ARefusedTokenRequestLeavesOneThrottledRefusalRow) {
  auto team = hub_->team(team_id_);
  ASSERT_TRUE(team);
  const api::TokenRequest forged{team_id_, key_.public_key_b64(), "no such nonce", "AAAA"};
  // All three refusals carry the same time, so the throttle folds them into the single row counted
  // below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(devices::token(team_sign_in(*team), forged, kNow).error().code, "unauthenticated");
  EXPECT_EQ(column(*team->store(), "SELECT count(*) FROM audit WHERE action = 'device_sign_in_refused'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tovrel_relay::server::hub
