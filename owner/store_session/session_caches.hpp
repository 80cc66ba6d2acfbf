// What the owner session keeps in memory only: the values and one-time-code seeds the
// owner asked to see, each alive 30 seconds, and the answers of the latest item searches
// keyed by the vault state they hold for. Every value and cached query leaves in wiped
// memory.
//
// Thread-safety: `RevealTable` belongs to the session's owner thread and has no lock;
// `SearchCache` has a lock of its own, which is never taken while the vault slot is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/boot_clock.hpp"
#include "common/secret.hpp"
#include "owner/model/item_draft.hpp"
#include "vault/vault.hpp"

namespace tovrel::owner::owner_store {

using Instant = BootClock::time_point;

// A shown value is live while fewer than this many whole seconds have passed.
inline constexpr auto kRevealLifetime = std::chrono::seconds(30);
// Earlier searches kept per vault state.
inline constexpr std::size_t kSearchCacheEntries = 4;

struct RevealedValue {
  SecretText value;
  Instant at{};
};

// (item id, stored field name), ordered by id, then by the name's bytes.
using RevealKey = std::pair<std::uint64_t, std::string>;

class RevealTable {
 public:
  // Replaces any entry of the same key; the old value is wiped.
  void put(std::uint64_t item, std::string field, SecretText value, Instant at);
  // The value while live at `now`; a dead entry stays until `expire_at`.
  const SecretText* live(std::uint64_t item, std::string_view field, Instant now) const;
  void expire_at(Instant now);
  // The shortest time left over all entries (zero for a dead one), or none when empty.
  std::optional<std::chrono::nanoseconds> next_expiry(Instant now) const;
  void forget_item(std::uint64_t item);
  void remove(std::uint64_t item, std::string_view field);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<RevealKey, RevealedValue, std::less<>> entries_;
};

// The age of an entry at `now`; an instant before `at` counts as age zero.
std::chrono::nanoseconds reveal_age(Instant at, Instant now);
bool reveal_live(Instant at, Instant now);

// The vault state for which cached searches hold: its epoch and its connection's change count.
struct SearchKey {
  vault::Epoch epoch{};
  std::uint64_t changes = 0;
  friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

class SearchCache {
 public:
  SearchCache() = default;
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // The cached answer of `query` under `key`; a different key empties the cache first.
  std::optional<std::vector<OwnerSummary>> find(const SearchKey& key, std::string_view query);
  // Stores an answer under `key`, dropping the oldest beyond the bound.
  void store(const SearchKey& key, std::string_view query, std::vector<OwnerSummary> rows);
  // Wipes every query, drops the answers and the key.
  void reset();
  bool empty() const;

 private:
  void reset_locked();

  mutable std::mutex mutex_;
  std::optional<SearchKey> key_;
  std::vector<std::pair<SecretText, std::vector<OwnerSummary>>> entries_;
};

}  // namespace tovrel::owner::owner_store
