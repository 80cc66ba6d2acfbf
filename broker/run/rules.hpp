// The rules that always put a run to the owner, whatever remembered answers, patterns or
// the model say, and the host tests they share with the rest of the run road: the hosts a
// command talks to, whether an item's host pattern covers a host, and the first run host
// an item does not cover. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/run/check.hpp"
#include "broker/run/reason.hpp"

namespace tovrel::broker::run {

struct RuleHit {
  std::string text;
  ReasonKind kind = ReasonKind::Other;
  friend bool operator==(const RuleHit&, const RuleHit&) = default;
};

// The remembered owner answer of one item: whether it covers the run, and why an answer
// that exists does not fit.
struct KnownItem {
  bool covered = false;
  std::optional<std::string> unfit_reason;
};

struct RunFacts {
  std::vector<std::string> hosts;       // run_hosts of the command
  std::vector<std::string> flags;       // analysis and prompt flags, in the analysis's order
  vault::ActionKind kind = vault::ActionKind::Read;
  bool has_task = false;                // the agent sent the user's request
  bool remote_brain = false;            // the bouncer brain runs on another host
};

struct RuleInputs {
  const Checked* checked = nullptr;
  const RunFacts* facts = nullptr;
  std::span<const KnownItem> known;  // one per item
  std::string project_label;        // "\"label\"", "this folder" or "the cloud"
};

std::vector<RuleHit> hard_rules(const RuleInputs& in);

// The command's destination hosts in normal form, sorted, without duplicates.
std::vector<std::string> run_hosts(std::span<const std::string> argv);

// Equal, or the pattern is "*." and a domain the host lies below.
bool host_matches(std::string_view host, std::string_view pattern);

struct Uncovered {
  std::string host;
  std::size_t item = 0;  // index into the items
};
std::optional<Uncovered> uncovered_host(std::span<const ItemFacts> items, std::span<const std::string> hosts);

struct ForeignDbHost {
  std::string host;
  std::string title;
};
// Only when the flags hold "db_host_from_command".
std::optional<ForeignDbHost> foreign_db_host(std::span<const ItemFacts> items, const RunFacts& facts);

}  // namespace tovrel::broker::run
