/*
 * Checks that a link text is read into its parts, that a malformed one is refused with the
 * matching kind, and that a written link reads back. The texts are joined from the constants
 * below, and the refusal table spoils a part of an otherwise well-formed link. Reading goes
 * through parse_for with kAccount as the account origin, which a tunnel route has to match. The
 * writing test feeds format_with's output back to parse_for, so the two must agree on limits such
 * as the name length.
 */
#include "sync/relay_client/link/paired_link.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::sync::relay::link {
namespace {

constexpr std::string_view kAccount = "https://connect.example";
const std::string kHex(64, 'a');
const std::string kTeamCode = "tovrel_tcd_" + kHex;
// A "/link" text takes this form and a "/pair" text takes kTeamCode; the BadCode case puts this
// one after "/pair".
const std::string kLinkCode = "tovrel_lnk_t_abcde23456_" + kHex;
const std::string kPin = codec::base64url_encode(std::vector<std::uint8_t>(32, 7));
// The port is spelled out because a pinned link without one, or with 443, is refused as BadOrigin.
// An alternative that names no port takes 8444 from here.
const std::string kNode = "https://100.64.0.7:8444";
// The host is that of kAccount, and the last path segment is the id that "&node=" must repeat.
const std::string kRoute = "wss://connect.example/v1/tunnel/dial/node_abcdefghij";

// The key is generated anew, so two calls give different texts; a test that needs the same handoff
// twice must keep the string.
std::string handoff() {
  auto key = tovrel_relay::device::DeviceKey::generate();
  return "2." + codec::base64url_encode(std::vector<std::uint8_t>(16, 1)) + "." +
         codec::base64url_encode(std::vector<std::uint8_t>(32, 2)) + "." + key->public_key_b64();
}

TEST(PairedLink, ReadsEveryPartOfAWellFormedLink) {
  // The three "alt" entries split two ways: the host and the bracketed address go to
  // `alternatives` with the origin's port added, and the wss entry becomes `tunnel`. In the name,
  // %27 is an apostrophe, %20 a space, and %C3%A9 the two UTF-8 bytes of one letter.
  const std::string pair = kNode + "/pair#" + kTeamCode + "&pin=" + kPin + "&alt=node.ts.example,[fd7a::7]," + kRoute +
                           "&node=node_abcdefghij&name=Ada%27s%20Mac%C3%A9";
  auto read = PairedLink::parse_for("  " + pair + "\n", kAccount);
  ASSERT_TRUE(read) << debug_name(read.error());
  EXPECT_TRUE(read->pair);
  EXPECT_EQ(read->origin, kNode);
  EXPECT_EQ(read->code.view(), kTeamCode);
  EXPECT_EQ(read->alternatives, (std::vector<std::string>{"node.ts.example:8444", "[fd7a::7]:8444"}));
  ASSERT_TRUE(read->tunnel);
  EXPECT_EQ(read->tunnel->node, "node_abcdefghij");
  EXPECT_EQ(read->node_name, "Ada's Mac\xC3\xA9");
  EXPECT_EQ(read->text.view(), pair);
  auto url = read->url();
  ASSERT_TRUE(url) << url.error().debug();
  // Three ways although `alternatives` holds two: the tunnel route counts as well.
  EXPECT_EQ(url->alternative_list().size(), 3u);

  const std::string device = "https://relay.example/link#" + kLinkCode + "&handoff=" + handoff();
  auto link = PairedLink::parse_for(device, kAccount);
  ASSERT_TRUE(link) << debug_name(link.error());
  EXPECT_FALSE(link->pair);
  EXPECT_TRUE(link->handoff);
  EXPECT_EQ(link->text.view(), "https://relay.example/link#" + kLinkCode);
}

TEST(PairedLink, RefusesEachMalformedPartWithItsOwnKind) {
  const std::string pin = "&pin=" + kPin;
  const std::string pair = kNode + "/pair#" + kTeamCode;
  const std::string device = "https://relay.example/link#" + kLinkCode;
  const struct {
    std::string text;
    LinkRefusal why;
  } cases[] = {
      {pair + pin + "&name=" + std::string(2048, 'a'), LinkRefusal::TooLong},
      {pair + pin + "?x=1", LinkRefusal::BadOrigin},
      {pair + pin + "#", LinkRefusal::BadOrigin},
      {kNode + "/pairs#" + kTeamCode + pin, LinkRefusal::BadOrigin},
      {device + "&", LinkRefusal::UnknownKey},
      {device + "&PIN=" + kPin, LinkRefusal::UnknownKey},
      {pair + "&pin=", LinkRefusal::EmptyValue},
      {pair + "&alt=a.example" + pin, LinkRefusal::KeyOrder},
      {pair + pin + pin, LinkRefusal::RepeatedKey},
      {kNode + "/pair#" + kLinkCode + pin, LinkRefusal::BadCode},
      {pair, LinkRefusal::NeedsPin},
      {pair + pin + "&handoff=" + handoff(), LinkRefusal::HandoffOnPair},
      {"https://100.64.0.7/pair#" + kTeamCode + pin, LinkRefusal::BadOrigin},
      {"https://100.64.0.7:443/pair#" + kTeamCode + pin, LinkRefusal::BadOrigin},
      {"https://u@100.64.0.7:8444/pair#" + kTeamCode + pin, LinkRefusal::BadOrigin},
      {"https://100.64.0.7:8444//pair#" + kTeamCode + pin, LinkRefusal::BadOrigin},
      {pair + "&pin=" + kPin.substr(1), LinkRefusal::BadPin},
      {pair + pin + "&alt=a.example,b.example,c.example,d.example,e.example", LinkRefusal::BadAlt},
      {pair + pin + "&alt=127.0.0.2", LinkRefusal::BadAlt},
      {pair + pin + "&alt=169.254.1.1", LinkRefusal::BadAlt},
      {pair + pin + "&alt=[::1]", LinkRefusal::BadAlt},
      {pair + pin + "&alt=[fe80::1]", LinkRefusal::BadAlt},
      {pair + pin + "&alt=100.64.0.7", LinkRefusal::BadAlt},
      {pair + pin + "&alt=a.example,a.example:8444", LinkRefusal::BadAlt},
      {pair + pin + "&alt=" + kRoute + ",a.example&node=node_abcdefghij", LinkRefusal::BadConnect},
      {pair + pin + "&alt=wss://other.example/v1/tunnel/dial/node_abcdefghij&node=node_abcdefghij",
       LinkRefusal::BadConnect},
      {pair + pin + "&alt=" + kRoute, LinkRefusal::BadNode},
      {pair + pin + "&node=node_abcdefghij", LinkRefusal::BadNode},
      {pair + pin + "&alt=" + kRoute + "&node=node_bbbbbbbbbb", LinkRefusal::BadNode},
      {pair + pin + "&name=a%2fb", LinkRefusal::BadName},
      {pair + pin + "&name=%41", LinkRefusal::BadName},
      {pair + pin + "&name=a%", LinkRefusal::BadName},
      {pair + pin + "&name=a b", LinkRefusal::BadName},
      {pair + pin + "&name=" + std::string(41, 'a'), LinkRefusal::BadName},
      {pair + pin + "&name=%07", LinkRefusal::BadName},
      {device + "&handoff=2.abc", LinkRefusal::BadHandoff},
  };
  for (const auto& c : cases) {
    auto read = PairedLink::parse_for(c.text, kAccount);
    ASSERT_FALSE(read) << c.text;
    // Compared by name so that a failed row prints the two kinds in words.
    EXPECT_EQ(debug_name(read.error()), debug_name(c.why)) << c.text;
  }
  // The same origin without a port is fine when nothing is pinned.
  EXPECT_TRUE(PairedLink::parse_for("https://relay.example:443/link#" + kLinkCode, kAccount));
  EXPECT_EQ(link_error(LinkRefusal::UnknownKey).text(), "Update Tovrel to use this code.");
  EXPECT_EQ(link_error(LinkRefusal::BadAlt).text(), "This code isn't valid. Make a new code on the node.");
}

TEST(PairedLink, WritesLinksThatReadBackToTheSameKind) {
  auto plain = relay_http::RelayUrl::parse("https://relay.example");
  // The address has no pin, so the name is left out of the text.
  auto device = PairedLink::format_with(false, *plain, kLinkCode, "ignored without a pin", std::nullopt, kAccount);
  ASSERT_TRUE(device) << debug_name(device.error());
  EXPECT_EQ(device->view(), "https://relay.example/link#" + kLinkCode);

  auto node = relay_http::RelayUrl::parse(kNode);
  node->pin = std::array<std::uint8_t, 32>{};
  auto with_alt = std::move(*node).with_alternatives({"node.ts.example:8444"});
  ASSERT_TRUE(with_alt);
  auto route = relay_http::TunnelRoute::parse(kRoute);
  // The writer cuts the 50 letters to 40; uncut, the name would be refused as BadName when the
  // link is read back.
  auto written = PairedLink::format_with(false, *with_alt, kLinkCode, std::string(50, 'n'), route, kAccount);
  ASSERT_TRUE(written) << debug_name(written.error());
  auto back = PairedLink::parse_for(written->view(), kAccount);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->pair);
  EXPECT_EQ(back->node_name, std::string(40, 'n'));
  EXPECT_EQ(back->tunnel, route);

  // A name of spaces has nothing left to write, so the key is dropped too; a key with an empty
  // value would be refused as EmptyValue on reading.
  auto blank = PairedLink::format_with(false, *with_alt, kLinkCode, "   ", std::nullopt, kAccount);
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::string(blank->view()).find("&name="), std::string::npos);
}

}  // namespace
}  // namespace tovrel::sync::relay::link
