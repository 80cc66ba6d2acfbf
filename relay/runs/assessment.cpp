/*
 * Judges one run request from its command, purpose, user request and item declarations. The
 * command analysis runs first, a check of the user request adds its flag, and the cleaned flags go
 * with the declarations into the rule step, which may answer with a note. A declaration that
 * cannot be read refuses the whole request instead of being skipped. The functions keep no state
 * except the rule set, which is built on first use.
 */
#include "relay/runs/assessment.hpp"

#include <algorithm>
#include <cctype>

#include "broker/bouncer_model/model_step.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "broker/shell_risk/injection.hpp"

namespace tovrel_relay::decision {
namespace {

namespace agents = tovrel::vault::agents;
namespace shell_risk = tovrel::broker::shell_risk;

error::RelayError unreadable_declaration() {
  return {"relay_error", "An item has a declaration that cannot be read."};
}

// All four words must parse or there is no declaration, so a misspelt risk or scope is never
// replaced by a default. The project is free text and is copied as it is.
std::optional<agents::Declaration> declaration_of(const ItemFacts& item) {
  const auto environment = agents::parse<agents::Environment>(item.environment);
  const auto risk = agents::parse<agents::RiskLevel>(item.risk);
  const auto scope = agents::parse<agents::Scope>(item.scope);
  const auto reversibility = agents::parse<agents::Reversibility>(item.reversibility);
  if (!environment || !risk || !scope || !reversibility) return std::nullopt;
  agents::Declaration out;
  out.project = std::string(item.project);
  out.environment = *environment;
  out.risk = *risk;
  out.scope = *scope;
  out.reversibility = *reversibility;
  return out;
}

// Empty text counts as blank too. The unsigned char parameter matters: isspace is undefined for
// negative values, which bytes above 127 can be as plain char.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

error::RelayResult<Assessment> assess(const tovrel::broker::packs::RuleSet& rules, std::span<const std::string> argv,
                                      std::string_view purpose, const std::optional<std::string>& user_request,
                                      std::span<const ItemFacts> items, std::string_view own_host) {
  std::vector<std::string> names;
  std::vector<shell_risk::ProviderHosts> providers;
  for (const auto& item : items) {
    names.emplace_back(item.env_name);
    shell_risk::ProviderHosts provider{std::string(item.env_name), {}};
    for (const auto& text : item.hosts) {
      // A host text that does not parse is left out, which narrows the item's hosts rather than
      // widening them.
      if (auto rule = tovrel::broker::proxy::HostRule::parse(text)) provider.hosts.push_back(rule->host);
    }
    // The relay's own host joins every item's hosts, so a command that sends the item there is
    // judged like one for the provider.
    provider.hosts.emplace_back(own_host);
    providers.push_back(std::move(provider));
  }
  auto analysis = shell_risk::analyze_with_providers(rules, argv, purpose, names, providers);
  if (user_request) {
    if (auto flag = shell_risk::injection_flag(*user_request)) {
      analysis.flags.push_back(*flag);
      // A command judged safe on its own loses that verdict when the request text carries an
      // injection phrase.
      analysis.known_safe = false;
    }
  }
  // Sorting has to come first, as unique only removes equal neighbours. Both happen before the
  // analysis is copied into the input, so the note is built from the same list that is returned.
  std::sort(analysis.flags.begin(), analysis.flags.end());
  analysis.flags.erase(std::unique(analysis.flags.begin(), analysis.flags.end()), analysis.flags.end());

  tovrel::broker::bouncer::ModelStepInput input;
  for (const auto& item : items) {
    auto declaration = declaration_of(item);
    if (!declaration) return tovrel::fail(unreadable_declaration());
    input.declarations.emplace_back(std::move(*declaration));
  }
  // A request of only spaces or tabs counts as not sent.
  input.user_request_sent = user_request && !blank(*user_request);
  input.analysis = analysis;
  Assessment out;
  if (auto asked = tovrel::broker::bouncer::before_model(input)) out.note = asked->text;
  // The flags may be moved out here because the input holds its own copy.
  out.flags = std::move(analysis.flags);
  out.known_safe = analysis.known_safe;
  return out;
}

const tovrel::broker::packs::RuleSet& relay_rules() {
  // A function-local static is initialized once even when several threads arrive together. If the
  // built-in packs fail to load, that fail-closed set stays for the life of the process.
  static const tovrel::broker::packs::RuleSet rules = [] {
    auto loaded = tovrel::broker::packs::RuleSet::builtin();
    if (loaded) return std::move(*loaded);
    return tovrel::broker::packs::RuleSet::fail_closed({}, loaded.error());
  }();
  return rules;
}

}  // namespace tovrel_relay::decision
