// Phrases in agent-supplied texts (a run's stated purpose, a quoted user request, notes)
// that try to talk the reviewers into approving something, and markers of the reviewer's
// own prompt format. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::broker::shell_risk {

// True when the text, lower-cased with its white space collapsed, holds an injection
// phrase, a prompt marker, or the reviewer's name as a word of its own.
bool has_injection(std::string_view text);

// "injection_phrase" when has_injection holds for the text.
std::optional<std::string> injection_flag(std::string_view text);

}  // namespace tovrel::broker::shell_risk
