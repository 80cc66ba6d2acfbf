// Whether a command touches secrets: prints the environment, names a secret variable or a
// file that holds credentials, writes under system folders, or leaks secrets from inline
// program code. Pure predicates that answer false for what they do not recognise.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

// The argument vector prints the environment (printenv, env alone, jq env, /proc/*/environ).
bool reads_environment(std::span<const std::string> argv);
// The segment prints the environment (also set, export -p, declare, a redirect to environ).
bool dumps_environment(const Segment& segment);
// The same with the segment's effective words, computed by the caller.
bool dumps_environment(const Segment& segment, std::span<const std::string> effective_words);
// The text refers to the variable `name` ($NAME, ${NAME}, env.NAME, getenv("NAME") ...).
bool names_secret(std::string_view text, std::string_view name);
// The text refers to one of the secret names, or to any variable whose name looks secret.
bool refs_secret(std::string_view text, std::span<const std::string> secret_names);
// The path names a file that typically holds credentials (.env, id_rsa, *.pem, ...).
bool is_secret_file(std::string_view path);
// The path lies under /etc/, /usr/, /Library/, /System/ or /private/etc/.
bool is_system_path(std::string_view path);
// The word names secrets ("token", "password", "apikey" ...), compared as written.
bool is_secret_word(std::string_view word);
// Inline code both reads secrets and writes something out.
bool inline_code_leaks(std::string_view code, std::span<const std::string> secret_names);
// The arguments ask for names only, without values (--names-only, --keys-only ...).
bool names_only(std::span<const std::string> args);

}  // namespace tovrel::broker::shell_risk
