// Approvals through a relay, from the Devices page of the real app against the relay on
// loopback: the owner turns "Send Questions Through the Relay" on, a questions team is made
// through Connect after the owner check, an iPhone (an independent Python client) pairs with
// the link and its sealed hand-over after both screens showed the same six words, shows in
// the device list and is revoked from the vault and the relay. The link leaves no freed
// copy behind, and the guarded steps refuse a proof they were not given.
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "connect/client/client.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "questions/client.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/support/desktop_approvals.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/owner_check_driver.hpp"

namespace tovrel::desktop {
namespace {

namespace auth = broker::approvals::owner_auth;
using namespace std::chrono_literals;
using testing::questions_team;

class ApprovalsRelay : public testing::DesktopApprovals {
 protected:
  // A relay that offers Connect: a team without an operator's code.
  void adjust_relay(tovrel_relay::config::RelayConfig& c) override {
    c.connect_per_day = 50;
    c.connect_teams_max = 100;
    c.connect_sync_bytes = 67'108'864;
  }

  void type_into(std::string_view field, std::string_view text) {
    ui::kit::request_focus(ui::kit::text_field_id(field));
    h_->ui_frames(2);
    h_->events().type(text);
    h_->ui_frames(2);
  }

  auth::OwnerProof proof_for(const auth::OwnerAction& action) {
    return auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, *app().session().epoch());
  }
};

TEST_F(ApprovalsRelay, AnIPhonePairsThroughTheQuestionsTeamOpensItsHandOverAndIsRevoked) {
  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().devices_memory().sheet);
  ASSERT_TRUE(std::holds_alternative<ui::devices::sheet::QuestionsTeam>(*app().devices_memory().sheet));
  type_into("questions-relay-url", origin_);
  type_into("questions-relay-device", "Studio Mac");
  ASSERT_TRUE(h_->press("Connect\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));

  // The team is made and kept; the sheet goes on to the iPhone's link.
  ASSERT_TRUE(frames_until([&] { return app().questions.phone && app().questions.phone->link; }))
      << app().status_text;
  EXPECT_EQ(app().status_text, "Connected. Scan the pairing code with Tovrel on your iPhone.");
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->relay_url, origin_);
  {
    // This computer leaves the questions only by the switch, never as a device of the team.
    std::string mac;
    {
      auto slot = app().session().slot();
      std::lock_guard lock(slot->mutex);
      auto own = relay::membership::this_device(*slot->vault, *team);
      ASSERT_TRUE(own && *own);
      mac = (*own)->uuid;
    }
    app().questions_remove_device_checked(mac);
    EXPECT_EQ(app().status_text, "To stop this computer, turn \u201cSend questions through the relay\u201d off.");
    EXPECT_TRUE(questions_team(app()));
  }
  ASSERT_TRUE(std::holds_alternative<ui::devices::sheet::AddApprovalDevice>(*app().devices_memory().sheet));
  EXPECT_TRUE(h_->find("Device link QR code"));
  // An older iPhone still has a seat in the team: the new one is offered to replace it.
  const std::string older_uuid = "7d1f0c4e-1f8a-4c5e-9a51-2b3c4d5e6f70";
  {
    auto older_key = *sync::relay_crypto::DeviceKey::generate();
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->vault->register_trusted_device(older_uuid, "Old iPhone",
                                                     vault::trusted_device::TrustedDeviceKind::Iphone,
                                                     older_key.public_key(), std::nullopt));
    ASSERT_TRUE(slot->vault->set_trusted_device_relay_id(older_uuid, team->team_id, 99));
  }
  EXPECT_FALSE(h_->find("Copy the link")) << "the relay's link is only shown as its QR code";

  const auto& pairing = *app().questions.phone;
  const std::string link(pairing.channel->link(pairing.link->link).view());
  const std::string code(pairing.link->code.view());
  {
    // Drawing the link's QR code leaves its code in no freed block.
    tovrel::testing::FreedMarkerScan scan(std::string_view(code).substr(code.size() - 32));
    h_->ui_frames(3);
    EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the link code";
  }
  // The hand-over's secret travels only inside the link: "2.{qid}.{secret}.{channel key}".
  const std::string handoff = link.substr(link.find("&handoff=") + 9);
  const std::string secret = handoff.substr(handoff.find('.', 2) + 1, 43);

  testing::HandoffPhone phone;
  const auto joined = phone.ask({{"link", link}});
  ASSERT_EQ(joined["status"], 200) << joined.dump();
  const std::string words = joined["words"];

