// How the team command line prints. Plain mode: a command's lines go to stdout and a failure
// ends as one stderr line. JSON mode ("--json"): the lines go to stderr, and the invocation
// ends with exactly one envelope line on stdout that carries the one result a command
// stored. One-time secrets (invite links, agent tokens, link codes) are printed only by
// `secret`, which refuses in JSON mode, so no envelope and no log of a wrapped run ever holds
// one.
// Thread-safety: the state is per thread; only the invoking thread's output follows JSON
// mode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"

namespace tovrel_relay::cli::output {

using tovrel::json::Json;

// Starts an invocation: JSON mode as given, no pending result, no secret held.
void reset(bool json);
// Takes the pending result out.
std::optional<Json> take();

bool enabled();

// Raw text to stdout or stderr, whatever the mode; a stream that takes nothing more is
// not the command's failure.
void to_stdout(std::string_view text);
void to_stderr(std::string_view text);

// The text and a newline on stdout, or on stderr in JSON mode.
void line(std::string_view text);
// A one-time secret and a newline on stdout; in JSON mode nothing, and a usage error.
std::expected<void, CliError> secret(std::string_view text);

// In JSON mode keeps the value as the pending result (the last one wins); else nothing.
std::expected<void, CliError> result(Json value);
template <class T>
std::expected<void, CliError> result(const T& record) {
  if (!enabled()) return {};
  return result(tovrel::json::fields::to_document(record));
}

// Notes a secret this invocation holds (its member or agent token, the edge secret), which
// `redact` then masks wherever its exact value shows; an empty one is passed over.
void hold_secret(const tovrel::SecretText& value);
// Replaces every held secret inside string values with "[tovrel:token]", matched as its
// exact value: text that only looks like a token (an agent's command, say) stays as it is.
void redact(Json& value);

// The envelope lines, redacted, compact, with their newline.
std::string success_envelope(std::int32_t exit_code, std::optional<Json> result);
std::string failure_envelope(const CliError& error);

}  // namespace tovrel_relay::cli::output
