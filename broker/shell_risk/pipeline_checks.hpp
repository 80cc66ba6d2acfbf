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
struct Command;
}

namespace tovrel::broker::shell_risk {

// Appends "remote_code" when network output is run as code (piped into a shell or an
// interpreter reading its program from standard input, or handed to one through a command
// or process substitution), and "secret_output" when a segment that names a secret or a
// secret file feeds a network program or an encoder later in the pipeline.
void check_pipeline(const packs::RuleSet& rules, std::span<const Segment> segments,
                    std::span<const std::string> secret_names, std::vector<std::string>& flags);

// The same with the effective words of each segment (effective_argv), in order.
void check_pipeline(const packs::RuleSet& rules, std::span<const Segment> segments,
                    std::span<const std::vector<std::string>> argvs, std::span<const std::string> secret_names,
                    std::vector<std::string>& flags);

// A code runner reads its input from a process substitution ("bash <(curl URL)",
// "source <(curl URL)") while the command runs a network program. The parser reads the
// substitution as a command of its own, so this looks at the whole command.
bool runs_substituted_download(const packs::RuleSet& rules, const Pipelines& pipelines);

// The segment writes only into temporary or build folders, and the rule packs list it as
// safe (or it only asks for help or a version).
bool is_known_safe(const packs::RuleSet& rules, std::span<const std::string> known_hosts, const Segment& segment,
                   std::span<const std::string> secret_names);

// The same for a caller that already holds the segment's effective words and its view.
bool is_known_safe(const packs::RuleSet& rules, const Segment& segment, std::span<const std::string> argv,
                   const packs::Command& view);

}  // namespace tovrel::broker::shell_risk
