// The check the owner host makes before it serves: this machine must speak for the team's
// owner, as its key-holder device or through a legacy owner member token, of the team the
// settings select.
// Thread-safe (the client's own rules).
#pragma once

#include <expected>
#include <utility>

#include "relay/cli_team/client.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::cli::host {

struct Owner {
  client::Client client;
  api::MeView me;  // its team id is present
};

// The stable team id saved for the selected team, else the one written in a legacy member
// token, else none.
std::optional<ids::TeamId> selected_team(const settings::Settings& settings);

std::expected<Owner, CliError> check_owner(const settings::Settings& settings);

}  // namespace tovrel_relay::cli::host
