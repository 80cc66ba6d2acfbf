// Each team's resource limits: eighteen unsigned counts with defaults by team kind, their
// bounds, the JSON text kept in the directory's `limits` column, and operator updates.
// Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::directory {

// The kinds of a directory team: the API's own, stored as its words.
using TeamKind = tovrel_relay::api::TeamKind;
std::string_view kind_name(TeamKind kind);
std::optional<TeamKind> kind_from_name(std::string_view name);

inline constexpr std::size_t kLimitCount = 18;
// The field names, in field order.
extern const std::array<std::string_view, kLimitCount> kLimitNames;

struct TeamLimits {
  std::uint64_t members = 50;
  std::uint64_t items = 500;
  std::uint64_t agents = 100;
  std::uint64_t runs_per_hour = 1000;
  std::uint64_t pending_runs = 50;
  std::uint64_t agent_requests = 56;
  std::uint64_t sync_bytes = 67108864;
  std::uint64_t sync_pushes_per_hour = 600;
  std::uint64_t sync_transfers = 2;
  std::uint64_t open_questions = 20;
  std::uint64_t questions_per_hour = 300;
  std::uint64_t question_bytes = 8388608;
  std::uint64_t member_open_questions = 15;
  std::uint64_t member_questions_per_hour = 225;
  std::uint64_t device_open_questions = 10;
  std::uint64_t device_questions_per_hour = 150;
  std::uint64_t feed_bytes = 4194304;
  std::uint64_t feed_actions_per_hour = 60;

  friend bool operator==(const TeamLimits&, const TeamLimits&) = default;

  static TeamLimits defaults(TeamKind kind);
  // The field at `index` in field order.
  std::uint64_t& at(std::size_t index);
  std::uint64_t at(std::size_t index) const;

  // Reads a `limits` column (none for NULL) for a team of `kind`; fails without a detail.
  static std::optional<TeamLimits> from_stored(const std::optional<std::string>& text, TeamKind kind);
  // The text to store: compact, keys sorted, defaults of the question and feed keys left out.
  static error::RelayResult<std::string> stored_json(const TeamLimits& limits, TeamKind kind);
  static error::RelayStatus validate(const TeamLimits& limits);
  static bool is_connect_preset(const TeamLimits& limits, std::uint64_t preset_sync_bytes);

  // All eighteen fields, keys in alphabetical order.
  tovrel::json::Json to_json() const;
  // An object (missing keys take the operator defaults) or an array in field order.
  static tovrel::Result<TeamLimits> from_json(const tovrel::json::Json& value);
};

struct TeamLimitsUpdate {
  std::array<std::optional<std::uint64_t>, kLimitCount> fields;

  // Present fields only, in field order; {} with none.
  tovrel::json::OrderedJson to_json() const;
  // An object; a missing key or null is absent.
  static tovrel::Result<TeamLimitsUpdate> from_json(const tovrel::json::Json& value);
};

// The limits with every present field of `update` in place, validated; `limits` is unchanged.
error::RelayResult<TeamLimits> apply(const TeamLimits& limits, const TeamLimitsUpdate& update);

}  // namespace tovrel_relay::server::directory
