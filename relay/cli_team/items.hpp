// `item add`: a credential read from stdin is checked, sealed on this machine under a fresh
// random item key and sent to the relay as the sealed value with its description; the item
// key goes only into "keys.json" here, where the key holder's host finds it for each
// released run. The relay can never read the value.
// One command per process; no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::commands {

// Adds the item whose value is read from `value_fd` (stdin); exit code 0 or the error.
std::expected<std::int32_t, CliError> item_add(const settings::Settings& settings, const args::ItemAddArgs& item,
                                               int value_fd);

// The hosts the key file keeps: the --host values, else the provider's known hosts, in the
// rule's display form, each once.
std::vector<std::string> local_hosts(const args::ItemAddArgs& item);

// Where a value of this host may go: "{host} and every subdomain of it[, on port {port}]".
std::string coverage(std::string_view host);

}  // namespace tovrel_relay::cli::commands
