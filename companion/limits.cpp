/*
 * Remembers when each device's nonces were accepted, to refuse repeats. Callers may ask seen
 * first, but insert decides, since it checks and stores under one lock.
 */
#include "companion/limits.hpp"

namespace tovrel::companion::limits {

NonceCache::NonceCache() : NonceCache([] { return Clock::now(); }) {}

NonceCache::NonceCache(Now now) : now_(std::move(now)) {}

bool NonceCache::seen(std::string_view device_id, const Nonce& nonce) const {
  std::lock_guard guard(mutex_);
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return false;
  const auto entry = device->second.find(nonce);
  // An entry aged exactly 300 seconds no longer counts, matching the >= in insert.
  return entry != device->second.end() && now_() - entry->second < kNonceLifetime;
}

bool NonceCache::insert(std::string_view device_id, const Nonce& nonce) {
  std::lock_guard guard(mutex_);
  const Clock::time_point now = now_();
  // Expired entries go first, so they neither count as duplicates nor fill the limit, and devices
  // left without nonces are dropped.
  for (auto device = devices_.begin(); device != devices_.end();) {
    std::erase_if(device->second, [&](const auto& entry) { return now - entry.second >= kNonceLifetime; });
    device = device->second.empty() ? devices_.erase(device) : std::next(device);
  }
  auto& nonces = devices_[std::string(device_id)];
  if (nonces.contains(nonce) || nonces.size() >= kMaxNoncesPerDevice) {
    if (nonces.empty()) devices_.erase(std::string(device_id));
    return false;
  }
  nonces.emplace(nonce, now);
  return true;
}

}  // namespace tovrel::companion::limits
