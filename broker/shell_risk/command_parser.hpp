// The parsing entry of the command analysis: reads an agent's argument vector, expands
// every nested command (shell scripts, "--" command runners, eval, trap, containers) into
// further pipelines, and fills each segment's environment settings. Bounded: nesting is
// expanded iteratively within a visit limit and a volume budget, and a command cut short by
// either is marked incomplete. Pure functions; the rule set is only read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

// Parses the vector with its nested commands. Never fails.
ParsedCommand parse_command(const packs::RuleSet& rules, std::span<const std::string> argv);

// The settings a segment makes for itself: its assignments, then those of its first
// `dropped` words (the wrapper words effective_argv drops) that are assignments; lower-cased.
std::vector<std::string> own_settings(const Segment& segment, std::size_t dropped);

// The settings a segment makes for the rest of the command (A=1 alone, export, declare -x).
std::vector<std::string> exported_settings(const Segment& segment);

}  // namespace tovrel::broker::shell_risk
