// Relay origins in their one canonical text form, with the other ways of reaching the same
// relay (alternative addresses and a route through another relay's tunnel), and the small
// text checks that go with them. Nothing here touches the network.
//
// Plain values; every function is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay_http {

using http::DestinationUrl;

// Alternatives plus a tunnel route never exceed this many ways besides the primary.
inline constexpr std::size_t kMaxOtherWays = 4;

// A route through a relay's tunnel to a node: "wss://" + relay + "/v1/tunnel/dial/" + node.
struct TunnelRoute {
  std::string relay;  // the carrying relay's canonical origin without its scheme
  std::string node;   // a node id

  // The relay origin must be canonical (one trailing "/" aside) and the node id valid.
  static SyncResult<TunnelRoute> make(std::string_view relay_origin, std::string_view node_id);
  // Only the exact text form is read back.
  static std::optional<TunnelRoute> parse(std::string_view text);

  std::string text() const;
  // True when the route goes through the relay that `relay_text` names.
  bool is_through(std::string_view relay_text) const;

  friend bool operator==(const TunnelRoute&, const TunnelRoute&) = default;
};

struct Alternative {
  std::string authority;  // host + ":" + port, an IPv6 host in brackets
  DestinationUrl destination;
};

// A validated relay origin. The invariants of the operations below: alternatives only with
// an https primary and a pin; a tunnel only with a pin; at most four other ways; no
// alternative repeats the primary or another alternative.
struct RelayUrl {
  std::string origin;  // "https://host[:port]" or "http://loopback-host:port", no trailing "/"
  std::vector<Alternative> alternatives;
  DestinationUrl destination;
  std::optional<TunnelRoute> tunnel;
  std::optional<std::array<std::uint8_t, 32>> pin;

  static SyncResult<RelayUrl> parse(std::string_view text);

  // Replaces the alternatives and the tunnel route from stored texts (an empty list clears
  // both). Needs an https primary and the pin set first.
  SyncResult<RelayUrl> with_alternatives(const std::vector<std::string>& texts) &&;
  // Sets or clears the tunnel route; setting needs the pin and room for one more way.
  SyncResult<RelayUrl> with_tunnel(std::optional<TunnelRoute> route) &&;
  // The texts of the other ways: each alternative's authority, then the route, as a link's
  // "alt" lists them.
  std::vector<std::string> alternative_list() const;
  // The same texts as a vault's relay link and its membership keep them: the route first,
  // then the alternatives. `with_alternatives` reads either order back.
  std::vector<std::string> other_origins() const;
  // A pin belongs to a node's own certificate: an https origin on a port other than 443.
  bool may_carry_pin() const;
};

// "node_" followed by ten characters of "a" to "z" and "2" to "7".
bool valid_node_id(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 host keeps its brackets
  std::optional<std::uint16_t> port;
};
// Splits an authority into a strictly canonical host (IPv4, bracketed IPv6 or a lower-case
// DNS name of two labels or more) and an optional port (1 to 65535, no leading zero).
std::optional<HostPort> split_host_port(std::string_view authority);

}  // namespace tovrel::sync::relay_http
