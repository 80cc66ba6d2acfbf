// The record of an open team's limit refusals: each refusal is answered, but the team's
// audit gets at most one "limit_reached" row per limit name and interval, so a client that
// keeps hitting a limit cannot fill the audit.
// Thread-safety: one mutex; callers hold the team store's connection mutex first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "relay/audit/audit.hpp"

namespace tovrel_relay::server::hub {

// The interval the hub's callers pass.
inline constexpr std::uint64_t kLimitAuditSeconds = 10;

class LimitRefusals {
 public:
  // Writes the audit row unless the same limit was recorded less than `interval` seconds
  // ago, and gives the refusal "The team's <name> limit is reached." (team_limit), or the
  // error of the audit row that could not be written.
  tovrel::Error limit_error_every(tovrel::sql::Connection& conn, const audit::Audit& audit, std::uint64_t now,
                                  std::string_view limit, std::uint64_t interval);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> last_recorded_;
};

}  // namespace tovrel_relay::server::hub
