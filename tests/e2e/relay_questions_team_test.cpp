// A vault's questions team on the in-process relay on loopback: the team is made with the
// operator's code and read back as this computer's membership; a phone linked through the relay
// (an independent Python client) opens the sealed hand-over of the question key and device
// list after both sides showed the same six words, and cannot use the link again; and a
// team made without a code, through Connect, is recovered with the saved connection key
// when the relay's first answer was lost.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "desktop/companion_relay/connect.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "questions/client.hpp"
#include "relay/directory/directory.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay {
namespace {

namespace fs = std::filesystem;
namespace server = tovrel_relay::server;
namespace config = tovrel_relay::config;
using sync::relay_http::RelayUrl;
using vault::trusted_device::MembershipPurpose;

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class RelayQuestionsTeam : public tovrel_relay::cli::testing::LoopbackRelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server::Relay::init_empty(connect_settings()));
    auto running = server::Relay::start(connect_settings(), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  // The loopback relay, offering Connect; one network may make a tenth of the day's teams.
  config::RelayConfig connect_settings() const {
    auto c = settings();
    c.connect_per_day = 50;
    c.connect_teams_max = 100;
    c.connect_sync_bytes = 67'108'864;
    return c;
  }

  // A team code as the relay's operator hands it out.
  std::string team_code() {
    auto dir = server::directory::Directory::open(connect_settings());
    EXPECT_TRUE(dir);
    auto code = dir->insert_code(false, now() + 3600, now());
    EXPECT_TRUE(code);
    return code ? std::string(code->view()) : "";
  }

  // The vault's questions membership, made on the relay with a team code and stored.
  membership::RelayMembership make_team() {
    auto made = membership::new_questions_team_at(url_, team_code(), "Vault", "Studio Mac");
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return {};
    auto kept = membership::keep_questions_membership(vault_.vault(), *made, "Studio Mac");
    EXPECT_TRUE(kept) << kept.error().text();
    return made->clone();
  }

  vault::testing::TestVault vault_;
  std::optional<server::RunningRelay> relay_;
  RelayUrl url_ = *RelayUrl::parse(origin_);
};

TEST_F(RelayQuestionsTeam, ATeamMadeWithACodeIsThisMacsMembershipAndTheCodeIsUsedUp) {
  const std::string code = team_code();
  auto made = membership::new_questions_team_at(url_, "  " + code + "\n", "Vault", "Studio Mac");
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(membership::keep_questions_membership(vault_.vault(), *made, "Studio Mac"));

  auto read = membership::questions_membership(vault_.vault());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->team_id, made->team_id);
  EXPECT_EQ((*read)->device_id, made->device_id);
  EXPECT_EQ((*read)->relay_url, origin_);
  EXPECT_EQ(vault_.vault().questions_team().value(), made->team_id);
  auto mac = membership::this_device(vault_.vault(), **read);
  ASSERT_TRUE(mac && *mac);
  EXPECT_EQ((*mac)->name, "Studio Mac");
  EXPECT_EQ((*mac)->relay_devices.at(made->team_id), static_cast<std::uint64_t>(made->device_id));
  EXPECT_EQ(membership::questions_availability(vault_.vault()).value(),
            membership::QuestionsAvailability(membership::Active{made->team_id}));

  // The relay knows this computer by the membership's key: it signs in and finds itself listed.
  auto member = sync::relay::member::Member::from_membership(**read);
  ASSERT_TRUE(member);
  auto devices = (*member)->call_until("GET", "/v1/devices", std::nullopt, std::chrono::seconds(0), nullptr);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["name"], "Studio Mac");

  EXPECT_EQ(membership::new_questions_team_at(url_, code, "Vault", "Mac").error(),
            sync::SyncError::relay(sync::RelayRefusal::InviteInvalid));
}

