/*
 * Exercises the channel from both ends: which links make or carry one, whether the words agree,
 * whether a sealed hand-off opens with the recipient's own key, and which names give a node route.
 * The joining side is always played by a channel parsed from the generated link, so the two ends
 * share only its text. The sealing tests need a vault and rebuild its trusted devices before each
 * test; the others work on plain values.
 */
#include "desktop/companion_relay/pairing_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "questions/device_link.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::pairing {
namespace {

using sync::relay_crypto::DeviceKey;
using vault::VaultErrorKind;
using vault::trusted_device::TrustedDeviceKind;

constexpr std::string_view kTeam = "t_abcdefghij";
// generate and parse check a link against the configured origin, so these tests need this address
// to be accepted for it.
const std::string kLink = "http://127.0.0.1:8444/link#tovrel_lnk_t_abcdefghij_" + std::string(64, 'a');

// Swaps one piece after the mark: 0 is the version, 1 the qid, 2 the secret, 3 the public key. An
// index past the end appends, so 4 makes a fifth piece. The link must contain the mark.
std::string replace_piece(std::string_view link, std::size_t index, std::string_view with) {
  const auto at = link.find(kHandoffMark) + kHandoffMark.size();
  std::vector<std::string> pieces;
  std::string rest(link.substr(at));
  for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) pieces.push_back(rest.substr(0, dot));
  pieces.push_back(rest);
  if (index < pieces.size()) pieces[index] = with;
  else pieces.emplace_back(with);
  std::string out(link.substr(0, at));
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "." : "") + pieces[i];
  return out;
}

TEST(PairingChannelLink, OnlyTheExactDeviceLinkMakesAChannelButParsingForgivesSpaceAround) {
  auto channel = PairingChannel::generate(kLink);
  ASSERT_TRUE(channel);
  // 16 random bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
  EXPECT_EQ(channel->qid().size(), 22u);
  const std::string full(channel->link(kLink).view());
  EXPECT_TRUE(full.starts_with(kLink + "&handoff=2." + channel->qid() + "."));

  const std::string pair_link =
      "https://relay.example:8443/pair#tovrel_tcd_" + std::string(64, 'b') + "&pin=" + std::string(43, 'A');
  // The first two differ from a good link only by white space. The last already carries a
  // hand-off, and a second one must not be stacked on it.
  for (const std::string& refused : {" " + kLink, kLink + "\n", pair_link, full}) {
    EXPECT_FALSE(PairingChannel::generate(refused)) << refused;
  }

  // parsed->first is a view into this string, so it has to be a named variable that outlives the
  // checks.
  const std::string spaced = "  " + full + "\n";
  auto parsed = PairingChannel::parse(spaced);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, kLink);
  EXPECT_EQ(parsed->second.qid(), channel->qid());
  EXPECT_EQ(parsed->second.public_key(), channel->public_key());
}

TEST(PairingChannelLink, AMalformedHandOffGivesNoChannel) {
  auto channel = PairingChannel::generate(kLink);
  ASSERT_TRUE(channel);
  const std::string full(channel->link(kLink).view());
  auto compressed = channel->public_key();
  // Keeps the real X coordinate under a compressed format byte, so the point itself is valid.
  // shared_key would take this form; parse insists on 65 bytes.
  compressed.resize(33);
  compressed[0] = 0x02;
  struct Case {
    const char* label;
    std::string text;
  };
  // Apart from the bare link, each case changes one piece of a link that parses, so a refusal has
  // a single cause.
  for (const Case& c : std::vector<Case>{
           {"no hand-off", kLink},
           {"another version", replace_piece(full, 0, "3")},
           {"a fifth piece", replace_piece(full, 4, "AAAA")},
           {"a compressed key", replace_piece(full, 3, codec::base64url_encode(compressed))},
           {"a 31-byte secret", replace_piece(full, 2, codec::base64url_encode(std::vector<std::uint8_t>(31, 7)))},
       }) {
    EXPECT_FALSE(PairingChannel::parse(c.text)) << c.label;
  }
}

