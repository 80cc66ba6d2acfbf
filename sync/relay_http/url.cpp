/*
 * Turns relay addresses into one canonical spelling and keeps the other ways to reach the same
 * relay beside the primary one. Hosts, ports and node ids are checked strictly enough that later
 * code can compare addresses as plain strings. A URL is parsed first and given its pin, and only
 * then can it take alternatives or a tunnel, since both steps refuse a URL without one.
 */
#include "sync/relay_http/url.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/tls.hpp"

namespace tovrel::sync::relay_http {
namespace {

constexpr SyncError kInvalid = SyncErrorKind::InvalidRelayAddress;
constexpr std::string_view kWss = "wss://";
constexpr std::string_view kDial = "/v1/tunnel/dial/";
constexpr std::size_t kMaxDnsName = 253;

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

std::string_view without_scheme(std::string_view origin) {
  if (origin.starts_with("https://")) return origin.substr(8);
  if (origin.starts_with("http://")) return origin.substr(7);
  return origin;
}

// IPv4 in dotted form exactly as inet_ntop writes it (no leading zeros).
bool canonical_v4(std::string_view text) {
  in_addr addr{};
  std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return false;
  char back[INET_ADDRSTRLEN];
  // Comparing the whole text also refuses an embedded NUL, at which inet_pton would have stopped
  // reading.
  return inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr && text == back;
}

// Accepts only the spelling inet_ntop gives back: "::1" passes, while "0:0:0:0:0:0:0:1" parses but
// is refused, as are upper-case digits.
bool canonical_v6(std::string_view text) {
  in6_addr addr{};
  std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return false;
  char back[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &addr, back, sizeof back) != nullptr && text == back;
}

bool dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Needs at least one dot, so a single label such as "localhost" fails. A trailing dot fails too,
// because it leaves an empty last label.
bool dns_name(std::string_view host) {
  if (host.size() > kMaxDnsName || host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    if (!dns_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint16_t> strict_port(std::string_view text) {
  // Refusing a leading zero rules out port 0 and gives each port one spelling: "8443" passes,
  // "08443" does not.
  if (text.empty() || text.front() == '0') return std::nullopt;
  return ascii::parse_port(text);
}

std::string_view bare(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool valid_node_id(std::string_view text) {
  constexpr std::string_view prefix = "node_";
  if (text.size() != prefix.size() + 10 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size())) {
    if (!id_char(c)) return false;
  }
  return true;
}

// Splits "host", "host:port" or "[v6]:port". The returned host keeps its brackets, and the port
// stays empty when the text has none.
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::optional<std::string_view> port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // In "[::1]:8443" the closing bracket is at index 4, so the three characters from index 1,
    // "::1", are checked.
    if (close == std::string_view::npos || !canonical_v6(text.substr(1, close - 1))) return std::nullopt;
    out.host = std::string(text.substr(0, close + 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    std::string_view host = text;
    // An IPv6 address without brackets is cut at its last colon, and what is left then fails the
    // host check.
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
    }
    // Digits and dots alone must form a full IPv4 address. Without this test "1.2.3" would pass as
    // a DNS name, since labels may be all digits.
    bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (numeric ? !canonical_v4(host) : !dns_name(host)) return std::nullopt;
    out.host = std::string(host);
  }
  if (port_text) {
    // A colon with nothing after it arrives here as empty text and fails, rather than counting as
    // no port.
    out.port = strict_port(*port_text);
    if (!out.port) return std::nullopt;
  }
  return out;
}

SyncResult<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto destination = http::parse_destination(ascii::trim(text));
  if (!destination) return fail(kInvalid);
  std::string origin;
  if (const auto* lb = destination->loopback()) {
    origin = "http://" + lb->host_header;
  } else {
    const auto& https = *destination->https();
    auto host = https.host.find(':') != std::string::npos ? "[" + https.host + "]" : https.host;
    // Port 443 is left out, so an address with and without it gets the same origin. The
    // comparisons in TunnelRoute rely on this.
    origin = https.port == 443 ? "https://" + host : fmt::format("https://{}:{}", host, https.port);
  }
  return RelayUrl{std::move(origin), {}, std::move(*destination), std::nullopt, std::nullopt};
}

bool RelayUrl::may_carry_pin() const {
  const auto* https = destination.https();
  return https != nullptr && https->port != 443;
}

// Replaces the alternatives and the tunnel together from one list, and an empty list removes both.
// Results gather in locals and are assigned only after every entry has passed, so a bad entry
// leaves both members as they were.
SyncResult<RelayUrl> RelayUrl::with_alternatives(const std::vector<std::string>& texts) && {
  if (texts.empty()) {
    alternatives.clear();
    tunnel.reset();
    return std::move(*this);
  }
  const auto* primary = destination.https();
  if (primary == nullptr || !pin || texts.size() > kMaxOtherWays) return fail(kInvalid);
  std::vector<Alternative> collected;
  std::optional<TunnelRoute> route;
  for (const auto& text : texts) {
    if (text.size() >= kWss.size() && text.starts_with(kWss)) {
      auto parsed = TunnelRoute::parse(text);
      if (!parsed || route) return fail(kInvalid);
      route = std::move(*parsed);
      continue;
    }
    auto split = split_host_port(text);
    if (!split) return fail(kInvalid);
    auto port = split->port.value_or(primary->port);
    // The destination holds an IPv6 host without brackets, so they come off for the comparison and
    // the server name check, while the authority keeps them.
    auto host = std::string(bare(split->host));
    auto authority = fmt::format("{}:{}", split->host, port);
    if (host == primary->host && port == primary->port) return fail(kInvalid);
    for (const auto& a : collected) {
      if (a.authority == authority) return fail(kInvalid);
    }
    if (!tls::valid_server_name(host)) return fail(kInvalid);
    collected.push_back(Alternative{std::move(authority), DestinationUrl(http::Https{std::move(host), port})});
  }
  alternatives = std::move(collected);
  tunnel = std::move(route);
  return std::move(*this);
}

SyncResult<RelayUrl> RelayUrl::with_tunnel(std::optional<TunnelRoute> route) && {
  // The tunnel takes one of the kMaxOtherWays places, so a full set of alternatives leaves no room
  // for it. Removing a route needs no pin.
  if (route && (!pin || alternatives.size() >= kMaxOtherWays)) return fail(kInvalid);
  tunnel = std::move(route);
  return std::move(*this);
}

// Lists the tunnel last, whereas other_origins() puts it first.
std::vector<std::string> RelayUrl::alternative_list() const {
  std::vector<std::string> out;
  for (const auto& a : alternatives) out.push_back(a.authority);
  if (tunnel) out.push_back(tunnel->text());
  return out;
}

std::vector<std::string> RelayUrl::other_origins() const {
  std::vector<std::string> out;
  if (tunnel) out.push_back(tunnel->text());
  for (const auto& a : alternatives) out.push_back(a.authority);
  return out;
}

std::string TunnelRoute::text() const { return std::string(kWss) + relay + std::string(kDial) + node; }

SyncResult<TunnelRoute> TunnelRoute::make(std::string_view relay_origin, std::string_view node_id) {
  auto parsed = RelayUrl::parse(relay_origin);
  if (!parsed) return fail(parsed.error());
  if (!valid_node_id(node_id)) return fail(kInvalid);
  auto given = relay_origin;
  while (given.ends_with('/')) given.remove_suffix(1);
  // Apart from trailing slashes, the caller's text must already be the canonical origin. One that
  // spells out ":443" is refused, not rewritten.
  if (given != parsed->origin) return fail(kInvalid);
  return TunnelRoute{std::string(without_scheme(parsed->origin)), std::string(node_id)};
}

std::optional<TunnelRoute> TunnelRoute::parse(std::string_view text) {
  if (text.size() < kWss.size() || !text.starts_with(kWss)) return std::nullopt;
  auto rest = text.substr(kWss.size());
  auto dial = rest.find(kDial);
  if (dial == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, dial);
  auto node = rest.substr(dial + kDial.size());
  // The search stops at the first dial path, so a second one would end up in the node id and fail
  // there.
  if (authority.find('/') != std::string_view::npos || !valid_node_id(node)) return std::nullopt;
  auto split = split_host_port(authority);
  // An explicit 443 is refused because a canonical origin omits it, and is_through() would then
  // never match the route.
  if (!split || split->port == 443) return std::nullopt;
  auto canonical = split->port ? fmt::format("{}:{}", split->host, *split->port) : split->host;
  if (canonical != authority) return std::nullopt;
  return TunnelRoute{std::string(authority), std::string(node)};
}

// Parses the given text first, so surrounding blanks or a written default port make no difference;
// text that does not parse matches no route. connect_tunnel() uses this to keep the account's
// token to its own relay.
bool TunnelRoute::is_through(std::string_view relay_text) const {
  auto parsed = RelayUrl::parse(relay_text);
  return parsed && without_scheme(parsed->origin) == relay;
}

}  // namespace tovrel::sync::relay_http
