// The routes that a relay's mode takes away: a relay in connect mode serves the hosted
// account service only, a relay without shared team vaults serves no vault, run or proxy
// route, and a team that is the vault store of an account serves relay sync only.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "relay/error/relay_error.hpp"
#include "relay/front/route.hpp"

namespace tovrel_relay::server::http {

// Whether a relay in connect mode refuses this method and path.
bool retired_in_connect_mode(std::string_view method, std::string_view path);

error::RelayError hosted_retired();
error::RelayError team_vaults_retired();

// What a team of kind "account" serves: the caller's own view, its devices and sync.
error::RelayStatus vault_store_allows(Endpoint::Tag tag);

}  // namespace tovrel_relay::server::http
