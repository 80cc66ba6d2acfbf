// The one entry through which the system judges a shell command that an agent asks to run:
// it parses the command, runs every check over every segment and pipeline, and sums the
// results up in a report. Never fails; reads the rule set only, so any number of commands
// may be analysed at the same time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::shell_risk {

// The analysis report. known_safe implies read_only; either implies no flags; known_safe
// and may_change are never both set.
struct Analysis {
  std::vector<std::string> flags;  // sorted by byte value, each once
  bool known_safe = false;         // every segment is known safe; no flag; no personal data
  bool read_only = false;          // no flag, no personal data, and only known-safe or plain reads
  bool may_change = false;         // some segment matches a write rule or sends a non-read request

  friend bool operator==(const Analysis&, const Analysis&) = default;
};

// Analyses `argv` (the command as the agent gave it) with the run's stated purpose, the
// names of its secret variables and the hosts of their providers.
Analysis analyze_with_providers(const packs::RuleSet& rules, std::span<const std::string> argv,
                                std::string_view purpose, std::span<const std::string> secret_names,
                                std::span<const ProviderHosts> providers);

}  // namespace tovrel::broker::shell_risk
