/*
 * Keeps pending run keys in a hash map, with each method holding the table's mutex for its whole
 * body. A record enters through insert, can be looked at with offer, and leaves by take, remove,
 * clear or retain.
 */
#include "relay/runkeys/run_keys.hpp"

#include <utility>

namespace tovrel_relay::server::runkeys {

void RunKeys::insert(ids::RunId run, PendingKey key) {
  std::lock_guard lock(mutex_);
  keys_.insert_or_assign(run, std::move(key));
}

std::optional<Offer> RunKeys::offer(ids::RunId run) const {
  std::lock_guard lock(mutex_);
  const auto found = keys_.find(run);
  if (found == keys_.end()) return std::nullopt;
  return Offer{found->second.key.public_key, found->second.flag};
}

std::optional<PendingKey> RunKeys::take(ids::RunId run) {
  std::lock_guard lock(mutex_);
  // Extracting the node finds and unlinks the record in one step, so only one of two concurrent
  // takes gets the key.
  auto node = keys_.extract(run);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void RunKeys::remove(ids::RunId run) {
  std::lock_guard lock(mutex_);
  keys_.erase(run);
}

void RunKeys::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

void RunKeys::retain(const std::unordered_set<ids::RunId>& waiting) {
  std::lock_guard lock(mutex_);
  std::erase_if(keys_, [&](const auto& entry) { return !waiting.contains(entry.first); });
}

}  // namespace tovrel_relay::server::runkeys