TEST_F(RelayQuestionsTeam, ALinkedPhoneOpensTheSealedHandOffAndTheUsedLinkIsRefused) {
  const auto team = make_team();
  ASSERT_FALSE(team.team_id.empty());
  sync::relay::Session session(url_, team.team_id, *sync::relay_crypto::DeviceKey::from_pkcs8(team.key_pkcs8.clone()),
                               static_cast<std::uint64_t>(team.device_id));
  auto link = sync::relay::devices::create_link(session, "https://connect.example");
  ASSERT_TRUE(link) << link.error().debug();
  auto channel = pairing::PairingChannel::generate(link->link);
  ASSERT_TRUE(channel);

  tovrel::testing::ChildProcess phone("/usr/bin/python3", {std::string(TOVREL_E2E_SOURCE_DIR) + "/phone/handoff_phone.py"});
  const auto ask = [&](const json::Json& command) {
    EXPECT_TRUE(phone.write(command.dump() + "\n"));
    auto line = phone.read_line();
    EXPECT_TRUE(line) << phone.error_output();
    return line ? json::Json::parse(*line) : json::Json();
  };
  const auto joined = ask({{"link", std::string(channel->link(link->link).view())}});
  ASSERT_EQ(joined["status"], 200) << joined.dump();

  // The Mac confirms the request that carries the phone's key, then names the same words.
  auto pending = sync::relay::devices::pending_links(session, &*link);
  ASSERT_TRUE(pending && pending->size() == 1);
  const auto& request = (*pending)[0];
  EXPECT_EQ(codec::base64url_encode(request.public_key), joined["public_key"]);
  EXPECT_EQ(channel->mac_safety(team.team_id, request.public_key, request.device_name), joined["words"].get<std::string>());
  auto added = sync::relay::devices::confirm_link(session, request);
  ASSERT_TRUE(added) << added.error().debug();
  auto phone_device = membership::register_linked_device(vault_.vault(), team.team_id, added->id, request.device_name,
                                                         request.public_key);
  ASSERT_TRUE(phone_device && *phone_device);

  auto sealed = channel->seal(vault_.vault(), team.team_id, request.public_key);
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  auto member = sync::relay::member::Member::from_membership(team);
  ASSERT_TRUE(member);
  const questions::client::QuestionsClient client(*member);
  ASSERT_TRUE(channel->send(client, now() + 600, *sealed));
  EXPECT_TRUE(channel->send(client, now() + 600, *sealed)) << "a hand-off already posted counts as sent";

  // The relay lists a question to its other members only; the phone opens what was posted.
  const auto opened = ask({{"sealed", {{"key_id", sealed->key_id}, {"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}}});
  ASSERT_TRUE(opened.contains("handoff")) << opened.dump();
  const auto& handoff = opened["handoff"];
  const auto key = vault_.vault().question_key().value().value();
  EXPECT_EQ(handoff["question_key"].get<std::vector<std::uint8_t>>(),
            std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()));
  EXPECT_EQ(handoff["team_id"], team.team_id);
  EXPECT_EQ(handoff["vault_id"], vault_.vault().sync_identity()->vault_id);
  std::vector<std::string> uuids;
  for (const auto& d : handoff["devices"]) uuids.push_back(d["uuid"]);
  EXPECT_EQ(uuids.size(), 2u) << "this computer and the phone";
  EXPECT_NE(std::ranges::find(uuids, (*phone_device)->uuid), uuids.end());

  const auto again = ask({{"join_again", true}});
  EXPECT_NE(again["status"], 200) << again.dump();

  // Leaving the team removes every other device; the relay keeps its key holder, this computer.
  EXPECT_TRUE(membership::leave_hosted_team(team));
  auto owner = sync::relay::member::Member::from_membership(team);
  ASSERT_TRUE(owner);
  auto left = (*owner)->call_until("GET", "/v1/devices", std::nullopt, std::chrono::seconds(0), nullptr);
  ASSERT_TRUE(left && left->size() == 1);
  EXPECT_EQ((*left)[0]["id"], team.device_id);
  phone.close_input();
  EXPECT_EQ(phone.wait(), 0) << phone.error_output();
}

TEST_F(RelayQuestionsTeam, AConnectionWithoutACodeIsRecoveredWithTheSavedKey) {
  auto pending = connect::prepare_connect_for(vault_.vault(), origin_, "Vault", "Studio Mac",
                                              MembershipPurpose::Questions);
  ASSERT_TRUE(pending) << pending.error().to_string();
  auto created = connect::create_connect_for(*pending, MembershipPurpose::Questions);
  ASSERT_TRUE(created) << created.error().to_string();

  // The answer was lost before the vault recorded it: the next try presents the saved key,
  // and the relay hands back the same team instead of a second one.
  auto saved = vault_.vault().pending_connect();
  ASSERT_TRUE(saved && *saved);
  EXPECT_FALSE((*saved)->answer);
  auto recovered = connect::create_connect_for(**saved, MembershipPurpose::Questions);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  EXPECT_EQ(recovered->team_id, created->team_id);
  EXPECT_EQ(recovered->device_id, created->device_id);
  EXPECT_EQ(recovered->public_key, created->public_key);

  ASSERT_TRUE(vault_.vault().keep_connect_result(*recovered));
  ASSERT_TRUE(membership::keep_questions_membership(vault_.vault(), *recovered, "Studio Mac"));
  EXPECT_EQ(vault_.vault().questions_team().value(), created->team_id);
  auto member = sync::relay::member::Member::from_membership(*recovered);
  ASSERT_TRUE(member);
  EXPECT_TRUE((*member)->call_until("GET", "/v1/devices", std::nullopt, std::chrono::seconds(0), nullptr));
}

}  // namespace
}  // namespace tovrel::relay
