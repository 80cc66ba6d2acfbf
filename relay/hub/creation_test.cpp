/*
 * Drives team creation through a real Hub and checks both the returned result and what reached the
 * SQL stores. One fixture makes teams from one-time codes, the other from statements signed with a
 * P-256 key under a cap of two connect teams. Times are plain integers passed to each call, so
 * expiry can be tested without waiting. SetUp makes the directory before opening the hub, because
 * Hub::open refuses a data directory that has no relay.db.
 */
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;
using testing::RelayDir;

// Each instance generates its own key pair, so two variables in a test are two distinct devices
// and reusing one variable reuses its key. Both helpers return the base64url form that the
// requests carry.
struct Device {
  tovrel::crypto::P256Key key = *tovrel::crypto::P256Key::generate();
  std::string text() const { return tovrel::codec::base64url_encode(key.public_key()); }
  std::string sign(const device::Bytes& message) const { return tovrel::codec::base64url_encode(*key.sign_der(message)); }
};

class TeamCreationThroughHub : public RelayDir {
 protected:
  void SetUp() override {
    make_directory();
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub = *opened;
  }
  // Inserts a fresh code at each call, so the requests of one test do not spend each other's code.
  std::string new_code() {
    auto code = hub->directory().insert_code(false, 10'000, 100);
    EXPECT_TRUE(code);
    return std::string(code->view());
  }
  // Builds a request that is valid as it stands. A test then spoils one field, so the message it
  // gets back can be tied to that field.
  api::TeamCreate request(std::string team, const Device& device) {
    api::TeamCreate out;
    out.code = tovrel::SecretText(new_code());
    out.team = std::move(team);
    out.owner = "ada";
    out.device_name = "ada's laptop";
    out.public_key = device.text();
    return out;
  }
  HubHandle hub;
};

TEST_F(TeamCreationThroughHub, ATeamCodeMakesAServedTeamOwnedByTheDevice) {
  const Device laptop;
  auto made = hub->create_team(request("  Platform  ", laptop), 200);
  ASSERT_TRUE(made) << made.error().message;
  const CoreHandle core = hub->team(made->team);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->kind(), TeamKind::operator_);
  // 1209600 is 14 x 86400: the member token end lies 14 days after creation. The name comes back
  // without the spaces it was sent with.
  EXPECT_EQ(column(*core->store(), "SELECT name || ',' || (member_tokens_until - created_at) FROM team"),
            std::vector<std::string>{"Platform,1209600"});
  // Exactly one row may come back: the creating device holds the key, under the same id that
  // create_team returned.
  EXPECT_EQ(column(*core->store(), "SELECT id FROM device WHERE key_holder = 1"),
            std::vector<std::string>{std::to_string(made->device.value)});
  EXPECT_EQ(column(*hub->directory().store(), "SELECT name FROM team"), std::vector<std::string>{"Platform"});

  auto used = request("Again", laptop);
  // Swaps the valid code for one that `new_code` did not insert. Unknown, used and expired codes
  // share one message, so the reply does not tell them apart.
  used.code = tovrel::SecretText(std::string_view("tovrel_tcd_" + std::string(64, '0')));
  EXPECT_EQ(hub->create_team(used, 201).error().message, "The team code is not valid, was used, or expired.");

  auto old = request("Old", laptop);
  // A request without a public key is answered with the update command rather than with a key
  // error.
  old.public_key.reset();
  EXPECT_EQ(hub->create_team(old, 202).error().message,
            "This tovrel-team is too old: update it (curl -fsSL http://127.0.0.1:8444/install.sh ...)");
  EXPECT_EQ(hub->all().size(), 1u);
}

