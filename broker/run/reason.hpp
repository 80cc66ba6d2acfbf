// Why a run went the way it did: the reason kinds with their headlines, the route kinds,
// and the four kinds of action with their short and long names. Constant tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "broker/action_kind/kind.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "vault/records_usage/stored_action_kind.hpp"

namespace tovrel::broker::run {

// One set of kinds for the run's reasons and the route diagnostics.
using ReasonKind = route_diagnostics::ReasonKind;
using RouteKind = route_diagnostics::RouteKind;

// The variant name, as the decision log's "reason" field writes it.
std::string_view reason_name(ReasonKind kind);
// The headline the owner sees first.
std::string_view headline(ReasonKind kind);
std::string_view route_name(RouteKind kind);

// The short names are vault::action_kind_text.

// The analysis's kind as the vault stores it; both number the kinds alike.
constexpr vault::ActionKind stored_kind(action_kind::ActionKind kind) {
  return static_cast<vault::ActionKind>(static_cast<int>(kind));
}
// "reading", "changes", "deploys", "deleting or irreversible actions".
std::string_view long_name(vault::ActionKind kind);

}  // namespace tovrel::broker::run
