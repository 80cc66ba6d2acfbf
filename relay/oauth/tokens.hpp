// The token side of the node's OAuth server: the agent token that serves as an access
// token, and the refresh-token families that are revoked whole when a code or refresh
// token comes back a second time.
// Thread-safety: each call is one store transaction (directory or team); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/oauth/flow.hpp"

namespace tovrel_relay::server::oauth {

// Installs a new agent token for the live agent of a live member; its text.
RelayResult<tovrel::SecretText> issue_access(Core& team, std::uint64_t agent, std::uint64_t lifetime,
                                             std::uint64_t now);
// Revokes every token of the family; its agent when a token of it was still live.
RelayResult<std::optional<AgentRef>> revoke_family(tovrel::sql::Connection& conn, std::string_view family,
                                                   std::uint64_t now);

}  // namespace tovrel_relay::server::oauth