  // The join step shows the phone's own six words; "Confirm…" waits for the owner check.
  ASSERT_TRUE(frames_until([&] { return h_->find("Confirm\u2026") != nullptr; })) << app().status_text;
  std::optional<tovrel::testing::FreedMarkerScan> scan;
  scan.emplace(secret);
  EXPECT_TRUE(h_->find("Refuse"));
  ASSERT_EQ(app().questions.phone->requests.size(), 1u);
  const auto& asked = app().questions.phone->requests[0];
  EXPECT_EQ(app().questions.phone->channel->mac_safety(team->team_id, asked.public_key, asked.device_name), words)
      << "this computer shows the phone's words";
  ASSERT_TRUE(h_->press("Confirm\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  EXPECT_NE(app().owner_dialog()->request.describe().find(words), std::string::npos);
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return app().questions.phone && app().questions.phone->added; }))
      << app().status_text;
  EXPECT_EQ(app().status_text,
            "Connected. Ada's iPhone can now show requests and answer with Face ID. Turn on request notifications "
            "on the iPhone for push alerts.");
  // The added step asks about the older iPhone; keeping it needs no owner check.
  h_->ui_frames(2);
  ASSERT_TRUE(h_->find("An older iPhone 'Old iPhone' is still paired. Remove it?"));
  ASSERT_TRUE(h_->press("Keep"));
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("An older iPhone 'Old iPhone' is still paired. Remove it?"));
  EXPECT_FALSE(app().owner_dialog());
  EXPECT_TRUE(app().session().with_vault([&](vault::Vault& v) {
    auto d = vault::trusted_device::live_device(v, older_uuid);
    return d && *d;
  }).value_or(false));

  // The phone reads the hand-over as the team's new device and opens it with its own keys.
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    const auto devices = slot->vault->trusted_devices();
    ASSERT_TRUE(devices);
    for (const auto& d : *devices) {
      if (d.name == "Ada's iPhone") {
        EXPECT_EQ(d.kind, vault::trusted_device::TrustedDeviceKind::Iphone);
      }
    }
  }
  const auto as_phone = phone.seat(app(), *team);
  ASSERT_TRUE(as_phone) << "the vault knows the iPhone's device in the team";
  auto member = sync::relay::member::Member::from_membership(*as_phone);
  ASSERT_TRUE(member);
  const questions::client::QuestionsClient client(*member);
  const auto opened = phone.open_handoff(client);
  ASSERT_TRUE(opened.contains("handoff")) << opened.dump();
  EXPECT_EQ(opened["handoff"]["team_id"], team->team_id);
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    const auto qkey = slot->vault->question_key().value().value();
    EXPECT_EQ(opened["handoff"]["question_key"].get<std::vector<std::uint8_t>>(),
              std::vector<std::uint8_t>(qkey.bytes().begin(), qkey.bytes().end()));
  }
  // The link served this one pairing, even while its sheet is still open: a second device
  // that comes with it is refused.
  const auto again = phone.ask({{"join_again", true}});
  EXPECT_EQ(again, json::Json({{"status", 403}, {"code", "forbidden"}}));

  ASSERT_TRUE(h_->press("Done"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(app().questions.phone);
  EXPECT_EQ(scan->hits(), 0u) << "a freed block still held the hand-over's secret";
  scan.reset();

  // The list shows the iPhone through the relay; its revoke waits for the owner check,
  // then the vault forgets it and the relay removes its device.
  ASSERT_TRUE(h_->find("Revoke\u2026 Ada's iPhone"));
  ASSERT_TRUE(h_->press("Revoke\u2026 Ada's iPhone"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().devices_memory().sheet);
  ASSERT_TRUE(std::holds_alternative<ui::devices::sheet::Revoke>(*app().devices_memory().sheet));
  ASSERT_TRUE(h_->press("Revoke"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return !app().questions.removing; }));
  EXPECT_EQ(app().status_text,
            "\u201cAda's iPhone\u201d is removed. It can no longer answer, and the relay removed its device.");
  EXPECT_FALSE(h_->find("Revoke\u2026 Ada's iPhone"));
  EXPECT_FALSE(client.list(0, 0s)) << "the phone's device is gone from the relay";
  EXPECT_EQ(phone.finish(), 0) << phone.error_output();

  // Off needs no owner check; the membership stays but no longer carries the questions.
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  EXPECT_EQ(app().status_text, "Questions stay on this computer and the paired iPhones on this network.");
  EXPECT_FALSE(questions_team(app()));
}

TEST_F(ApprovalsRelay, TheGuardedStepsRefuseAProofTheyWereNotGivenAndChangeNothing) {
  app().questions.new_team = ui::devices::approvals::NewTeam{id_, "Personal", std::string(origin_), "Studio Mac", {}};
  const struct {
    auth::OwnerAction action;
    std::chrono::seconds age;
    std::string_view message;
  } cases[] = {
      {auth::act::RelayQuestions{"https://other.example", std::nullopt}, 0s,
       "The owner check was for another action. Tovrel did nothing."},
      {auth::act::RelayQuestions{std::string(origin_), std::nullopt}, 61s,
       "The owner check is too old. Confirm again. Tovrel did nothing."},
  };
  for (const auto& c : cases) {
    auto proof = proof_for(c.action);
    proof.issued_at -= c.age;
    app().questions_enable_with(std::string(origin_), std::nullopt, std::move(proof));
    EXPECT_EQ(app().status_text, c.message);
    EXPECT_FALSE(app().questions.new_team) << "a refused check drops the form";
    EXPECT_FALSE(app().questions.creating);
  }
  // With the right proof but the form gone, nothing is made either.
  app().questions_enable_with(std::string(origin_), std::nullopt,
                              proof_for(auth::act::RelayQuestions{std::string(origin_), std::nullopt}));
  EXPECT_EQ(app().status_text, "The sheet is closed. Nothing changed.");
  EXPECT_FALSE(app().questions.creating);
  EXPECT_FALSE(questions_team(app()));

  // A phone link confirmed without a pairing of its own adds nothing.
  app().phone_confirm(id_, 7, proof_for(auth::act::AddSyncDevice{"x", "y", 7}));
  EXPECT_EQ(app().status_text, "The \u201cAdd a device\u201d sheet is closed. Nothing was added.");
  // Adding a phone before the route is on opens the team sheet instead.
  app().questions_add_iphone();
  ASSERT_TRUE(app().devices_memory().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::devices::sheet::QuestionsTeam>(*app().devices_memory().sheet));
}

TEST_F(ApprovalsRelay, ThisMacJoinsTheQuestionsTeamOfAnotherMacAfterBothShowTheSameWords) {
  // The other computer made the vault's questions team; this copy of the vault names it.
  const auto code = relay_->team_code();
  ASSERT_TRUE(code);
  auto other = relay::membership::new_questions_team_at(*sync::relay_http::RelayUrl::parse(origin_), code->view(),
                                                        "Personal", "Other Mac");
  ASSERT_TRUE(other) << other.error().text();
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->vault->set_questions_team(other->team_id));
  }
  sync::relay::Session other_mac(*sync::relay_http::RelayUrl::parse(origin_), other->team_id,
                                 *sync::relay_crypto::DeviceKey::from_pkcs8(other->key_pkcs8.clone()),
                                 static_cast<std::uint64_t>(other->device_id));
  auto link = sync::relay::devices::create_link(other_mac, connect::client::configured_origin());
  ASSERT_TRUE(link) << link.error().debug();

  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  ASSERT_TRUE(h_->find("Join\u2026")) << "the vault's questions already have a team: this computer joins it";
  ui::kit::request_focus(ui::kit::secret_field_id("questions-relay-link"));
  h_->ui_frames(2);
  h_->events().type("  " + link->link + "\n");
  h_->ui_frames(2);
  ASSERT_TRUE(h_->press("Join\u2026"));
  h_->ui_frames(2);
  EXPECT_EQ(ui::kit::secret_field_text(app().questions.link_text), "") << "the link leaves its field";
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return !app().questions.safety_words.empty(); })) << app().status_text;
  const std::string words = app().questions.safety_words;
  const auto* join = h_->find("Join\u2026");
  EXPECT_TRUE(join && !join->enabled) << "no second join while the other computer confirms";

  // The other computer sees the same words and confirms; this computer keeps the new membership.
  auto pending = sync::relay::devices::pending_links(other_mac, &*link);
  ASSERT_TRUE(pending && pending->size() == 1);
  EXPECT_EQ((*pending)[0].safety, words);
  ASSERT_TRUE(sync::relay::devices::confirm_link(other_mac, (*pending)[0]));
  ASSERT_TRUE(frames_until([&] { return !app().questions.joining; })) << app().status_text;
  EXPECT_EQ(app().status_text, "Questions now also go to your other devices through the relay.");
  EXPECT_FALSE(app().devices_memory().sheet);
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, other->team_id);
  EXPECT_NE(team->device_id, other->device_id);
  auto member = sync::relay::member::Member::from_membership(*team);
  ASSERT_TRUE(member);
  EXPECT_TRUE((*member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr)) << "this computer signs in to the team";
}

