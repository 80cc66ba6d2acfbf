// A general lexicon of command words that reveal or store secrets, for tools that no rule
// pack knows: arguments that join a secret word and a printing word, options and output
// formats that reveal values, subcommand paths that read, list, export or mint secrets, and
// credential stores handed a secret on the command line.
#pragma once

#include <string>
#include <vector>

#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace tovrel::broker::shell_risk {

// The segment checks run reveal words in arguments, then (unless a command lexicon exemption
// holds) the command lexicon, then the credential stores; each part appends
// "secret_output" at most once.
void check_reveal_words(const packs::Command& view, std::vector<std::string>& flags);
void check_command_lexicon(const packs::Command& view, std::vector<std::string>& flags);
void check_credential_stores(const packs::Command& view, std::vector<std::string>& flags);

// The same two parts with the view's command path (CommandPath::of) already computed.
void check_command_lexicon(const packs::Command& view, const CommandPath& path, std::vector<std::string>& flags);
void check_credential_stores(const packs::Command& view, const CommandPath& path, std::vector<std::string>& flags);

}  // namespace tovrel::broker::shell_risk
