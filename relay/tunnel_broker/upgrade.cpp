/*
 * Checks and answers the HTTP side of opening a tunnel. check_upgrade() walks the header fields
 * once and then tests what it gathered in a fixed order, so the refusal does not depend on the
 * order of the fields; only a repeated single-value field is refused during the walk. The accept
 * key it returns goes into the 101 answer of switching(). bearer_of() reads the token, and
 * respond_error() sends a refusal instead.
 */
#include "relay/tunnel_broker/upgrade.hpp"

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/tunnel_broker/ws.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

namespace ascii = tovrel::ascii;

constexpr std::size_t kKeyBytes = 16;

std::string without_white_space(std::string_view value) { return std::string(ascii::trim(value)); }

// Compares each trimmed element of a comma-separated list, minding case: "chat, tovrel-tunnel-v1"
// fails on "chat" and matches on the second turn. Without a further comma, substr() takes the rest
// of the value.
bool offers_subprotocol(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (ascii::trim(value.substr(0, comma)) == ws::kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string TunnelError::body() const { return error::to_envelope({code, message}).dump(); }

namespace ws {

std::expected<std::string, std::string> check_upgrade(std::string_view method, const plainhttp::Headers& headers) {
  if (method != "GET") return std::unexpected("A WebSocket upgrade is a GET.");
  std::optional<std::string> upgrade, key, version;
  bool connection_upgrade = false, has_body = false, offered = false;
  for (const auto& header : headers) {
    const std::string_view name = header.name();
    const std::string_view value = header.value();
    if (ascii::iequals(name, "Upgrade")) {
      if (upgrade) return std::unexpected("Upgrade appears twice.");
      // Lower-cased because "WebSocket" is accepted too. The whole value must match later, so
      // "websocket, h2c" is refused.
      upgrade = ascii::to_lower(ascii::trim(value));
    } else if (ascii::iequals(name, "Connection")) {
      // Connection may come in several fields, and one upgrade token among them is enough. The
      // subprotocol offers below add up in the same way.
      connection_upgrade = connection_upgrade || plainhttp::has_token(value, "upgrade");
    } else if (ascii::iequals(name, "Content-Length") || ascii::iequals(name, "Transfer-Encoding")) {
      // The field's presence counts and not its value, so "Content-Length: 0" is refused as well.
      has_body = true;
    } else if (ascii::iequals(name, "Sec-WebSocket-Key")) {
      if (key) return std::unexpected("Sec-WebSocket-Key appears twice.");
      key = without_white_space(value);
    } else if (ascii::iequals(name, "Sec-WebSocket-Version")) {
      if (version) return std::unexpected("Sec-WebSocket-Version appears twice.");
      version = without_white_space(value);
    } else if (ascii::iequals(name, "Sec-WebSocket-Protocol")) {
      offered = offered || offers_subprotocol(value);
    }
  }
  if (has_body) return std::unexpected("A WebSocket upgrade has no body.");
  if (!upgrade || *upgrade != "websocket" || !connection_upgrade) return std::unexpected("Not a WebSocket upgrade.");
  if (!version || *version != "13") return std::unexpected("Sec-WebSocket-Version must be 13.");
  if (!key) return std::unexpected("Sec-WebSocket-Key is missing.");
  const auto decoded = tovrel::codec::base64_decode(*key);
  // The decoded size decides: 20 characters without padding give 15 bytes and are refused.
  if (!decoded || decoded->size() != kKeyBytes) return std::unexpected("Sec-WebSocket-Key is not 16 bytes in base64.");
  if (!offered) return std::unexpected("The subprotocol must be tovrel-tunnel-v1.");
  // The accept key is made from the trimmed base64 text, not from the decoded bytes.
  return accept_key(*key);
}

}  // namespace ws

plainhttp::Response switching(std::string_view accept_key) {
  auto response = plainhttp::Response::new_empty(101);
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"Sec-WebSocket-Accept", accept_key},
                                    {"Sec-WebSocket-Protocol", ws::kSubprotocol}}) {
    if (auto header = plainhttp::Header::from_bytes(name, value)) response.add_header(std::move(*header));
  }
  return response;
}

std::optional<std::string> bearer_of(const plainhttp::Headers& headers) {
  std::optional<std::string_view> value;
  for (const auto& header : headers) {
    if (!ascii::iequals(header.name(), "Authorization")) continue;
    // A second field is refused even when it repeats the first, so there is never a choice between
    // two tokens.
    if (value) return std::nullopt;
    value = header.value();
  }
  if (!value) return std::nullopt;
  const auto space = value->find(' ');
  // "Bearer" has six characters, so the first space must be at index 6. A value without a space
  // yields npos and fails the same test.
  if (space != 6 || !ascii::iequals(value->substr(0, space), "bearer")) return std::nullopt;
  const auto token = ascii::trim(value->substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void respond_error(plainhttp::Request request, const TunnelError& error) {
  request.abort_input();
  auto response = plainhttp::Response::from_string(error.body());
  response.set_status(error.status);
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"Content-Type", "application/json"},
                                    {"Cache-Control", "no-store"}}) {
    if (auto header = plainhttp::Header::from_bytes(name, value)) response.add_header(std::move(*header));
  }
  (void)request.respond(std::move(response));
}

}  // namespace tovrel_relay::server::tunnel