// The other computer's link hands over a pairing channel: this computer shows the channel's words
// for its own key and its name as the relay holds it (cut to 64 bytes), which the other computer
// computes from the relay's request, and not the relay's own words.
TEST_F(ApprovalsRelay, ALinkThatHandsOverAChannelShowsTheChannelsWordsOnBothMacs) {
  const auto code = relay_->team_code();
  ASSERT_TRUE(code);
  auto other = relay::membership::new_questions_team_at(*sync::relay_http::RelayUrl::parse(origin_), code->view(),
                                                        "Personal", "Other Mac");
  ASSERT_TRUE(other) << other.error().text();
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->vault->set_questions_team(other->team_id));
  }
  sync::relay::Session other_mac(*sync::relay_http::RelayUrl::parse(origin_), other->team_id,
                                 *sync::relay_crypto::DeviceKey::from_pkcs8(other->key_pkcs8.clone()),
                                 static_cast<std::uint64_t>(other->device_id));
  auto link = sync::relay::devices::create_link(other_mac, connect::client::configured_origin());
  ASSERT_TRUE(link) << link.error().debug();
  auto channel = relay::pairing::PairingChannel::generate(link->link);
  ASSERT_TRUE(channel);
  const std::string pasted(channel->link(link->link).view());
  ASSERT_NE(pasted.find("&handoff="), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  ASSERT_TRUE(h_->find("Join\u2026"));
  const std::string typed_name = "Studio Mac " + std::string(60, 'x');
  type_into("questions-relay-device", typed_name);
  ui::kit::request_focus(ui::kit::secret_field_id("questions-relay-link"));
  h_->ui_frames(2);
  h_->events().type(pasted);
  h_->ui_frames(2);
  ASSERT_EQ(ui::kit::secret_field_text(app().questions.link_text).size(), pasted.size()) << "the field holds the whole link";
  ASSERT_TRUE(h_->press("Join\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return !app().questions.safety_words.empty(); })) << app().status_text;
  const std::string words = app().questions.safety_words;

  auto pending = sync::relay::devices::pending_links(other_mac, &*link);
  ASSERT_TRUE(pending && pending->size() == 1);
  const auto& asked = (*pending)[0];
  EXPECT_EQ(asked.device_name, "Studio Mac " + std::string(53, 'x'));
  EXPECT_EQ(channel->mac_safety(other->team_id, asked.public_key, asked.device_name), words);
  EXPECT_NE(asked.safety, words) << "the relay cannot compute the channel's words";
  ASSERT_TRUE(sync::relay::devices::confirm_link(other_mac, asked));
  ASSERT_TRUE(frames_until([&] { return !app().questions.joining; })) << app().status_text;
  EXPECT_EQ(app().status_text, "Questions now also go to your other devices through the relay.");
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, other->team_id);
}

TEST_F(ApprovalsRelay, AJoinLinkThatIsEmptyNotALinkOrOfAnotherTeamIsRefusedInTheSheet) {
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->vault->set_questions_team("t_abcdefghij"));
  }
  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  const struct {
    std::string typed;
    std::string_view message;
  } cases[] = {
      {"   ", "Paste the link from a computer that has the questions on."},
      {"not a link", "This is not a device link of the Tovrel relay."},
      {std::string(origin_) + "/link#tovrel_lnk_t_zzzzzzzzzz_" + std::string(64, 'a'),
       "This link is of another team. Make the link on a computer that has the questions of this vault on."},
  };
  for (const auto& c : cases) {
    ui::kit::request_focus(ui::kit::secret_field_id("questions-relay-link"));
    h_->ui_frames(2);
    h_->events().type(c.typed);
    h_->ui_frames(2);
    ASSERT_TRUE(h_->press("Join\u2026"));
    h_->ui_frames(2);
    EXPECT_EQ(app().status_text, c.message) << c.typed;
    EXPECT_FALSE(app().questions.join_request);
    EXPECT_FALSE(app().owner_dialog());
    EXPECT_EQ(ui::kit::secret_field_text(app().questions.link_text), "");
  }
}

