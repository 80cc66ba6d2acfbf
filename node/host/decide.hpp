// The decision of one remote run: the node's ids are mapped to the vault's, what the vault
// does not allow is refused, and the rest goes through the same decision road as a local
// run. An allowed run's values are checked again, revealed and released to the node's
// proxy; nothing runs on this machine. Every outcome is recorded in the vault.
//
// Thread-safety: called on the run's own thread; the vault slot is never held across the
// evaluation or a call to the node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/host/shared.hpp"
#include "vault/agent_records/activity.hpp"

namespace tovrel::node::host {

inline constexpr std::size_t kMaxDenyReasonBytes = 500;
inline constexpr std::size_t kMaxPurposeBytes = 300;
inline constexpr std::size_t kSummaryBytes = 64;
inline constexpr std::chrono::seconds kHoldOff{1};
inline constexpr std::string_view kReleaseNote = "The owner approved this run in Tovrel.";

struct Wait {};
struct Deny {
  std::string reason;
  std::vector<std::int64_t> items;
  std::optional<vault::agents::NewActivity> row;  // a refusal by the host
  // Set when the decision road refused: the vault agent and when its evaluation began.
  std::optional<std::pair<std::int64_t, std::uint64_t>> road;
};
struct Release {
  std::vector<backend::NodeSecret> values;
  std::string summary;
  std::vector<std::int64_t> items;
  std::int64_t agent = 0;
  std::uint64_t t0 = 0;
};
using Outcome = std::variant<Wait, Deny, Release>;

// Settles the run on the node (release or deny) or holds it off for a later pass.
void decide(const std::shared_ptr<Shared>& shared, const backend::PendingRun& run);

vault::agents::NewActivity refused_row(const backend::PendingRun& run, std::optional<std::int64_t> agent,
                                       std::string_view message);

}  // namespace tovrel::node::host
