// The node's OAuth server for MCP clients: its settings and the context of one request
// (`Flow`), with the flow operations that the HTTP surface (server.hpp) calls: client
// registration, the authorization that waits for the owner, the wait page, code and
// refresh-token redemption, the grant and revocation. Each operation that writes is one
// IMMEDIATE transaction on the directory store, or on a team store for an agent's token;
// none holds both at once.
//
// Thread-safety: a Flow lives for one request on its thread; what it shares (the hub and
// its stores) locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/hub/hub.hpp"
#include "relay/oauth/codec.hpp"
#include "relay/oauth/reply.hpp"

namespace tovrel_relay::server::oauth {

using error::RelayStatus;

struct OAuthSettings {
  std::string node_name;
  std::uint64_t access_ttl = 86400;
  std::uint64_t refresh_ttl = 7776000;
  std::uint64_t request_ttl = 300;
  std::uint64_t code_ttl = 300;
};

// The relay's OAuth settings; none on a relay that serves no OAuth route.
std::optional<OAuthSettings> settings_of(const config::RelayConfig& config);

// A team agent: the team id as text and the agent's id in its store.
using AgentRef = std::pair<std::string, std::uint64_t>;

struct Registration {
  bool refused = false;          // too many clients in use
  bool evicted_waiting = false;  // an evicted client had a pending connect request
};

struct Opened {
  enum Kind { Created, Existing, Busy, Gone };
  Kind kind = Gone;
  std::string id;  // the wait page's id for Created and Existing
};

struct Redeemed {
  AgentRef agent;
  tovrel::SecretText refresh_token;
};
struct Refused {
  Reply reply;
  std::optional<AgentRef> drop;  // the agent whose access goes with its revoked family
};
using Redemption = std::variant<Redeemed, Refused>;

struct Flow {
  std::vector<std::string> origins;
  hub::Hub& hub;
  OAuthSettings settings;
  std::string origin;
  std::uint64_t now = 0;
  bool count_failures = true;

  // Stores a client within the registration limits, evicting idle ones.
  RelayResult<Registration> register_client(std::string_view client_id, const std::optional<std::string>& name,
                                            const std::vector<std::string>& redirect_uris) const;
  // Stores a pending connect request, or finds the client's identical one.
  RelayResult<Opened> authorize(std::string_view client_id, std::string_view redirect_uri,
                                const std::optional<std::string>& state, std::string_view code_challenge,
                                std::string_view id, std::string_view match_code, std::uint64_t expires_at) const;
  // The wait page of a request, or the redirect that carries its code.
  RelayResult<Reply> wait(std::string_view id) const;
  RelayResult<Redemption> redeem_code(std::string_view code, std::string_view verifier,
                                      const std::optional<std::string>& redirect_uri,
                                      std::string_view client_id) const;
  RelayResult<Redemption> redeem_refresh(const Hash& token_hash, std::string_view client_id) const;
  // The token endpoint's answer for a redemption.
  RelayResult<Reply> grant(Redemption redemption) const;
  // Revokes what the token names, if it is this origin's; the same answer whatever it was.
  RelayStatus revoke(std::string_view token) const;
};

}  // namespace tovrel_relay::server::oauth
