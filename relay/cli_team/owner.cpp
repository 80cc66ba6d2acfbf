/*
 * Asks the relay who this client is and accepts the answer only from an owner of the selected team
 * who may run the host. The checks go from role to key-holder flag to team, and the first that
 * fails decides the message.
 */
#include "relay/cli_team/owner.hpp"

#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::cli::host {

std::optional<ids::TeamId> selected_team(const settings::Settings& settings) {
  if (settings.team) return settings.team;
  if (settings.token) {
    // A token that cannot be parsed counts as no selection, not as an error.
    if (auto parsed = secret::parse_token(settings.token->view())) return parsed->team;
  }
  return std::nullopt;
}

std::expected<Owner, CliError> check_owner(const settings::Settings& settings) {
  auto relay = client::Client::member(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto me = relay->ok<api::MeView>(client::Method::Get, "/v1/me");
  if (!me) return std::unexpected(std::move(me.error()));
  if (me->kind != api::PrincipalKind::member || me->role != api::Role::owner) {
    return std::unexpected(CliError::usage(as_typed("`tovrel-team host` needs an owner device or a legacy owner member token.")));
  }
  // A legacy owner member token names no device, so the flag does not matter for it.
  if (me->device_id && !me->key_holder) {
    return std::unexpected(CliError::usage(
        "This device is not the key holder. Copy keys.json and move the key-holder flag before you start host."));
  }
  const auto selected = selected_team(settings);
  // With nothing selected the relay's team is accepted; an answer without a team id is refused,
  // which lets `Owner` promise one.
  if (!me->team_id || (selected && *selected != *me->team_id)) {
    return std::unexpected(CliError::usage("The relay owner identity does not match the selected stable team id."));
  }
  return Owner{std::move(*relay), std::move(*me)};
}

}  // namespace tovrel_relay::cli::host
