/*
 * Collects the reasons that force an owner question for a run, and does the host matching behind
 * them. hard_rules reads the checked items, the run facts and the remembered answers without
 * changing them; outside cloud runs, an empty result lets route() go on to its later tests.
 * uncovered_host compares hosts with the items' patterns through host_matches, and foreign_db_host
 * applies it only under a flag. No state is shared, but the order of the hits matters, because
 * route() records the kind of the first.
 */
#include "broker/run/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/run/road.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "vault/learning_store/owner_answers.hpp"

namespace tovrel::broker::run {

namespace {

using vault::agents::Environment;
using vault::agents::Scope;

bool has_flag(const RunFacts& facts, std::string_view flag) {
  return std::find(facts.flags.begin(), facts.flags.end(), flag) != facts.flags.end();
}

}  // namespace

std::vector<std::string> run_hosts(std::span<const std::string> argv) {
  std::vector<std::string> out;
  for (auto& host : shell_risk::command_hosts(argv)) {
    // A host that normal_host cannot convert is kept as written, so it still meets the host tests.
    // Normalizing comes before the sort, so two spellings with one normal form collapse into one
    // entry.
    auto normal = vault::answers::normal_host(host);
    out.push_back(normal ? std::move(*normal) : std::move(host));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool host_matches(std::string_view host, std::string_view pattern) {
  if (host == pattern) return true;
  if (!pattern.starts_with("*.")) return false;
  const auto domain = pattern.substr(2);
  // For the pattern "*.b.c", "a.b.c" passes, "b.c" fails on length, and "xab.c" fails because the
  // character before "b.c" is "a", not a dot.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Every item has to cover every host, and an item without patterns covers none. With hosts h1 and
// h2, a first item covering both and a second covering only h2, the result is h1 with index 1.
std::optional<Uncovered> uncovered_host(std::span<const ItemFacts> items, std::span<const std::string> hosts) {
  for (const auto& host : hosts) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& declared = items[i].hosts;
      if (std::none_of(declared.begin(), declared.end(), [&](const std::string& p) { return host_matches(host, p); })) {
        return Uncovered{host, i};
      }
    }
  }
  return std::nullopt;
}

std::optional<ForeignDbHost> foreign_db_host(std::span<const ItemFacts> items, const RunFacts& facts) {
  if (!has_flag(facts, "db_host_from_command")) return std::nullopt;
  auto found = uncovered_host(items, facts.hosts);
  if (!found) return std::nullopt;
  return ForeignDbHost{found->host, items[found->item].title};
}

std::vector<RuleHit> hard_rules(const RuleInputs& in) {
  const auto& facts = *in.facts;
  const auto& checked = *in.checked;
  std::vector<RuleHit> hits;
  if (!facts.flags.empty()) {
    ReasonKind kind = ReasonKind::HookFlags;
    // All flags together make one hit; unverified wins over ambiguous when both are present.
    if (has_flag(facts, "hook_unverified")) kind = ReasonKind::HookUnverified;
    else if (has_flag(facts, "hook_ambiguous")) kind = ReasonKind::HookAmbiguous;
    hits.push_back({fmt::format("Rule flags: {}.", fmt::join(facts.flags, ", ")), kind});
  }
  if (!facts.has_task) hits.push_back({"The agent did not send the user request.", ReasonKind::MissingTask});
  if (auto db = foreign_db_host(checked.facts, facts)) {
    hits.push_back({fmt::format("The command connects to the database host {}, which is not a host of \"{}\".", db->host,
                                db->title),
                    ReasonKind::ForeignHost});
  }
  for (std::size_t i = 0; i < checked.facts.size(); ++i) {
    const auto& item = checked.facts[i];
    const auto& model = checked.model_declarations[i];
    const KnownItem known = i < in.known.size() ? in.known[i] : KnownItem{};
    const bool production = item.production || declared_production(model);
    // A covering answer lifts the code question, except for a production item.
    if (item.includes_code && (production || !known.covered)) {
      hits.push_back({fmt::format("\"{}\" includes a one-time code: only an explicit owner project answer covering codes "
                                  "can skip this question.",
                                  item.title),
                      ReasonKind::OneTimeCode});
    }
    if (production) {
      const auto& declaration = checked.authorizations[i].declaration;
      // False without a declaration; route() sends such an item to the owner by its own test. A
      // read-only production item adds a production hit only when the brain is remote.
      const bool writes = declaration && declaration->scope != Scope::ReadOnly;
      if (writes) {
        std::string text = fmt::format("\"{}\" is a production credential with write or admin scope: you approve each run "
                                       "in {}: {}.",
                                       item.title, in.project_label, long_name(facts.kind));
        if (known.unfit_reason) text += fmt::format(" The allowance does not cover this run: {}.", *known.unfit_reason);
        hits.push_back({std::move(text), ReasonKind::Production});
      } else if (facts.remote_brain) {
        hits.push_back({fmt::format("\"{}\" is a production credential and the bouncer brain runs on another host: you "
                                    "approve each run in {}: {}.",
                                    item.title, in.project_label, long_name(facts.kind)),
                        ReasonKind::Production});
      }
    }
    // The setting for this agent is tested first, so an item adds at most one always-ask hit.
    if (item.standing == vault::exceptions::Standing::AlwaysAsk) {
      hits.push_back({fmt::format("\"{}\" is set to always ask for this agent.", item.title), ReasonKind::AlwaysAsk});
    } else if (item.always_ask) {
      hits.push_back({fmt::format("\"{}\" is set to always ask.", item.title), ReasonKind::AlwaysAsk});
    }
  }
  return hits;
}

}  // namespace tovrel::broker::run
