// The one-time keys of an open team's runs that wait for the owner's host. The private
// half never reaches a file, a row or a log: the table lives in memory only, and a
// restart loses it (the hub then ends the runs that were waiting).
//
// Thread-safety: one mutex per table, held for one map operation; no other lock is taken
// while it is held, so callers may hold their team store's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/secret.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::server::runkeys {

// A run's X25519 key pair: the private half in a wiped buffer, and its public key.
struct RunKey {
  tovrel::SecretBytes private_key;
  std::array<std::uint8_t, 32> public_key{};
};

struct PendingKey {
  RunKey key;
  bool flag = false;  // the run request's bit, handed back unchanged
};

struct Offer {
  std::array<std::uint8_t, 32> public_key{};
  bool flag = false;
};

class RunKeys {
 public:
  RunKeys() = default;
  RunKeys(const RunKeys&) = delete;
  RunKeys& operator=(const RunKeys&) = delete;

  // Stores the record; an earlier record of the run is dropped.
  void insert(ids::RunId run, PendingKey key);
  // The public key and flag of the run's record, which stays.
  std::optional<Offer> offer(ids::RunId run) const;
  // The whole record, taken out of the table.
  std::optional<PendingKey> take(ids::RunId run);
  void remove(ids::RunId run);
  // Drops every record; the table keeps its capacity.
  void clear();
  // Drops every record whose run is not in `waiting`.
  void retain(const std::unordered_set<ids::RunId>& waiting);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ids::RunId, PendingKey> keys_;
};

}  // namespace tovrel_relay::server::runkeys
