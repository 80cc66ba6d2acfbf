// The node tunnel's side of the account client: account-service errors as the tunnel's
// failures, and the node registration call in the form the tunnel's authentication hands
// it on (`TunnelAuth::register_node`). The account session's `TunnelAuth` is built on these.
// Stateless; thread-safe as the client is.
#pragma once

#include <expected>
#include <string_view>

#include "connect/client/client.hpp"
#include "connect/error.hpp"
#include "node/tunnel_link/registration.hpp"
#include "relay/records_api/tunnel.hpp"

namespace tovrel::connect::tunnel {

// The tunnel's failure for an account-service error; an error the tunnel has no kind for
// is `Offline` with its sentence.
node::tunnel::Failure from_connect(const ConnectError& error);

// POST "/v1/tunnel/nodes" {"name", "pin"}: the service's "not known" (404) is a refusal of the
// tunnel with the code "not_found", every other error `from_connect` of it.
std::expected<tovrel_relay::api::TunnelNodeView, node::tunnel::Failure> register_node(
    const client::ConnectClient& client, const SecretText& token, std::string_view name, std::string_view pin);

}  // namespace tovrel::connect::tunnel
