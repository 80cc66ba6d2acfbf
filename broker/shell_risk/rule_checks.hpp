// How the checks consult the rule set: its flag rules, exemptions and rule lists. The one
// place where the command analysis calls the rule matcher.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_view.hpp"

namespace tovrel::broker::shell_risk {

// The condition holds for the view.
bool rule_matches(const packs::Matcher& when, const packs::Command& view);

// Some exemption of kind `check` holds for the view.
bool exemption_holds(const packs::RuleSet& rules, packs::Check check, const packs::Command& view);

// Some rule of the list matches the view.
bool any_rule_matches(std::span<const packs::Compiled<packs::SafeRule>> rules, const packs::Command& view);
// The same, testing only the rules that can hold for the view's program.
bool any_rule_matches(const packs::IndexedRules<packs::SafeRule>& rules, const packs::Command& view);

// The flags of the flag rules that hold for the view, in rule order; a rule marked to skip
// dry runs is passed over for a dry run.
void add_rule_flags(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags);

// The flags of the rules that are about package runners and hold for the view.
void add_package_runner_flags(const packs::RuleSet& rules, const packs::Command& view,
                              std::vector<std::string>& flags);

}  // namespace tovrel::broker::shell_risk
