#include "relay/front/front_door.hpp"

#include "common/build_commit.hpp"
#include "net/front_peers.hpp"
#include "relay/front/account_requests.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/client_prefix.hpp"
#include "relay/front/modes.hpp"
#include "relay/front/oauth_handlers.hpp"
#include "relay/front/route.hpp"
#include "relay/front/services.hpp"
#include "relay/front/team_requests.hpp"
#include "relay/front/tunnel_handlers.hpp"
#include "relay/tunnel_broker/routes.hpp"

namespace tovrel_relay::server::http {
namespace {

using plainhttp::Request;
using plainhttp::Response;

// What the health probe names: the program's version, the build's commit and the mode.
constexpr std::string_view kVersion = TOVREL_VERSION;
// The commit the program was built from, as Settings › Updates names it.
std::string_view commit() { return tovrel::build::commit().empty() ? "unknown" : tovrel::build::commit(); }

bool is_tailnet(Scope scope) { return scope == Scope::Tailnet || scope == Scope::TailnetFull; }

void refuse_upgrade(Request request) {
  request.abort_input();
  respond_json_with(std::move(request), 400,
                    failure_envelope({"invalid_request", "This route does not upgrade the connection."}), true, {});
}

void not_found(Request request, bool abort) {
  if (abort) request.abort_input();
  respond_error(std::move(request), {"not_found", "No such path."});
}

void answer_health(Request request, bool connect_mode) {
  if (carries_body(request)) request.abort_input();
  auto response = Response::from_string("ok\n");
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"x-tovrel-relay-version", kVersion},
                                    {"x-tovrel-relay-commit", commit()},
                                    {"x-tovrel-relay-mode", connect_mode ? "connect" : "relay"}}) {
    if (auto header = plainhttp::Header::from_bytes(name, value)) response.add_header(std::move(*header));
  }
  (void)request.respond(std::move(response));
}

std::string_view limit_key(const Listener& listener) {
  if (listener.local_route) return "auth_limit_tailnet_local";
  switch (listener.scope) {
    case Scope::Node: return "auth_limit_node";
    case Scope::Public: return "auth_limit_public";
    case Scope::Tailnet: case Scope::TailnetFull: return "auth_limit_tailnet";
  }
  return "auth_limit_node";
}

void refuse_for_failures(hub::Hub& hub, const Listener& listener, const FailureKey& key, bool node_wide,
                         Request request, std::uint64_t now) {
  Json detail{{"code", "rate_limited"},
              {"scope", scope_name(listener.scope)},
              {"bucket", node_wide ? std::string_view("tunnel_node") : key.bucket()}};
  if (key.kind == FailureKey::Peer) detail["peer"] = key.peer.text();
  if (listener.local_route) detail["listener"] = "local_route";
  hub.directory().audit().refusal(*hub.directory().store(), now, limit_key(listener), "rate_limited", detail);
  respond_json_with(std::move(request), 429,
                    failure_envelope({"rate_limited", "Too many requests with a bad token or session key. Try again later."}),
                    false, {*plainhttp::Header::from_bytes("Retry-After", "60")});
}

// A 405 names what the path takes (RFC 9110, section 15.5.6).
void method_not_allowed(Request request, std::string_view path, const error::RelayError& error) {
  std::vector<plainhttp::Header> extra;
  if (auto allow = plainhttp::Header::from_bytes("Allow", allowed_methods(path))) extra.push_back(std::move(*allow));
  respond_json_with(std::move(request), 405, failure_envelope(error), false, std::move(extra));
}

// The first "X-Tovrel-Edge" header holds the secret, compared without an early exit.
bool through_edge(const Request& request, const tovrel::SecretBytes& secret) {
  const auto sent = plainhttp::header_value(request.headers(), "X-Tovrel-Edge");
  if (!sent) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent->data());
  return tovrel::constant_time_equal(std::span(bytes, sent->size()), secret.bytes());
}

