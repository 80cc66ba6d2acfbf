#include "relay/principal/token_memo.hpp"

#include <cstring>
#include <functional>

namespace tovrel_relay::server::auth {

std::size_t TokenMemo::KeyHash::operator()(const Key& key) const {
  // The token hash is already uniform; its first word is enough.
  std::size_t word = 0;
  std::memcpy(&word, key.hash.data(), sizeof word);
  return word ^ std::hash<const void*>{}(key.store);
}

std::optional<Principal> TokenMemo::find(Seen seen, const secret::TokenHash& hash, std::uint64_t now) const {
  std::shared_lock lock(mutex_);
  const auto found = kept_.find(Key{seen.store, hash});
  if (found == kept_.end() || found->second.epoch != seen.epoch) return std::nullopt;
  const Entry& entry = found->second;
  if (entry.tokens_until && now >= *entry.tokens_until) return std::nullopt;
  if (const auto* agent = std::get_if<AgentAuth>(&entry.principal); agent && now >= agent->expires_at) {
    return std::nullopt;
  }
  return entry.principal;
}

void TokenMemo::keep(Seen seen, const secret::TokenHash& hash, const Principal& principal,
                     std::optional<std::uint64_t> tokens_until) {
  std::unique_lock lock(mutex_);
  if (kept_.size() >= kKept) kept_.clear();
  kept_.insert_or_assign(Key{seen.store, hash}, Entry{seen.epoch, principal, tokens_until});
}

TokenMemo& token_memo() {
  // Never destroyed: a server thread may still authenticate while the process exits.
  static auto* memo = new TokenMemo;
  return *memo;
}

}  // namespace tovrel_relay::server::auth
