// The owner host's two answers to a run that waits on it: a release, which hands the relay
// the run's item keys sealed to the run's own key (so the keys leave this machine only in
// that form and only for that run), and a deny. Both carry the reason the host chose.
// Thread-safe (the client's own rules).
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "relay/cli_team/client.hpp"
#include "relay/cli_team/keystore.hpp"
#include "relay/records_api/host_release.hpp"

namespace tovrel_relay::cli::host {

// Releases the run; `entries` are its items' key entries in item order. Nothing reaches
// the relay when a check or the sealing fails.
std::expected<void, CliError> send_release(const ids::TeamId& team, const client::Client& relay,
                                           const api::HostRequestView& request,
                                           std::span<const keystore::KeyEntry> entries, std::string_view reason);

std::expected<void, CliError> send_deny(const client::Client& relay, const api::HostRequestView& request,
                                        std::string_view reason);

}  // namespace tovrel_relay::cli::host
