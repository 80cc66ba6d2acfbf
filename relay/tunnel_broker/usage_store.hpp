// The tunnel's usage counters in the directory table tunnel_usage: written when they changed
// (never lowered within a month), pruned to the current and the twelve months before it, read
// back into the broker at start, and deleted with their account.
//
// Thread-safety: every call runs its SQL on the directory store under the store's lock; the
// written map belongs to the one usage thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/error/relay_error.hpp"
#include "relay/store_teams/store.hpp"
#include "relay/tunnel_broker/broker.hpp"

namespace tovrel_relay::server::tunnel {

using WrittenUsage = std::map<std::string, Usage>;
using UsageEntries = std::vector<std::pair<std::string, Usage>>;

// One flush: the changed non-zero counters written, then the forgotten accounts let go.
error::RelayResult<std::size_t> flush_usage(store::Store& directory, const Broker& broker, WrittenUsage& written,
                                            std::uint64_t now);
error::RelayResult<std::size_t> write_usage(store::Store& directory, const Broker& broker, UsageEntries snapshot,
                                            WrittenUsage& written, std::uint64_t now);
// Deletes rows older than twelve months before the current one; the number deleted.
error::RelayResult<std::size_t> prune_usage(store::Store& directory, std::uint64_t now);
// Hands the current month's rows to the broker; their number.
error::RelayResult<std::size_t> restore_usage(store::Store& directory, const Broker& broker, std::uint64_t now);
// Deletes every row whose key belongs to the account.
error::RelayResult<std::size_t> forget_usage(store::Store& directory, std::string_view account_id);

// "%", "_" and "\" each preceded by "\".
std::string like_escaped(std::string_view text);
// Whether the key's account, or its "/dial/" account, is in the set.
bool names_any(std::string_view key, const std::set<std::string>& accounts);
// The month twelve months before the current one, as year * 100 + month.
std::uint32_t prune_cutoff(std::uint64_t now);

}  // namespace tovrel_relay::server::tunnel