// The client a connection that the front handed over comes from; nothing for a tunnel stream.
std::optional<IpAddr> handed_client(const Request& request) {
  const auto* facts = request.front_facts();
  const auto* client = facts ? std::get_if<IpAddr>(&facts->origin) : nullptr;
  if (client == nullptr) return std::nullopt;
  return *client;
}

std::optional<IpAddr> remote_ip(const Request& request) {
  // A handed connection has no socket peer: its real one stands in for it.
  if (request.front_facts()) return handed_client(request);
  if (!request.peer_addr()) return std::nullopt;
  return IpAddr::of(*request.peer_addr()).canonical();
}

// The tunnel stream a request came on, from the front's facts or its peer table.
std::optional<tovrel::net::front_peers::TunnelOrigin> tunnel_stream_of(const Request& request, const Listener& listener) {
  if (const auto* facts = request.front_facts()) {
    const auto* stream = std::get_if<tovrel::net::front_peers::TunnelOrigin>(&facts->origin);
    if (stream == nullptr) return std::nullopt;
    return *stream;
  }
  if (!request.peer_addr() || !listener.listen_addr) return std::nullopt;
  return tovrel::net::front_peers::tunnel_stream(*request.peer_addr(), *listener.listen_addr);
}

// The client's network prefix when the relay's edge signed it under the edge secret.
std::optional<std::string> edge_prefix(const Request& request, const config::RelayConfig& config) {
  if (!config.edge_secret) return std::nullopt;
  return connect::verified_prefix(config.edge_secret->bytes(), plainhttp::header_value(request.headers(), "X-Tovrel-Client-Prefix"),
                                  plainhttp::header_value(request.headers(), "X-Tovrel-Client-Prefix-Mac"));
}

// The network a request comes from, as the account service counts new accounts and wrong
// recoveries: behind the edge the prefix it signed; without an edge the client's address,
// an IPv6 one by its /64 network. Without one, every client would share one allowance, and
// one of them could spend it for all.
std::optional<std::string> client_network(const config::RelayConfig& config, const std::optional<std::string>& signed_prefix,
                                          const std::optional<IpAddr>& client) {
  if (config.edge_secret) return signed_prefix;
  if (!client) return std::nullopt;
  if (client->is_v4()) return client->text();
  std::array<std::uint8_t, 16> network{};
  std::copy_n(client->bytes().begin(), 8, network.begin());
  return IpAddr::v6(network).text() + "/64";
}

}  // namespace