TEST(PairingChannelWords, BothScreensShowTheSameSixWordsAndOnlyTheGeneratingMacHasThem) {
  auto channel = PairingChannel::generate(kLink);
  ASSERT_TRUE(channel);
  const SecretText full = channel->link(kLink);
  auto parsed = PairingChannel::parse(full.view());
  ASSERT_TRUE(parsed);
  auto phone = DeviceKey::generate().value();
  // The words treat the name as plain bytes; it matters here only that both sides pass the same
  // one.
  const std::string name = "Ada's iPhone ~" + std::string(44, 'A');

  auto mac = channel->mac_safety(kTeam, phone.public_key(), name);
  auto joining = parsed->second.phone_safety(kTeam, phone, name);
  ASSERT_TRUE(mac);
  ASSERT_TRUE(joining);
  EXPECT_EQ(*mac, *joining);
  EXPECT_EQ(std::count(mac->begin(), mac->end(), ' '), 5);
  // Keys, secret and name are unchanged; the team alone alters the words, because aad includes it.
  EXPECT_NE(*mac, channel->mac_safety("t_zzzzzzzzzz", phone.public_key(), name));
  // The parsed channel has no private key, so it cannot show the generating side's words.
  EXPECT_FALSE(parsed->second.mac_safety(kTeam, phone.public_key(), name));
}

TEST(PairingChannelRoute, OnlyANodeLabelBeforeADotNamesTheNode) {
  struct Case {
    std::string name;
    std::optional<std::string> node;
  };
  // The second name has a dot with nothing after it and the third has no dot. The fourth passes
  // both dot rules and is turned down by valid_node_id.
  for (const Case& c : std::vector<Case>{{"abcdefgh23.nodes.tovrel.net", "node_abcdefgh23"},
                                         {"abcdefgh23.", std::nullopt},
                                         {"abcdefgh23", std::nullopt},
                                         {"abcdefgh19.nodes.tovrel.net", std::nullopt}}) {
    EXPECT_EQ(node_id_of_public_name(c.name), c.node) << c.name;
  }
  // A public name without a tunnel status, then hosted, connect_route and running all true: a
  // missing status must not block the route.
  NodeConnectStatus status{"abcdefgh23.nodes.tovrel.net", std::nullopt, true, true, true};
  auto route = pairing_route(status, "https://relay.example");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->node, "node_abcdefgh23");
  status.tunnel = node::tunnel::TunnelState::Kind::NeedsAccount;
  EXPECT_FALSE(pairing_route(status, "https://relay.example"));
  // Brings the tunnel back to a state that passes, so that connect_route alone causes the last
  // refusal.
  status.tunnel = node::tunnel::TunnelState::Kind::Online;
  status.connect_route = false;
  EXPECT_FALSE(pairing_route(status, "https://relay.example"));
}

// A vault whose trusted devices are a Mac, an iPhone and a watch of the team, and a Mac
// outside it.
class PairingChannelSeal : public vault::testing::SharedVaultTest {
 protected:
  // seal finds a device by its `sign` key and agrees the shared key with it; `answer` goes into
  // the linked-device name.
  struct Linked {
    DeviceKey sign = DeviceKey::generate().value();
    DeviceKey answer = DeviceKey::generate().value();
    std::string uuid;
  };

  void SetUp() override {
    // Starts from an empty table, because the tests compare the handed-over devices as exact
    // lists.
    ASSERT_TRUE(conn().exec("DELETE FROM trusted_device"));
    ASSERT_TRUE(vault().ensure_question_key());
    add(mac_, "uuid-mac", TrustedDeviceKind::Mac, kTeam);
    add(phone_, "uuid-phone", TrustedDeviceKind::Iphone, kTeam);
    add(watch_, "uuid-watch", TrustedDeviceKind::Watch, kTeam);
    add(other_, "uuid-other", TrustedDeviceKind::Mac, "t_zzzzzzzzzz");
    channel_ = PairingChannel::generate(kLink);
    ASSERT_TRUE(channel_);
  }
  void add(Linked& device, std::string uuid, TrustedDeviceKind kind, std::string_view team,
           std::optional<std::uint64_t> relay_id = std::nullopt) {
    device.uuid = uuid;
    // A failed ASSERT in a helper ends the helper and marks the test failed, but the test itself
    // runs on.
    ASSERT_TRUE(vault().register_trusted_device(uuid, "Device " + uuid, kind, device.sign.public_key(),
                                                device.answer.public_key()));
    // Default ids follow the kind, so the three team devices get different ones. other_ repeats
    // mac_'s number, but in another team.
    ASSERT_TRUE(vault().set_trusted_device_relay_id(uuid, team, relay_id.value_or(1 + static_cast<std::uint64_t>(kind))));
  }

