/*
 * Checks the upgrade rules, the bearer parsing and the JSON refusal body against exact strings.
 * The upgrade cases start from valid() and mostly change one field through with(), so that a
 * refusal can be traced to that field. Refusal texts are compared whole, so rewording one in
 * check_upgrade() fails here.
 */
#include "relay/tunnel_broker/upgrade.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::tunnel {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

plainhttp::Headers headers_of(const Pairs& pairs) { return plainhttp::headers_from_pairs(pairs); }

// A header set that passes check_upgrade(). The order matters: the missing-key check below removes
// the key by its position.
Pairs valid() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Protocol", "tovrel-tunnel-v1"}};
}

// Replaces the first field of exactly this name or appends a new one. Case counts here, so another
// spelling of a name adds a second field. The pairs are views, so the arguments must outlive the
// list, as literals do.
Pairs with(Pairs pairs, std::string_view name, std::string_view value) {
  for (auto& [n, v] : pairs) {
    if (n == name) {
      v = value;
      return pairs;
    }
  }
  pairs.emplace_back(name, value);
  return pairs;
}

TEST(TunnelUpgrade, AcceptsTheSampleKeyWithItsPrintedAnswer) {
  auto accepted = ws::check_upgrade("GET", headers_of(valid()));
  ASSERT_TRUE(accepted) << accepted.error();
  // Key and answer are the example pair of RFC 6455, which ties the result to the standard.
  EXPECT_EQ(*accepted, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(TunnelUpgrade, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string_view method;
    Pairs headers;
    std::string_view refusal;  // empty: accepted
  };
  // Breaks two rules at once. The repeated Upgrade is reported because the walk stops there,
  // before the version is judged; its lower-case name shows that field names match without regard
  // to case.
  auto twice = valid();
  twice.emplace_back("upgrade", "nonsense");
  twice = with(twice, "Sec-WebSocket-Version", "12");
  // The two bad keys decode to 15 and 17 bytes, one on each side of the required 16.
  const std::vector<Case> cases = {
      {"POST", valid(), "A WebSocket upgrade is a GET."},
      {"GET", with(valid(), "Content-Length", "0"), "A WebSocket upgrade has no body."},
      {"GET", with(valid(), "Upgrade", "WebSocket"), ""},
      {"GET", with(valid(), "Upgrade", "websocket, h2c"), "Not a WebSocket upgrade."},
      {"GET", with(valid(), "Connection", "keep-alive, Upgrade"), ""},
      {"GET", with(valid(), "Connection", "keep-alive"), "Not a WebSocket upgrade."},
      {"GET", twice, "Upgrade appears twice."},
      {"GET", with(valid(), "Sec-WebSocket-Version", "8"), "Sec-WebSocket-Version must be 13."},
      {"GET", with(valid(), "Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), "Sec-WebSocket-Key is not 16 bytes in base64."},
      {"GET", with(valid(), "Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), "Sec-WebSocket-Key is not 16 bytes in base64."},
      {"GET", with(valid(), "Sec-WebSocket-Protocol", "chat, tovrel-tunnel-v1"), ""},
      {"GET", with(valid(), "Sec-WebSocket-Protocol", "TOVREL-TUNNEL-V1"), "The subprotocol must be tovrel-tunnel-v1."},
  };
  for (const auto& c : cases) {
    auto checked = ws::check_upgrade(c.method, headers_of(c.headers));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // Must end the test on failure, since error() may only be read when the check refused.
      ASSERT_FALSE(checked) << c.refusal;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
  auto no_key = valid();
  no_key.erase(no_key.begin() + 2);
  EXPECT_EQ(ws::check_upgrade("GET", headers_of(no_key)).error(), "Sec-WebSocket-Key is missing.");
}

TEST(TunnelUpgrade, BearerTokenComesFromOneAuthorizationField) {
  struct Case {
    Pairs headers;
    std::optional<std::string> token;
  };
  // "Bearer" lacks the space, "Bearer " lacks the token, and two equal fields are still one too
  // many.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer   abc  "}}, "abc"},
      {{{"Authorization", "Basic abc"}}, std::nullopt},
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", "Bearer "}}, std::nullopt},
      {{{"Authorization", "Bearer abc"}, {"Authorization", "Bearer abc"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_of(headers_of(c.headers)), c.token);
}

TEST(TunnelUpgrade, RefusalBodyIsTheWireErrorAnswer) {
  // Compared as text, so the order of the JSON keys counts too.
  EXPECT_EQ(TunnelError::offline().body(),
            R"({"ok":false,"error":{"code":"tunnel_offline","message":"The node is not connected to Tovrel Connect."}})");
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