void handle(const hub::HubHandle& hub, const Listener& listener, Request request, bool may_wait) {
  const std::uint64_t now = now_unix();
  const std::string method(routing_method(request.method().as_str()));
  const std::string target = request.target();
  const auto [path, query] = split_target(target);
  const auto& config = hub->config();

  // Only the tunnel's node and dial endpoints upgrade a connection.
  const bool tunnel_path = config.connect.account_routes && tunnel::is_tunnel_path(path);
  if (plainhttp::asks_upgrade(request.headers()) && !tunnel_path) return refuse_upgrade(std::move(request));

  // The OAuth routes are served on the node and public listeners whatever their scope serves.
  const auto oauth_route = oauth_route_of(config, listener.scope, method, path);
  if (!oauth_route && is_oauth_path(path)) return respond_oauth_miss(config, listener.scope, path, std::move(request));
  if (!oauth_route && !serves(listener.scope, method, path)) return not_found(std::move(request), false);

  const auto stream = tunnel_stream_of(request, listener);
  std::string origin = config.public_url;
  if (is_tailnet(listener.scope) && stream && (path == "/v1/join" || path == "/v1/invites" || path == "/v1/teams")) {
    return not_found(std::move(request), true);
  }
  if (listener.scope == Scope::Public && stream) {
    auto named = stream->name ? config.public_origin_named(*stream->name) : std::nullopt;
    if (!named) return not_found(std::move(request), true);
    origin = std::move(*named);
  }

  const bool connect_mode = config.connect.connect_mode;
  if (path == "/healthz") {
    if (method == "GET") return answer_health(std::move(request), connect_mode);
    return method_not_allowed(std::move(request), path, {"method_not_allowed", "This path does not allow this method."});
  }

  if (config.edge_secret && !through_edge(request, *config.edge_secret)) {
    hub->directory().audit().refusal(*hub->directory().store(), now, "edge", "auth_failed",
                                     Json{{"code", "edge_refused"}, {"kind", "edge"}});
    return respond_error(std::move(request), {"edge_refused", "The request did not come through the edge."});
  }
  if (config.edge_secret) request.trust_connection();

  if (connect_mode && retired_in_connect_mode(method, path)) return respond_error(std::move(request), hosted_retired());

  // The OAuth server counts its own failures; the listener's counters never refuse it.
  if (oauth_route) {
    return respond_oauth(*hub, *oauth_route, path, query, origin, stream.has_value(), std::move(request), now);
  }

  KeyInputs key_inputs;
  key_inputs.scope = listener.scope;
  key_inputs.tunnel_stream = stream ? std::optional(stream->sequence) : std::nullopt;
  key_inputs.has_front_addr = listener.front_addr.has_value();
  key_inputs.path = path;
  key_inputs.forwarded_for = plainhttp::header_value(request.headers(), "X-Forwarded-For");
  // Only an edge proxy that proved itself may name the client: every request that got here
  // came through it when the relay has an edge secret.
  key_inputs.forwarded_trusted = config.edge_secret.has_value();
  key_inputs.remote = remote_ip(request);
  // The tailnet listener asks under its front address; the others under their own, where
  // the node's TLS front registers the clients it forwards.
  const auto& front_key = listener.front_addr ? listener.front_addr : listener.listen_addr;
  if (request.front_facts()) {
    key_inputs.front_peer = handed_client(request);
  } else if (front_key && request.peer_addr()) {
    key_inputs.front_peer = tovrel::net::front_peers::peer_of(*request.peer_addr(), *front_key);
  }
  const auto signed_prefix = edge_prefix(request, config);
  if (signed_prefix) key_inputs.verified_prefix = *signed_prefix;
  const FailureKey key = failure_key(key_inputs);
  if (const auto limited = listener.limited(key, now); limited.refused) {
    return refuse_for_failures(*hub, listener, key, limited.node_wide, std::move(request), now);
  }

  if (config.connect.account_routes) {
    if (at_or_below(path, "/v1/account")) {
      if (!listener.accounts) return respond_error(std::move(request), service_unavailable());
      const auto network = client_network(config, signed_prefix, key_inputs.front_peer ? key_inputs.front_peer : key_inputs.remote);
      return handle_account(*listener.accounts, method, path, std::move(request), network, now);
    }
    if (tunnel_path) return handle_tunnel(*hub, listener.accounts.get(), method, path, std::move(request), now);
  }

  const RequestContext context{hub, listener, key, origin, method, std::string(path), std::string(query), may_wait, now};
  if (path.size() >= 3 && path.starts_with("/p/")) {
    if (!config.shared_team_vaults) return respond_error(std::move(request), team_vaults_retired());
    return handle_proxied(context, std::move(request));
  }

  auto routed = route(method, path);
  if (!routed && routed.error().code == "method_not_allowed") {
    return method_not_allowed(std::move(request), path, routed.error());
  }
  if (!routed) return respond_error(std::move(request), routed.error());
  if (!config.shared_team_vaults && is_team_vault(routed->endpoint.tag)) {
    return respond_error(std::move(request), team_vaults_retired());
  }
  if (is_edge(routed->endpoint.tag)) return handle_edge(context, routed->endpoint, std::move(request));
  handle_team(context, *routed, std::move(request));
}

}  // namespace tovrel_relay::server::http