TEST_F(TeamCreationThroughHub, NamesFollowTheirRules) {
  const Device laptop;
  // Pairs a name with the refusal it should get; nullopt means the team is made. The limit counts
  // bytes, so 64 pass and 65 fail. The bytes c2 85 are the UTF-8 form of the control character
  // U+0085, which a check for bytes below 0x20 would miss. The three spaces trim down to an empty
  // name.
  const std::pair<std::string, std::optional<std::string>> team_names[] = {
      {std::string(64, 'n'), std::nullopt},
      {std::string(65, 'n'), "The team name is 1 to 64 bytes with no control character."},
      {"two\twords", "The team name is 1 to 64 bytes with no control character."},
      {"two\xc2\x85words", "The team name is 1 to 64 bytes with no control character."},
      {"   ", "The team name is 1 to 64 bytes with no control character."},
  };
  for (const auto& [name, refusal] : team_names) {
    auto made = hub->create_team(request(name, laptop), 300);
    EXPECT_EQ(made ? std::nullopt : std::optional(made.error().message), refusal) << name;
  }
  auto spaced = request("Ops", laptop);
  spaced.owner = "ada lovelace";
  EXPECT_EQ(hub->create_team(spaced, 301).error().message,
            "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore.");
  auto bad_key = request("Ops", laptop);
  // These 65 bytes have the length and the leading 0x04 of an uncompressed P-256 point, so a check
  // of the shape alone would accept them.
  bad_key.public_key = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(65, 4));
  EXPECT_EQ(hub->create_team(bad_key, 302).error().message, "The device public key is not valid.");
  // No refused creation left a file behind.
  std::size_t files = 0;
  // Just the 64-byte name was accepted, hence one file. Comparing the extension leaves out SQLite
  // side files: that of `x.db-wal` is `.db-wal`.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "teams")) files += entry.path().extension() == ".db";
  EXPECT_EQ(files, 1u);
}

TEST_F(TeamCreationThroughHub, APersonalTeamHasItsOwnLimitsAndNoTokenEnd) {
  auto team = hub->create_personal_team("Mine", 400);
  ASSERT_TRUE(team) << team.error().message;
  const CoreHandle core = hub->team(*team);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->limits().agent_requests, 16u);
  // A personal team stores NULL as its token end; ifnull turns that into text that can be
  // compared.
  EXPECT_EQ(column(*core->store(), "SELECT ifnull(member_tokens_until, 'none') FROM team"), std::vector<std::string>{"none"});
  const Device phone;
  auto device_team = hub->create_device_team("Desk", "phone", phone.text(), 401);
  ASSERT_TRUE(device_team) << device_team.error().message;
  EXPECT_EQ(hub->team(device_team->first)->limits().agent_requests, 56u);
}

class ConnectCreation : public RelayDir {
 protected:
  // A cap of two lets a test fill the relay with two creations, while the daily allowance of 100
  // stays out of the way.
  void SetUp() override {
    make_directory();
    auto settings = config();
    settings.connect_per_day = 100;
    settings.connect_teams_max = 2;
    auto opened = Hub::open(std::move(settings), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(opened) << opened.error().message;
    hub = *opened;
  }
  // The signed message is built from the public key text, so `public_key` is set before signing.
  // With a nonce, the recovery message is signed in place of the plain connect message.
  api::ConnectCreate signed_request(const Device& device, std::optional<std::string> nonce = std::nullopt) {
    api::ConnectCreate out;
    out.v = 1;
    out.team = "Home";
    out.device_name = "phone";
    out.public_key = device.text();
    out.recovery_nonce = nonce;
    out.signature = device.sign(nonce ? device::connect_recovery_message("http://127.0.0.1:8444", out.public_key, *nonce)
                                      : device::connect_message("http://127.0.0.1:8444", out.public_key));
    return out;
  }
  std::vector<std::string> refusals() {
    return column(*hub->directory().store(), "SELECT detail FROM audit WHERE action = 'connect_refused'");
  }
  HubHandle hub;
};

TEST_F(ConnectCreation, AKeyCreatesOneTeamAndLaterRecoversIt) {
  const Device phone;
  auto made = hub->create_connect_team(signed_request(phone), "203.0.113.0/24", 1000);
  ASSERT_TRUE(made) << made.error().message;
  const CoreHandle core = hub->team(made->team);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->kind(), TeamKind::connect);
  EXPECT_EQ(core->limits().members, 1u);

