// Small hand-made rule sets and segments for the command analysis tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/segment.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk::testing {

using Strings = std::vector<std::string>;

// Only `program` is set; the matcher's other fields keep their defaults unless the caller changes
// them, as `flag` does with `package_runner`.
inline packs::Matcher programs(std::initializer_list<std::string> names) {
  packs::Matcher m;
  m.program = packs::Texts(names);
  return m;
}

// A rule set built step by step: roles, covered programs, rules by program name.
class TestRules {
 public:
  TestRules& role(packs::Role role, std::initializer_list<std::string> names) {
    for (const auto& name : names) set_.roles[role].insert(name);
    return *this;
  }
  TestRules& covers(std::initializer_list<std::string> names) {
    for (const auto& name : names) set_.programs.insert(name);
    return *this;
  }
  // One call appends one rule whose matcher holds all the names, so safe({"ls", "cat"}) adds a
  // single entry and two calls add two, in call order. `writes`, `project_command` and `exempt`
  // build their entries the same way.
  TestRules& safe(std::initializer_list<std::string> names) {
    set_.safe.push_back({packs::SafeRule{"safe", {}, programs(names)}, "test"});
    return *this;
  }
  TestRules& writes(std::initializer_list<std::string> names) {
    set_.writes.push_back({packs::SafeRule{"writes", {}, programs(names)}, "test"});
    return *this;
  }
  TestRules& project_command(std::initializer_list<std::string> names) {
    set_.project_commands.push_back({packs::SafeRule{"project", {}, programs(names)}, "test"});
    return *this;
  }
  TestRules& exempt(packs::Check check, std::initializer_list<std::string> names) {
    set_.exemptions.push_back({packs::Exemption{"exempt", check, {}, programs(names)}, "test"});
    return *this;
  }
  TestRules& flag(std::string flag, std::initializer_list<std::string> names,
                  std::optional<packs::DryRun> dry_run = std::nullopt, bool package_runner = false) {
    // The matcher is finished before it moves into the rule. `package_runner` is written only when
    // true, so the default argument leaves the matcher's own initial value.
    packs::Matcher when = programs(names);
    if (package_runner) when.package_runner = true;
    set_.rules.push_back({packs::FlagRule{"flag", std::move(flag), dry_run, {}, std::move(when)}, "test"});
    return *this;
  }
  TestRules& known(std::initializer_list<std::string> hosts) {
    set_.known_hosts.insert(set_.known_hosts.end(), hosts);
    return *this;
  }
  TestRules& failed(std::string text) {
    set_.failure = std::move(text);
    return *this;
  }
  const packs::RuleSet& get() const { return set_; }
  // Lets a chain of calls be passed where a RuleSet is expected. The reference points into this
  // builder, so one taken from a temporary must not outlive the full expression.
  operator const packs::RuleSet&() const { return set_; }

 private:
  packs::RuleSet set_;
};

// A segment with its command view; the view borrows from the members, so keep it alive.
struct Viewed {
  Segment segment;
  Strings effective;
  Strings secret_names;
  Strings known_hosts;
  packs::Command view;

  explicit Viewed(Strings words, Strings names = {}, Strings hosts = {})
      : segment(segment_of(std::move(words))), secret_names(std::move(names)), known_hosts(std::move(hosts)) {
    // `effective` is computed from the stored segment and must be set before the view, which is
    // built over it.
    effective = effective_argv(segment);
    view = command(known_hosts, segment, effective, secret_names);
  }
  // A copy's view would still point into the source's members; deleting the copy operations also
  // leaves no implicit move.
  Viewed(const Viewed&) = delete;
  Viewed& operator=(const Viewed&) = delete;
};

}  // namespace tovrel::broker::shell_risk::testing
