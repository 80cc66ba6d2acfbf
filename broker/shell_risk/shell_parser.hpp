// The shell text parser of the command analysis: reads shell text and argument vectors
// into pipelines of segments. It is not a shell: it never expands variables, globs or
// aliases, never fails, and reads any text (unterminated quotes, stray operators, huge
// or deeply nested input) into the most plausible words in one bounded pass.
// Pure functions; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

// Reads shell text into pipelines. A command substitution, unquoted or inside double
// quotes, yields pipelines of its own. When `incomplete` is given, it is set to true if
// a bound (substitution depth) left some nested command unread; it is never cleared.
Pipelines parse_shell(std::string_view text, bool* incomplete = nullptr);

// Reads an agent's argument vector: a shell program with a script gives the script's
// pipelines, any other program one segment holding a copy of the vector.
Pipelines parse_argv(std::span<const std::string> argv, bool* incomplete = nullptr);

}  // namespace tovrel::broker::shell_risk
