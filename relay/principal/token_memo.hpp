// What member and agent tokens authenticated as, kept per team store for as long as that
// store has changed no row: a token that comes again skips the store's read. Only successes
// are kept, each with the deadlines it was checked against, so a token past one of them
// reaches the store again and gets its refusal from there. Entries are keyed by the token's
// SHA-256, as the store keys them; the token itself is never kept. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "relay/principal/principal.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::auth {

class TokenMemo {
 public:
  // The store whose rows were read (its address) and its write epoch just before the read.
  struct Seen {
    const void* store = nullptr;
    std::uint64_t epoch = 0;
  };

  // The principal kept for `hash` in that store at that epoch, while `now` is before the
  // deadlines it was checked against.
  std::optional<Principal> find(Seen seen, const secret::TokenHash& hash, std::uint64_t now) const;
  // Keeps what the read found; `tokens_until` is the team's member-token deadline when the
  // read checked it.
  void keep(Seen seen, const secret::TokenHash& hash, const Principal& principal,
            std::optional<std::uint64_t> tokens_until);

  // Past this many, the memo starts again empty: a flood of valid tokens costs reads, not memory.
  static constexpr std::size_t kKept = 4096;

 private:
  struct Key {
    const void* store;
    secret::TokenHash hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Entry {
    std::uint64_t epoch = 0;
    Principal principal;
    std::optional<std::uint64_t> tokens_until;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> kept_;
};

// The relay process's one memo.
TokenMemo& token_memo();

}  // namespace tovrel_relay::server::auth