TEST_F(ApprovalsRelay, AVaultThatSyncsThroughARelayTeamSendsItsQuestionsThroughThatTeam) {
  const auto code = relay_->team_code();
  ASSERT_TRUE(code);
  ASSERT_EQ(app().relay_enable_new(id_, origin_, code->clone(), "Studio Mac"), std::nullopt);
  ASSERT_TRUE(frames_until([&] { return app().sync.running.empty(); }));
  ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay);

  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog()) << "no sheet: the vault's own relay team is used";
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  EXPECT_EQ(app().status_text, "Questions now also go to your other devices through the relay.");
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_TRUE(team->has(vault::trusted_device::MembershipPurpose::Sync));
  EXPECT_EQ(team->team_id, app().vaults.registry->sync_link(id_)->relay->team_id);

  // A proof for that team does not turn the questions on in another one.
  ASSERT_TRUE(h_->press("Send Questions Through the Relay"));
  h_->ui_frames(2);
  app().questions_enable_with(std::string(origin_), std::string("tm_other00000"),
                              proof_for(auth::act::RelayQuestions{std::string(origin_), std::string("tm_other00000")}));
  EXPECT_EQ(app().status_text, "This vault no longer syncs through the same relay team. Nothing changed.");
  EXPECT_FALSE(questions_team(app()));
}


