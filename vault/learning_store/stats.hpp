// Bouncer statistics over a window of decided agent runs: totals, owner waits, the last
// seven local calendar days and the same per agent. Read-only; Vault operations are
// declared in vault/vault.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::vault::stats {

struct Run {
  std::uint64_t at = 0;
  std::uint64_t agent_id = 0;
  std::string agent_name;
  bool asked = false;
  bool allowed = false;
  bool by_owner = false;
  std::optional<std::uint64_t> wait_ms;
  std::vector<std::string> projects;
};

struct DayCount {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  friend bool operator==(const DayCount&, const DayCount&) = default;
};

struct AgentDay {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  std::uint64_t denied = 0;
  friend bool operator==(const AgentDay&, const AgentDay&) = default;
};

struct AgentStats {
  std::optional<std::uint64_t> last_at;
  std::string name;
  std::array<AgentDay, 7> days{};
  std::uint64_t agent_id = 0;
  std::uint64_t runs = 0, asked = 0, allowed_unasked = 0, denied = 0;
};

struct LocalStats {
  std::optional<std::uint64_t> median_wait_secs;
  std::optional<std::uint64_t> median_wait_ms;
  std::array<DayCount, 7> days{};  // index 0 is the local day of the window's last second
  std::vector<AgentStats> agents;
  std::uint64_t from = 0, to = 0;
  std::uint64_t runs = 0, allowed_unasked = 0, asked = 0, denied = 0;
  std::uint64_t waits = 0;
};

// The local time zone's offset from UTC at an instant, in seconds; 0 when unknown.
std::int64_t local_offset(std::int64_t instant);

using OffsetFn = std::function<std::int64_t(std::int64_t)>;

}  // namespace tovrel::vault::stats
