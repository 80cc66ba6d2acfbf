// Checks that look beyond one segment: text fetched from the network that reaches a shell
// or another interpreter, secrets that one segment reads and a later one sends or encodes,
// and whether a segment is known to be harmless. Pure; the rule set is only read.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::shell_risk {

// Appends "remote_code" when network output is run as code (piped into a shell or an
// interpreter reading its program from standard input, or handed to one through a command
// or process substitution), and "secret_output" when a segment that names a secret or a
// secret file feeds a network program or an encoder later in the pipeline.
void check_pipeline(const packs::RuleSet& rules, std::span<const Segment> segments,
                    std::span<const std::string> secret_names, std::vector<std::string>& flags);

// The segment writes only into temporary or build folders, and the rule packs list it as
// safe (or it only asks for help or a version).
bool is_known_safe(const packs::RuleSet& rules, std::span<const std::string> known_hosts, const Segment& segment,
                   std::span<const std::string> secret_names);

}  // namespace tovrel::broker::shell_risk
