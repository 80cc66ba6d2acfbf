// Whether a command reads records about people together with their contact or identity
// fields: SQL select lists, document-store calls, web addresses, text filters after a
// people listing, and output options of such a listing. Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::shell_risk {

// True when some segment of some pipeline reads personal data.
bool reads_personal_data(const packs::RuleSet& rules, const Pipelines& pipelines);

// The same with the effective words of every segment (effective_argv), pipeline by pipeline.
bool reads_personal_data(const packs::RuleSet& rules, const Pipelines& pipelines,
                         const std::vector<std::vector<std::vector<std::string>>>& argvs);

}  // namespace tovrel::broker::shell_risk
