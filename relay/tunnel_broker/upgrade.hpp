// The relay's side of the tunnel's WebSocket upgrade: the check of an upgrade request on the
// node and dial endpoints, the bearer token it carries, the 101 answer, and the refusals that
// are written instead (`TunnelError`). Pure functions over the request's header fields, but
// `respond_error`, which answers a request; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relay/plainhttp/common.hpp"
#include "relay/plainhttp/request.hpp"
#include "relay/plainhttp/response.hpp"

namespace tovrel_relay::server::tunnel {

// An HTTP refusal of the tunnel's WebSocket endpoints.
struct TunnelError {
  std::string code;
  std::string message;
  std::uint16_t status = 400;

  // {"ok": false, "error": {"code": ..., "message": ...}}
  std::string body() const;
  friend bool operator==(const TunnelError&, const TunnelError&) = default;

  static TunnelError invalid_request(std::string message) { return {"invalid_request", std::move(message), 400}; }
  static TunnelError unauthenticated() { return {"unauthenticated", "The token is missing, unknown, or revoked.", 401}; }
  static TunnelError account_required() { return {"account_required", "The tunnel needs an account token.", 403}; }
  static TunnelError busy() { return {"busy", "Tovrel Connect cannot check the account now. Try again.", 503}; }
  static TunnelError node_unknown() { return {"node_unknown", "No such node.", 404}; }
  static TunnelError not_in_group() {
    return {"not_in_group", "That node belongs to an account that gave yours no access.", 403};
  }
  static TunnelError offline() { return {"tunnel_offline", "The node is not connected to Tovrel Connect.", 503}; }
  static TunnelError limit() { return {"tunnel_limit", "A tunnel limit of the account is reached.", 429}; }
  static TunnelError account_limit() {
    return {"account_limit", "The account has the most nodes it may have online.", 403};
  }
};

namespace ws {

// The accept key of a valid upgrade to "tovrel-tunnel-v1", or the refusal's message.
std::expected<std::string, std::string> check_upgrade(std::string_view method, const plainhttp::Headers& headers);

}  // namespace ws

// The 101 answer with the accept key and the subprotocol.
plainhttp::Response switching(std::string_view accept_key);
// The token of the one "Authorization: Bearer <token>" field, or nothing.
std::optional<std::string> bearer_of(const plainhttp::Headers& headers);
// Writes the refusal as JSON, not to be cached.
void respond_error(plainhttp::Request request, const TunnelError& error);

}  // namespace tovrel_relay::server::tunnel
