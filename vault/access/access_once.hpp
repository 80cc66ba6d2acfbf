// Scoped one-time access: an agent's request to use one credential once, for one command
// in one folder, towards named hosts. The vault keeps the request rows, decides whether a
// request is still live, and holds the in-memory permits (emptied at every lock) that let
// exactly one run use an allowed request. The policy digest condenses everything an
// owner's answer depends on; any change to it ends the request's liveness.
//
// The Vault operations are declared in vault/vault.hpp and run under the vault slot's
// mutex; the runtime needs no lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::access_once {

inline constexpr std::uint64_t kRequestLifetimeSeconds = 300;
// Listings, the duplicate check, the sweep and the envelope check see this many.
inline constexpr std::int64_t kListedRequests = 100;
// The wall clock and the monotonic clock may drift this far apart before requests die.
inline constexpr std::uint64_t kMaxClockSkewSeconds = 3;
// Creation limits, per hour unless stated.
inline constexpr std::int64_t kPerAgentPerHour = 5;
inline constexpr std::int64_t kAllAgentsPerHour = 20;
inline constexpr std::int64_t kOpenAtOnce = 10;
inline constexpr std::uint64_t kAgentSpacingSeconds = 30;

// Wall-clock seconds since the Unix epoch; 0 when the clock reads earlier. The clock of
// every vault write that stamps a time.
std::uint64_t now();
// The system's monotonic clock.
std::chrono::steady_clock::time_point monotonic();

// One stored scoped request, as the scoped query reads it.
struct AccessRecord {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 32> epoch{};
  access_request::Card card;
  std::string digest;
  std::string state;  // "granted" is reported as "granted_on_mac"
  bool cancelled = false;
  std::optional<access_request::Receipt> receipt;
  std::optional<std::vector<std::uint8_t>> envelope;
};

struct AccessStatus {
  std::uint64_t request_id = 0;
  std::string state;
  std::uint64_t expires_at = 0;
  std::string permit;  // "available", "consumed" or "unavailable"

  // {"request_id":..,"state":..,"expires_at":..,"permit":..}
  nlohmann::ordered_json to_json() const;
};

// The receipt of a request that ended without an answer.
access_request::Receipt terminal_receipt(const AccessRecord& record, access_request::Outcome outcome);

// The project of a folder (its identifying path), as the broker computes it from the file
// system. The vault cannot reach the broker, so the broker installs it at start; without
// one no project is found and no "allow_once" request is live.
using ProjectLookup =
    std::function<std::optional<std::string>(const std::filesystem::path& folder, const std::optional<std::string>& home)>;
void set_project_lookup(ProjectLookup lookup);

// ---- policy generations ----

struct Generations {
  std::uint64_t global = 0;
  std::uint64_t agent = 0;
  std::uint64_t item = 0;
  friend bool operator==(const Generations&, const Generations&) = default;
};

// The change counters of the open connection; installs the temporary table and triggers
// the first time.
Result<Generations> policy_generations(sql::Connection& conn, std::uint64_t agent_id, std::uint64_t item_id);

}  // namespace tovrel::vault::access_once