  // The hand-off as the recipient opens it, from its own key and the parsed link.
  json::Json open(const Linked& recipient, const Sealed& sealed, const std::string& name) {
    const SecretText full = channel_->link(kLink);
    auto parsed = PairingChannel::parse(full.view());
    auto shared = parsed->second.shared_key(recipient.sign.pkcs8(), parsed->second.public_key());
    EXPECT_TRUE(shared);
    // EXPECT does not stop the function, so this return prevents reading an empty result; the
    // caller then sees a null hand-off.
    if (!shared) return {};
    const SecretBytes label = parsed->second.aad(kTeam, recipient.sign.public_key(), name);
    Sealed as_sent = sealed;
    // seal put the fixed hand-off id here, so the id that belongs to the shared key is set before
    // opening.
    as_sent.key_id = questions::envelope::key_id_of(std::span<const std::uint8_t, 32>(shared->data(), 32));
    auto plain = as_sent.open(std::span<const std::uint8_t, 32>(shared->data(), 32), label.view());
    EXPECT_TRUE(plain);
    if (!plain) return {};
    return json::Json::parse(plain->view());
  }

  static std::vector<std::string> uuids(const json::Json& handoff) {
    std::vector<std::string> out;
    for (const auto& d : handoff["devices"]) out.push_back(d["uuid"]);
    // Sorted so that the comparison does not depend on the order in which the vault lists devices.
    std::ranges::sort(out);
    return out;
  }

  Linked mac_, phone_, watch_, other_;
  std::optional<PairingChannel> channel_;
};

TEST_F(PairingChannelSeal, EachRecipientGetsTheTeamsDevicesAndOpensItWithItsOwnName) {
  // Builds the name from the same parts as seal does. With the other kind's function the
  // associated data would differ and opening would fail.
  auto name_of = [](const Linked& d, std::string_view uuid, bool watch) {
    const std::string shown = "Device " + std::string(uuid);
    return *(watch ? questions::device_link::watch_link_device_name(shown, d.answer.public_key())
                   : questions::device_link::link_device_name(shown, d.answer.public_key()));
  };
  struct Case {
    const char* label;
    Linked* recipient;
    bool watch;
    std::vector<std::string> devices;
  };
  // uuid-other is in none of the lists, since it has no entry for kTeam.
  for (const Case& c : std::vector<Case>{
           {"a phone gets no watches", &phone_, false, {"uuid-mac", "uuid-phone"}},
           {"a watch is named as one", &watch_, true, {"uuid-mac", "uuid-phone", "uuid-watch"}},
           {"a Mac gets the watches too", &mac_, false, {"uuid-mac", "uuid-phone", "uuid-watch"}},
       }) {
    auto sealed = channel_->seal(vault(), kTeam, c.recipient->sign.public_key());
    ASSERT_TRUE(sealed) << c.label;
    EXPECT_EQ(sealed->key_id, kHandoffKeyId) << c.label;
    const auto handoff = open(*c.recipient, *sealed, name_of(*c.recipient, c.recipient->uuid, c.watch));
    ASSERT_FALSE(handoff.is_null()) << c.label;
    EXPECT_EQ(handoff["v"], 1);
    EXPECT_EQ(handoff["team_id"], kTeam);
    EXPECT_EQ(handoff["vault_id"], vault().sync_identity()->vault_id);
    const auto key = vault().question_key().value().value();
    EXPECT_EQ(handoff["question_key"].get<std::vector<std::uint8_t>>(),
              std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()));
    EXPECT_EQ(uuids(handoff), c.devices) << c.label;
  }
}

TEST_F(PairingChannelSeal, OnlyAKnownTeamDeviceWithAnAnswerKeyAndTheGeneratingMacCanSeal) {
  auto stranger = DeviceKey::generate().value();
  EXPECT_EQ(channel_->seal(vault(), kTeam, stranger.public_key()).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(channel_->seal(vault(), kTeam, other_.sign.public_key()).error(), VaultErrorKind::InvalidInput)
      << "a device outside the team";
  const SecretText full = channel_->link(kLink);
  auto parsed = PairingChannel::parse(full.view());
  // The phone is a proper recipient, so this refusal comes from the missing private key.
  EXPECT_EQ(parsed->second.seal(vault(), kTeam, phone_.sign.public_key()).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PairingChannelSeal, AHandOffPastItsBoundIsRefused) {
  // Each device adds well over 300 bytes; a hundred team devices pass 32 KiB.
  for (int i = 0; i < 100; ++i) {
    Linked extra;
    // Phones are added because a phone's hand-off leaves watches out and would not grow with them.
    // Ids 100 to 199 stay clear of the small default ones.
    add(extra, "uuid-extra-" + std::to_string(i), TrustedDeviceKind::Iphone, kTeam, 100 + i);
  }
  EXPECT_EQ(channel_->seal(vault(), kTeam, phone_.sign.public_key()).error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::relay::pairing
