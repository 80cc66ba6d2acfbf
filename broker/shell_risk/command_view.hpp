// Builds the command view of one segment (packs::Command, in broker/packs/command.hpp).
// Rule conditions and the segment checks all read this one view, so they see the same words.
// A free function without shared state.
#pragma once

#include <span>
#include <string>

#include "broker/packs/command.hpp"
#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

// Builds the view of `segment`; `effective_words` is effective_argv(segment), computed by
// the caller. Does not read the rule set.
packs::Command command(std::span<const std::string> known_hosts, const Segment& segment,
                       std::span<const std::string> effective_words,
                       std::span<const std::string> secret_names);

}  // namespace tovrel::broker::shell_risk