TEST_F(ApprovalsRelay, AnIPhoneAddedThroughTheRelaysAddADeviceSheetGetsTheQuestionKeySealed) {
  const auto code = relay_->team_code();
  ASSERT_TRUE(code);
  ASSERT_EQ(app().relay_enable_new(id_, origin_, code->clone(), "Studio Mac"), std::nullopt);
  ASSERT_TRUE(frames_until([&] { return app().sync.running.empty(); }));
  const std::string team = app().vaults.registry->sync_link(id_)->relay->team_id;

  app().ui_state().sheet = ui::sheets::RelayAddDevice{id_};
  ASSERT_TRUE(frames_until([&] { return app().sync.add && app().sync.add->link; })) << app().status_text;
  // The phone reads the QR code, which carries the hand-over's channel.
  ASSERT_TRUE(app().sync.add->channel) << "the link's QR code hands over a sealed channel";
  const std::string link(app().sync.add->channel->link(app().sync.add->link->link).view());
  testing::HandoffPhone phone;
  const auto joined = phone.ask({{"link", link}});
  ASSERT_EQ(joined["status"], 200) << joined.dump();
  const std::string words = joined["words"];

  app().relay_add_mac_poll();
  ASSERT_TRUE(frames_until([&] { return h_->find("Confirm\u2026") != nullptr; })) << app().status_text;
  ASSERT_TRUE(h_->press("Confirm\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  EXPECT_NE(app().owner_dialog()->request.describe().find(words), std::string::npos)
      << "this computer shows the words the phone shows";
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return app().sync.add && app().sync.add->added; }))
      << app().status_text << " / " << (app().sync.add ? app().sync.add->error.value_or("") : "no sheet");
  EXPECT_EQ(app().status_text,
            "Connected. Ada's iPhone can now show requests and answer with Face ID. Turn on request notifications "
            "on the iPhone for push alerts.");

  // The phone signs in with its seat in the vault's relay team and opens the hand-over.
  std::uint64_t number = 0;
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    const auto devices = slot->vault->trusted_devices();
    ASSERT_TRUE(devices);
    for (const auto& d : *devices) {
      if (d.name == "Ada's iPhone" && d.relay_devices.contains(team)) number = d.relay_devices.at(team);
    }
  }
  ASSERT_NE(number, 0u) << "the vault keeps the phone's seat in the team";
  const auto key = phone.ask({{"sign_key", true}});
  auto der = codec::base64url_decode_strict(key.value("pkcs8", std::string()));
  ASSERT_TRUE(der);
  auto member = sync::relay::member::Member::with_url(*sync::relay_http::RelayUrl::parse(origin_), team, number,
                                                      SecretBytes(std::move(*der)));
  ASSERT_TRUE(member);
  const auto opened = phone.open_handoff(questions::client::QuestionsClient(*member));
  ASSERT_TRUE(opened.contains("handoff")) << opened.dump();
  EXPECT_EQ(opened["handoff"]["team_id"], team);
  auto slot = app().session().slot();
  std::lock_guard lock(slot->mutex);
  const auto qkey = slot->vault->question_key().value().value();
  EXPECT_EQ(opened["handoff"]["question_key"].get<std::vector<std::uint8_t>>(),
            std::vector<std::uint8_t>(qkey.bytes().begin(), qkey.bytes().end()));
}
}  // namespace
}  // namespace tovrel::desktop
