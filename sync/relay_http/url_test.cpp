/*
 * Pins down which texts count as relay origins, alternatives, tunnel routes, node ids and
 * authorities, and which combinations of them a RelayUrl accepts. Most cases parse an origin, set
 * a pin on it and hand other ways to with_alternatives or with_tunnel; both consume the object
 * they are called on, so a base used more than once is copied first. The lists that
 * alternative_list and other_origins write are read back in to show that stored texts give the
 * same ways again.
 */
#include "sync/relay_http/url.hpp"

#include <gtest/gtest.h>

namespace tovrel::sync::relay_http {
namespace {

// Only its presence matters: no test compares the bytes, and those after the first three are zero.
const std::array<std::uint8_t, 32> kPin{1, 2, 3};

RelayUrl pinned(std::string_view origin) {
  auto url = RelayUrl::parse(origin).value();
  url.pin = kPin;
  return url;
}

TEST(RelayUrl, ParsesIntoOneCanonicalOrigin) {
  struct Case {
    std::string_view text;
    std::string_view origin;  // empty: refused
  };
  const Case cases[] = {
      {"  https://Relay.Example.COM/ ", "https://relay.example.com"},
      {"https://relay.example.com:443", "https://relay.example.com"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"https://[2001:DB8::1]:9000", "https://[2001:db8::1]:9000"},
      {"http://localhost:8770", "http://localhost:8770"},
      {"http://[::1]:8770/", "http://[::1]:8770"},
      {"http://127.0.0.1", ""},
      {"http://relay.example.com:80", ""},
      {"https://relay.example.com/v1", ""},
      {"https://relay.example.com?x=1", ""},
      {"https://relay.example.com#top", ""},
      {"https://user@relay.example.com", ""},
      {"https://relay.example.com//", ""},
      {"ftp://relay.example.com", ""},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.text);
    if (c.origin.empty()) {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error(), SyncErrorKind::InvalidRelayAddress);
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->origin, c.origin) << c.text;
    EXPECT_TRUE(url->alternatives.empty());
    EXPECT_FALSE(url->tunnel || url->pin);
  }
  // The origin keeps the brackets of an IPv6 host, but the destination holds the bare address.
  EXPECT_EQ(RelayUrl::parse("https://[2001:db8::1]").value().destination.https()->host, "2001:db8::1");
}

TEST(RelayUrl, AlternativesKeepTheInvariants) {
  auto base = pinned("https://relay.example.com:8443");
  // Copies the base because with_alternatives consumes its object; each case so starts from the
  // same pinned origin on port 8443 without other ways.
  auto with = [&](std::vector<std::string> texts) { return RelayUrl(base).with_alternatives(texts); };

  // The route is told apart by its form and lands in `tunnel`, which is why three texts give only
  // two alternatives.
  auto url = with({"10.0.0.2", "backup.example.com:9443", "wss://relay.example.com/v1/tunnel/dial/node_abcdefgh23"});
  ASSERT_TRUE(url);
  ASSERT_EQ(url->alternatives.size(), 2u);
  EXPECT_EQ(url->alternatives[0].authority, "10.0.0.2:8443");  // the primary's port
  EXPECT_EQ(url->alternatives[1].destination.https()->port, 9443);
  ASSERT_TRUE(url->tunnel);
  EXPECT_EQ(url->tunnel->node, "node_abcdefgh23");
  // Stored and read back, the same ways.
  auto list = url->alternative_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back(), url->tunnel->text());
  auto again = RelayUrl(base).with_alternatives(list).value();
  EXPECT_EQ(again.alternative_list(), list);

  EXPECT_TRUE(with({"relay.example.com:9000"}));  // the primary host on another port
  // Each row breaks one rule. Five names exceed the four ways allowed, "localname" has a single
  // label, and an upper-case letter or a leading zero is refused here rather than evened out as
  // RelayUrl::parse does with letter case. The last route spells out port 443, which its exact
  // text form leaves out.
  const std::vector<std::vector<std::string>> refused = {
      {"relay.example.com:8443"},  // the primary itself
      {"relay.example.com"},       // the primary's port is taken
      {"a.example.com", "b.example.com", "c.example.com", "d.example.com", "e.example.com"},
      {"wss://relay.example.com/v1/tunnel/dial/node_abcdefgh23", "wss://relay.example.com/v1/tunnel/dial/node_abcdefgh23"},
      {"a.example.com:1", "a.example.com:1"},
      {"localname"},
      {"Backup.example.com"},
      {"010.0.0.2"},
      {"a.example.com:0"},
      {"wss://relay.example.com:443/v1/tunnel/dial/node_abcdefgh23"},
  };
  for (const auto& texts : refused) EXPECT_FALSE(with(texts)) << texts.front();

  // An https primary alone is not enough: this one has no pin.
  EXPECT_FALSE(RelayUrl::parse("https://relay.example.com").value().with_alternatives({"a.example.com"}));
  // This origin does have the pin, so the http scheme is what causes the refusal.
  auto loopback = RelayUrl::parse("http://127.0.0.1:9000").value();
  loopback.pin = kPin;
  EXPECT_FALSE(std::move(loopback).with_alternatives({"a.example.com"}));
  // An empty list clears the tunnel route too.
  auto cleared = std::move(*url).with_alternatives({}).value();
  EXPECT_TRUE(cleared.alternatives.empty());
  EXPECT_FALSE(cleared.tunnel);
}

