// The MCP clients of the node's OAuth server: the rules a client name and a redirect URI
// meet, the client id that binds a client to the public origin it registered at, and the
// readers that the authorization, token and revocation flows find a client with. Clients
// live in the directory store; one registration serves every team of the node.
// Pure functions, apart from the connection-level ones that run in the caller's
// transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::oauth {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

inline constexpr std::size_t kRedirectUrisMax = 8;
inline constexpr std::size_t kRedirectUriBytes = 512;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::string_view kUnnamedClient = "An MCP client";

// A client is in use once the owner allowed one of its requests or a refresh token names it.
inline constexpr std::string_view kClientInUse =
    "(EXISTS (SELECT 1 FROM connect_request a WHERE a.client_id = oauth_client.client_id AND a.team_id IS NOT NULL)"
    " OR EXISTS (SELECT 1 FROM oauth_refresh f WHERE f.client_id = oauth_client.client_id))";

struct Client {
  std::optional<std::string> name;
  std::vector<std::string> redirect_uris;
};

struct LoopbackParts {
  std::string host;
  std::optional<std::string> port;
  std::string rest;
};

// Control and format characters dropped, white space folded, at most 64 bytes; none when
// nothing is left.
std::optional<std::string> clean_name(std::string_view name);
std::string shown_name(const std::optional<std::string>& name);

// https:// to any host, or http:// to localhost, 127.0.0.1 or [::1]; ASCII, no fragment.
bool check_redirect_uri(std::string_view uri);
std::optional<LoopbackParts> loopback_parts(std::string_view uri);
// Byte for byte, or a loopback URI on the same host and path with any port.
bool redirect_matches(std::string_view registered, std::string_view presented);
// The lower-cased host of an http:// or https:// URI; empty otherwise.
std::string redirect_host(std::string_view uri);

using IdBytes = std::array<std::uint8_t, 10>;
std::uint64_t origin_tag(std::string_view origin, std::span<const std::uint8_t, 10> bytes);
// "c_", 20 hex digits of random bytes and 12 of the tag of `origin`, which no other
// configured origin shares.
RelayResult<std::string> make_client_id(std::string_view origin, const std::vector<std::string>& origins);
// The public origin a client id was made at; the first origin when the id tells none.
std::string client_origin(std::string_view client_id, const std::vector<std::string>& origins);

RelayResult<std::optional<Client>> load_client(Connection& conn, std::string_view client_id);
// The client's connect requests, then the client.
RelayStatus delete_client(Connection& conn, std::string_view client_id);

}  // namespace tovrel_relay::server::oauth
