// The owner command line, `tovrel <command>`: sends one owner-wire command to the running
// app over the owner socket, with the session token from TOVREL_SESSION, and prints the
// answer: its message, or with "--json" the whole answer. `login` prints a line for `eval`
// that sets TOVREL_SESSION. Runs on the calling thread; no shared state.
#pragma once

#include <string>
#include <vector>

#include "common/secret.hpp"
#include "owner/wire/response.hpp"

namespace tovrel::cli {

namespace wire = owner::wire;

// All arguments (the command word first); returns the exit status: 0 when the app did
// what was asked, 1 when it refused or could not be reached, 2 for a usage error.
int run(const std::vector<std::string>& args);

// The command line's help: how a command is sent, then every owner command with its form.
std::string usage();

// The answer as indented JSON with a line feed, on standard output.
void print_json(const wire::Response& response);

// The line that `eval "$(tovrel login)"` runs: an export of the token, quoted for the shell.
SecretText session_export_line(std::string_view token);

}  // namespace tovrel::cli
