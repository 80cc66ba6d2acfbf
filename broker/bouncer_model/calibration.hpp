// Moving the bouncer's task-match level safely: past decisions of the decision log are
// replayed at a candidate level, a level at which a request the owner denied would have
// run on its own is refused, and the lowest level the log supports is proposed.
//
// `replay`, `evaluate` and `propose` are pure; `apply` and `reset` write the vault the
// caller holds under the slot's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::calibration {

inline constexpr double kHeldOutShare = 0.3;
inline constexpr std::uint32_t kOwnerStepsNeeded = 30;
inline constexpr int kStepPercent = 5;
inline constexpr int kLowestPercent = 50;
inline constexpr int kHighestPercent = 80;

struct ReplayCounts {
  std::uint64_t decisions = 0;
  std::uint64_t asked = 0;
  std::uint64_t approvals_allowed = 0;
  std::uint64_t denied_allowed = 0;
  json::OrderedJson to_json() const;
  friend bool operator==(const ReplayCounts&, const ReplayCounts&) = default;
};

struct CalibrationReport {
  double current = 0;
  double proposed = 0;
  std::uint64_t decisions = 0;
  std::uint64_t owner_decisions = 0;
  std::uint64_t owner_denials = 0;
  std::uint64_t fit_decisions = 0;
  std::uint64_t fit_owner_decisions = 0;
  std::uint64_t held_out_decisions = 0;
  ReplayCounts held_out_before;
  ReplayCounts held_out_after;
  ReplayCounts all_after;
  bool valid = false;
  std::string reason;
  json::OrderedJson to_json() const;
};

using Records = std::span<const vault::learning::DecisionRecord>;

// The level held to 0.50 .. 0.80 (0.75 for NaN), to the nearest whole percent.
double level_of(double level);
ReplayCounts replay(Records records, double level);
bool owner_model_step(const vault::learning::DecisionRecord& record);
CalibrationReport evaluate(Records records, double current, double proposed);
CalibrationReport propose(Records records, double current);

// Stores the requested level when the replay supports it; the stored report or why not.
Expected<CalibrationReport, std::string> apply(vault::Vault& vault, std::uint64_t now, double requested);
// Stores the default level (0.75) again.
Expected<void, std::string> reset(vault::Vault& vault, std::uint64_t now);

}  // namespace tovrel::broker::calibration
