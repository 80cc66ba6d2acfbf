#include "broker/shell_risk/rule_checks.hpp"

#include <algorithm>


namespace tovrel::broker::shell_risk {

bool rule_matches(const packs::Matcher& when, const packs::Command& view) { return when.matches(view); }

bool exemption_holds(const packs::RuleSet& rules, packs::Check check, const packs::Command& view) {
  return rules.exemptions.any_candidate(view.program, [&](const packs::Candidate<packs::Exemption>& exemption) {
    return exemption.rule().check == check && exemption.matches(view);
  });
}

bool any_rule_matches(std::span<const packs::Compiled<packs::SafeRule>> rules, const packs::Command& view) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& rule) {
    return rule.rule.when.may_match_program(view.program) && rule.rule.when.matches(view);
  });
}

bool any_rule_matches(const packs::IndexedRules<packs::SafeRule>& rules, const packs::Command& view) {
  return rules.any_candidate(view.program,
                             [&](const packs::Candidate<packs::SafeRule>& rule) { return rule.matches(view); });
}

void add_rule_flags(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags) {
  rules.add_flags(view, flags);
}

void add_package_runner_flags(const packs::RuleSet& rules, const packs::Command& view,
                              std::vector<std::string>& flags) {
  rules.add_package_runner_flags(view, flags);
}

}  // namespace tovrel::broker::shell_risk
