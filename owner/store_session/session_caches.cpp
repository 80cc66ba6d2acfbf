/*
 * Holds the session's two in-memory stores: shown values that expire by age, and recent search
 * answers that hold for one vault state. Expiry in the reveal table is judged on each read, while
 * removal waits for `expire_at`. The search cache takes its lock in every public method and
 * empties itself when the key changes.
 */
#include "owner/store_session/session_caches.hpp"

#include <algorithm>

namespace tovrel::owner::owner_store {

std::chrono::nanoseconds reveal_age(Instant at, Instant now) {
  if (now < at) return std::chrono::nanoseconds(0);
  return now - at;
}

bool reveal_live(Instant at, Instant now) {
  // Whole seconds count: 29.9 s floors to 29 and is live, 30.0 s is not.
  return std::chrono::floor<std::chrono::seconds>(reveal_age(at, now)) < kRevealLifetime;
}

void RevealTable::put(std::uint64_t item, std::string field, SecretText value, Instant at) {
  entries_.insert_or_assign(RevealKey{item, std::move(field)}, RevealedValue{std::move(value), at});
}

const SecretText* RevealTable::live(std::uint64_t item, std::string_view field, Instant now) const {
  auto it = entries_.find(RevealKey{item, std::string(field)});
  if (it == entries_.end() || !reveal_live(it->second.at, now)) return nullptr;
  return &it->second.value;
}

void RevealTable::expire_at(Instant now) {
  std::erase_if(entries_, [now](const auto& entry) { return !reveal_live(entry.second.at, now); });
}

std::optional<std::chrono::nanoseconds> RevealTable::next_expiry(Instant now) const {
  std::optional<std::chrono::nanoseconds> best;
  for (const auto& [key, value] : entries_) {
    const auto age = reveal_age(value.at, now);
    // At age 20 s this leaves 10 s; from 30 s on it is zero, never negative.
    const auto left = age >= kRevealLifetime ? std::chrono::nanoseconds(0)
                                             : std::chrono::nanoseconds(kRevealLifetime) - age;
    if (!best || left < *best) best = left;
  }
  return best;
}

void RevealTable::forget_item(std::uint64_t item) {
  std::erase_if(entries_, [item](const auto& entry) { return entry.first.first == item; });
}

void RevealTable::remove(std::uint64_t item, std::string_view field) {
  entries_.erase(RevealKey{item, std::string(field)});
}

std::optional<std::vector<OwnerSummary>> SearchCache::find(const SearchKey& key, std::string_view query) {
  std::lock_guard lock(mutex_);
  // An empty `key_` differs from every key as well, so a fresh cache also ends here.
  if (key_ != key) {
    reset_locked();
    return std::nullopt;
  }
  for (const auto& [text, rows] : entries_) {
    if (text.view() == query) return rows;
  }
  return std::nullopt;
}

void SearchCache::store(const SearchKey& key, std::string_view query, std::vector<OwnerSummary> rows) {
  std::lock_guard lock(mutex_);
  if (key_ != key) reset_locked();
  key_ = key;
  // Removing an equal query first keeps entries unique and puts the new one at the end. The front
  // is thus the oldest, and a fifth query drops it.
  std::erase_if(entries_, [query](const auto& entry) { return entry.first.view() == query; });
  entries_.emplace_back(SecretText(query), std::move(rows));
  while (entries_.size() > kSearchCacheEntries) entries_.erase(entries_.begin());
}

void SearchCache::reset() {
  std::lock_guard lock(mutex_);
  reset_locked();
}

bool SearchCache::empty() const {
  std::lock_guard lock(mutex_);
  return !key_ && entries_.empty();
}

// The caller must hold `mutex_`; locking it again here would deadlock.
void SearchCache::reset_locked() {
  entries_.clear();  // each SecretText wipes its query
  key_.reset();
}

}  // namespace tovrel::owner::owner_store
