// The account service's share of the relay's periodic maintenance: every pass retries the
// due removals of devices from vault stores, and once an hour the directory sheds expired
// links, old account audit rows, long-removed devices, finished events and reset lists
// that no store needs any more. Problems are reported on standard error, never to the caller.
// Thread-safe as the store and the hub are.
#pragma once

#include <cstdint>

#include "relay/account_service/accounts.hpp"

namespace tovrel_relay::server::account {

inline constexpr std::uint64_t kPruneEverySeconds = 3600;
inline constexpr std::uint64_t kKeepSeconds = 7'776'000;  // 90 days
inline constexpr std::uint64_t kKeepLinksSeconds = 86'400;

struct Pruned {
  std::uint64_t links = 0;
  std::uint64_t rows = 0;  // audit rows, devices, events and reset entries
};

void maintain(Accounts& accounts, std::uint64_t now);
// The deletions of one prune in one transaction.
RelayResult<Pruned> prune(Accounts& accounts, std::uint64_t link_cutoff, std::uint64_t age_cutoff);

}  // namespace tovrel_relay::server::account
