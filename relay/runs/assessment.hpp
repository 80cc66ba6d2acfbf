// The relay's judgement of one run request before anybody sees it: the desktop broker's
// command analysis and the bouncer's rule check (never a model) give the run's risk flags,
// the note that sends it to a person, and whether the command is known safe. The owner's
// host judges with the same function, so a run gets the same verdict on both sides.
//
// Pure functions; thread-safe. The rule set is shared read-only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::decision {

// One item of the run, as its row declares it.
struct ItemFacts {
  std::string_view env_name;
  std::span<const std::string> hosts;
  std::string_view project;
  std::string_view environment;
  std::string_view risk;
  std::string_view scope;
  std::string_view reversibility;
};

struct Assessment {
  std::vector<std::string> flags;  // sorted, each once
  std::optional<std::string> note;  // present: a person decides, and this says why
  bool known_safe = false;
};

error::RelayResult<Assessment> assess(const tovrel::broker::packs::RuleSet& rules, std::span<const std::string> argv,
                                      std::string_view purpose, const std::optional<std::string>& user_request,
                                      std::span<const ItemFacts> items, std::string_view public_host);

// The built-in rule packs, loaded once for the whole relay; a failed load is carried in the
// set and shows as its flag.
const tovrel::broker::packs::RuleSet& relay_rules();

}  // namespace tovrel_relay::decision
