// The check the owner host makes before it serves: this machine must speak for the team's
// owner, as its key-holder device or through a legacy owner member token, of the team the
// settings select.
// Thread-safe (the client's own rules).
// Waits for its callers: the owner host loop and the host service, not built yet.
#pragma once

#include <expected>
#include <utility>

#include "relay/cli/client.hpp"
#include "relay/cli/settings.hpp"
#include "relay/records/team.hpp"

namespace tovrel_relay::cli::host {

struct Owner {
  client::Client client;
  api::MeView me;  // its team id is present
};

std::expected<Owner, CliError> check_owner(const settings::Settings& settings);

}  // namespace tovrel_relay::cli::host
