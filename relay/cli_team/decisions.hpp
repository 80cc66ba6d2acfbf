// The runs that wait for an owner's decision, from the terminal: `pending` lists them and
// `decide` answers one ("approve" for relays that still take it, "deny"). A current relay
// refuses "approve" because the key holder's host decides runs.
// One command per process; no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::commands {

// Lists the waiting runs: the records in JSON mode, else a block of lines per run.
std::expected<std::int32_t, CliError> pending(const settings::Settings& settings);

// Sends the decision `verb` ("approve" or "deny") for the run, with the reason if given.
std::expected<std::int32_t, CliError> decide(const settings::Settings& settings, std::uint64_t run_id,
                                             const std::optional<std::string>& reason, std::string_view verb);

}  // namespace tovrel_relay::cli::commands