// A vault's relay link keeps the route first, a link's "alt" lists it last, and files
// written before the kept order changed hold it last: each order reads back the same ways.
TEST(RelayUrl, TheKeptOrderPutsTheRouteFirstAndEitherOrderReadsBackTheSameWays) {
  const std::string route = "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh23";
  // The route stands in the middle of the input, so neither expected order can come from merely
  // echoing the list.
  auto url = pinned("https://relay.example.com:8443").with_alternatives({"10.0.0.2", route, "backup.example.com:9443"});
  ASSERT_TRUE(url);
  const std::vector<std::string> kept{route, "10.0.0.2:8443", "backup.example.com:9443"};
  EXPECT_EQ(url->other_origins(), kept);
  EXPECT_EQ(url->alternative_list(), (std::vector<std::string>{"10.0.0.2:8443", "backup.example.com:9443", route}));
  for (const auto& stored : {url->other_origins(), url->alternative_list()}) {
    auto read = pinned("https://relay.example.com:8443").with_alternatives(stored);
    ASSERT_TRUE(read) << stored.front();
    EXPECT_EQ(read->other_origins(), kept) << stored.front();
    EXPECT_EQ(read->tunnel, url->tunnel);
  }
}

TEST(RelayUrl, TunnelNeedsThePinAndRoom) {
  // The one trailing slash that make allows does not reach the text of the route.
  auto route = TunnelRoute::make("https://hub.example.com/", "node_abcdefgh23").value();
  EXPECT_EQ(route.text(), "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh23");
  EXPECT_FALSE(RelayUrl::parse("https://relay.example.com").value().with_tunnel(route));
  auto full = pinned("https://relay.example.com")
                  .with_alternatives({"a.example.com", "b.example.com", "c.example.com", "d.example.com"})
                  .value();
  // Four alternatives already use up the limit, so the route would be a fifth way. Clearing the
  // route needs no room and succeeds on the same url.
  EXPECT_FALSE(RelayUrl(full).with_tunnel(route));
  EXPECT_TRUE(RelayUrl(full).with_tunnel(std::nullopt));
  EXPECT_TRUE(pinned("https://relay.example.com").with_tunnel(route));
}

TEST(TunnelRoute, OnlyCanonicalFormsAreAccepted) {
  // RelayUrl::parse would even out all three of these; make refuses them instead.
  for (auto origin : {"https://hub.example.com:443", "https://HUB.example.com", " https://hub.example.com"}) {
    EXPECT_FALSE(TunnelRoute::make(origin, "node_abcdefgh23")) << origin;
  }
  EXPECT_TRUE(TunnelRoute::make("http://127.0.0.1:9000", "node_abcdefgh23"));
  // Each text is one step away from the accepted form: the default port spelled out, an extra path
  // segment, nine or eleven characters after "node_", the ws scheme, and a port with a leading
  // zero.
  for (auto text : {"wss://hub.example.com:443/v1/tunnel/dial/node_abcdefgh23",
                    "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh23/x",
                    "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh2", "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh234",
                    "ws://hub.example.com/v1/tunnel/dial/node_abcdefgh23", "wss://hub.example.com:08/v1/tunnel/dial/node_abcdefgh23"}) {
    EXPECT_FALSE(TunnelRoute::parse(text)) << text;
  }
  auto route = TunnelRoute::parse("wss://hub.example.com:8443/v1/tunnel/dial/node_abcdefgh23").value();
  // The scheme and one trailing slash do not count in the comparison, but the port does: without
  // 8443 the text names another relay.
  EXPECT_TRUE(route.is_through("https://hub.example.com:8443/"));
  EXPECT_FALSE(route.is_through("https://hub.example.com"));
}

TEST(TextChecks, NodeIdsAndAuthorities) {
  EXPECT_TRUE(valid_node_id("node_abcdefgh23"));
  // The digits 0, 1, 8 and 9 lie outside "2" to "7"; the others fail by an upper-case letter, a
  // missing character and a wrong separator.
  for (auto bad : {"node_abcdefgh20", "node_abcdefgh21", "node_abcdefgh28", "node_abcdefgh29", "node_Abcdefgh23",
                   "node_abcdefgh2", "nodeXabcdefgh23"}) {
    EXPECT_FALSE(valid_node_id(bad)) << bad;
  }
  auto v6 = split_host_port("[2001:db8::1]:443").value();
  EXPECT_EQ(v6.host, "[2001:db8::1]");
  // An authority keeps a port of 443 as given, whereas a relay origin drops it.
  EXPECT_EQ(v6.port, 443);
  EXPECT_FALSE(split_host_port("[2001:DB8::1]"));       // not its standard form
  EXPECT_FALSE(split_host_port("[2001:db8:0::1]"));     // nor this
  EXPECT_FALSE(split_host_port("relay.example.com:65536"));
  EXPECT_FALSE(split_host_port("-a.example.com"));
  EXPECT_FALSE(split_host_port("1.2.3.04"));
  EXPECT_EQ(split_host_port("1.2.3.4").value().port, std::nullopt);
}

}  // namespace
}  // namespace tovrel::sync::relay_http
