/*
 * Decides which routes a relay's mode refuses, and builds the errors for it. The connect mode
 * check looks at path prefixes first, then at the routed endpoint, while a vault store is judged
 * by its endpoint tag alone.
 */
#include "relay/front/modes.hpp"

namespace tovrel_relay::server::http {
bool retired_in_connect_mode(std::string_view method, std::string_view path) {
  if (at_or_below(path, "/v1/account") || at_or_below(path, "/v1/tunnel")) return false;
  if (path == "/mcp" || path.starts_with("/p/")) return true;
  auto routed = route(method, path);
  if (routed) return !kept_in_connect_mode(routed->endpoint.tag);
  // An unknown path is not called retired, so the caller can still answer not_found.
  if (routed.error().code != "method_not_allowed") return false;
  // A known path with another method: retired only when every method that routes there is.
  for (std::string_view other : {"GET", "POST", "PUT", "DELETE"}) {
    auto there = route(other, path);
    if (there && kept_in_connect_mode(there->endpoint.tag)) return false;
  }
  return true;
}

error::RelayError hosted_retired() {
  return {"hosted_retired",
          "This route is retired on this relay, which serves the hosted account service only (accounts, vault "
          "stores, groups and the tunnel). Approvals and teams run on the owner's own Tovrel node (ADR 0037)."};
}

error::RelayError team_vaults_retired() {
  return {"team_vaults_retired",
          "Shared team vaults, agent runs, and the proxy are off on this relay. A team runs them on its own Tovrel "
          "node (ADR 0037)."};
}

// A list of what is allowed: an endpoint that is not named here or covered by is_sync is
// forbidden, including one added later.
error::RelayStatus vault_store_allows(Endpoint::Tag tag) {
  if (tag == Endpoint::Me || tag == Endpoint::ListDevices || is_sync(tag) || tag == Endpoint::PostReceipt) return {};
  return tovrel::fail("forbidden",
                      "A vault store of Tovrel Connect serves relay sync only; its devices come from the account.");
}

}  // namespace tovrel_relay::server::http
