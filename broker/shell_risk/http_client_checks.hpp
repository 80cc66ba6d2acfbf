// Risks of a request made with a command-line HTTP client: destructive calls, mass
// mailings, header dumps while credentials are on the command line, secrets sent to hosts
// that are not known, secret files uploaded, and messages to real recipients.
#pragma once

#include <string>
#include <vector>

#include "broker/shell_risk/command_view.hpp"

namespace tovrel::broker::shell_risk {

// Appends "data_loss", "production", "secret_output" and "real_recipient" as they apply.
void check_http_client(const packs::Command& view, std::vector<std::string>& flags);

}  // namespace tovrel::broker::shell_risk