  // A second plain statement from a used key makes no team, and it leaves no `connect_refused` row
  // either.
  EXPECT_EQ(hub->create_connect_team(signed_request(phone), "203.0.113.0/24", 1001).error().code, "connect_key_used");
  EXPECT_TRUE(refusals().empty());

  auto challenge = hub->connect_challenge(phone.text(), 1002);
  ASSERT_TRUE(challenge);
  // The nonce lives 60 seconds: 1002 + 60 = 1062.
  EXPECT_EQ((*challenge)["expires_at"], 1062);
  const std::string nonce = (*challenge)["nonce"];
  // 32 bytes are 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
  EXPECT_EQ(nonce.size(), 43u);
  auto recovered = hub->create_connect_team(signed_request(phone, nonce), "203.0.113.0/24", 1003);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->team, made->team);
  EXPECT_EQ(recovered->device, made->device);
  // A nonce serves once, and only the key it was given to.
  EXPECT_EQ(hub->create_connect_team(signed_request(phone, nonce), "x", 1004).error().code, "unauthenticated");
  const Device other;
  auto for_other = hub->connect_challenge(phone.text(), 1005);
  ASSERT_TRUE(for_other);
  // `other` signs this nonce correctly with its own key, so the refusal comes from the nonce being
  // bound to the key of `phone`.
  EXPECT_EQ(hub->create_connect_team(signed_request(other, (*for_other)["nonce"]), "x", 1006).error().code,
            "unauthenticated");
  auto late = hub->connect_challenge(phone.text(), 1007);
  ASSERT_TRUE(late);
  // Issued at 1007, the nonce expires at 1067, and a use in that very second is already too late.
  EXPECT_EQ(hub->create_connect_team(signed_request(phone, (*late)["nonce"]), "x", 1067).error().code, "unauthenticated");

  auto forged = signed_request(other);
  // The message names the key of `other`, but `phone` signs it.
  forged.signature = phone.sign(device::connect_message("http://127.0.0.1:8444", forged.public_key));
  EXPECT_EQ(hub->create_connect_team(forged, "x", 1008).error().message,
            "The signature is not one of the device key over the connect message.");
  auto version = signed_request(other);
  version.v = 2;
  EXPECT_EQ(hub->create_connect_team(version, "x", 1009).error().message, "The version `v` must be 1.");
}

TEST_F(ConnectCreation, AFullRelayRefusesAndAuditsOnce) {
  const Device first;
  const Device second;
  ASSERT_TRUE(hub->create_connect_team(signed_request(first), "198.51.100.0/24", 2000));
  ASSERT_TRUE(hub->create_connect_team(signed_request(second), "198.51.100.0/24", 2001));
  for (int i = 0; i < 3; ++i) {
    // A new key each time rules out `connect_key_used` as the reason for the refusal.
    const Device more;
    const auto refused = hub->create_connect_team(signed_request(more), "198.51.100.0/24", 2002);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The relay has no room for new teams now. Try again later.");
  }
  // Three refusals in the same second leave a single audit row.
  EXPECT_EQ(refusals(), std::vector<std::string>{R"({"reason":"full"})"});
  // The refused creations gave their network's slots back: three of five were used.
  for (int i = 0; i < 3; ++i) {
    auto ticket = hub->prefixes().reserve("198.51.100.0/24", 100, 2003);
    ASSERT_TRUE(ticket) << i;
    ticket->commit();
  }
  // Two committed creations and the three tickets above make five, so this sixth reservation is
  // refused.
  EXPECT_EQ(hub->prefixes().reserve("198.51.100.0/24", 100, 2003).error().code, "rate_limited");
}

}  // namespace
}  // namespace tovrel_relay::server::hub
