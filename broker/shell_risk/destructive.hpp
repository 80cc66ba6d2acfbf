// General checks for commands that destroy data, cannot be undone, raise privileges or act
// on production, from word lists alone, so that tools without a rule pack are covered too.
#pragma once

#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace tovrel::broker::shell_risk {

// The dry-run test, defined with the rule set that its flag rules also skip by.
using packs::is_dry_run;

// Appends "data_loss", "privilege" and "irreversible" as they apply.
void check_destructive(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags);
// The same with the view's command path (CommandPath::of) already computed.
void check_destructive(const packs::RuleSet& rules, const packs::Command& view, const CommandPath& path,
                       std::vector<std::string>& flags);

// Appends "production" for commands aimed at production and mass messages, then checks
// for real recipients. A dry run adds nothing.
void check_release(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags);

}  // namespace tovrel::broker::shell_risk
