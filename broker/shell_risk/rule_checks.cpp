#include "broker/shell_risk/rule_checks.hpp"

#include <algorithm>

#include "broker/shell_risk/destructive.hpp"

namespace tovrel::broker::shell_risk {

// Interim: reads the `program` and `package_runner` conditions only, until the full rule
// matcher is linked in; a matcher with any other condition does not hold.
bool rule_matches(const packs::Matcher& when, const packs::Command& view) {
  packs::Matcher rest = when;
  rest.program.reset();
  rest.package_runner.reset();
  if (!rest.is_empty()) return false;
  if (when.program && std::find(when.program->begin(), when.program->end(), view.program) == when.program->end()) {
    return false;
  }
  return when.program.has_value() || when.package_runner.has_value();
}

bool exemption_holds(const packs::RuleSet& rules, packs::Check check, const packs::Command& view) {
  return std::any_of(rules.exemptions.begin(), rules.exemptions.end(), [&](const auto& exemption) {
    return exemption.rule.check == check && rule_matches(exemption.rule.when, view);
  });
}

bool any_rule_matches(std::span<const packs::Compiled<packs::SafeRule>> rules, const packs::Command& view) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& rule) { return rule_matches(rule.rule.when, view); });
}

void add_rule_flags(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags) {
  for (const auto& compiled : rules.rules) {
    const packs::FlagRule& rule = compiled.rule;
    if (rule.dry_run && is_dry_run(rules, view, *rule.dry_run == packs::DryRun::skip_with_n)) continue;
    if (rule_matches(rule.when, view)) flags.push_back(rule.flag);
  }
}

void add_package_runner_flags(const packs::RuleSet& rules, const packs::Command& view,
                              std::vector<std::string>& flags) {
  for (const auto& compiled : rules.rules) {
    const packs::FlagRule& rule = compiled.rule;
    if (rule.when.package_runner == true && rule_matches(rule.when, view)) flags.push_back(rule.flag);
  }
}

}  // namespace tovrel::broker::shell_risk
