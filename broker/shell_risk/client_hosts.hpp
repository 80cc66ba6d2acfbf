// The hosts a command talks to, read from its text without running it: URLs anywhere in
// its words, redirect targets, assignments and here-documents; the options and operands of
// the HTTP clients curl, HTTPie and Wget; the options, operands and settings of database
// clients; and proxy settings. Pure functions that never fail. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::shell_risk {

// Every host the command reaches, in the order found, each once. Parses with the active
// rule set.
std::vector<std::string> command_hosts(std::span<const std::string> argv);
// The same with a given rule set, which is read only for parsing (its program roles).
std::vector<std::string> command_hosts(const packs::RuleSet& rules, std::span<const std::string> argv);

// Hosts of a database client's arguments and settings; nothing when the program is no
// known database client.
std::optional<std::vector<std::string>> db_client_hosts(std::span<const std::string> argv,
                                                        std::span<const std::string> settings);

// Hosts that an HTTP client (curl, HTTPie, Wget families) is pointed at by its options,
// operands written without a scheme, and the proxy settings; empty for other programs.
// URLs with a scheme are not repeated here (scheme_url_hosts finds them).
std::vector<std::string> http_client_hosts(std::span<const std::string> argv, std::span<const std::string> settings);

}  // namespace tovrel::broker::shell_risk
