// The sealed feed of a team's members: each device keeps at most one end-to-end sealed entry
// that the other devices of its member read and long-poll, and a device sends another
// device of its member small sealed actions, which the receiver settles and the sender
// watches. The relay orders, counts, limits, expires and audits; it never opens a payload.
//
// Thread-safety: requests run on several threads and the upkeep on the maintenance thread;
// every change is one transaction on the team store, the in-memory state of the team's
// `FeedState` is touched only outside the store, and the long polls wait on the team's
// notifier without holding the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "relay/hub/core.hpp"
#include "relay/records_api/feed.hpp"
#include "relay/sync_routes/sync_store.hpp"

namespace tovrel_relay::server::feed {

using error::RelayResult;
using error::RelayStatus;
using sync::Caller;
using tovrel::json::Json;
using tovrel::sql::Connection;

inline constexpr std::size_t kEntryBytes = 262144;
inline constexpr std::size_t kActionBytes = 4112;
inline constexpr std::size_t kSettleBytes = 1040;
inline constexpr std::uint64_t kMaxSeq = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t kWriteGap = 10;
inline constexpr std::uint64_t kActionLife = 300;

// PUT "/v1/feed": {"device_id", "seq", "change", "updated_at"}.
RelayResult<Json> put(Core& team, const Caller& caller, const api::FeedPut& request, std::uint64_t now);
// GET "/v1/feed": the member's entries changed after `since`, waiting up to `wait` seconds
// for one when the front lets the request hold.
RelayResult<api::FeedList> list(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                bool may_hold);
// DELETE "/v1/feed": {"device_id", "change"}; no entry is not an error.
RelayResult<Json> remove(Core& team, const Caller& caller, std::uint64_t now);

// POST "/v1/feed/actions": {"action_id", "seq", "created_at", "expires_at"}.
RelayResult<Json> post_action(Core& team, const Caller& caller, const api::ActionPost& request, std::uint64_t now);
// GET "/v1/feed/actions": the open actions to the caller's device after `after`.
RelayResult<api::ActionList> actions(Core& team, const Caller& caller, std::uint64_t after, std::uint64_t wait,
                                     bool may_hold);
// GET /v1/feed/actions/{id}: the status of an action the caller's device sent.
RelayResult<api::ActionStatus> status(Core& team, const Caller& caller, std::string_view action_id,
                                      std::uint64_t wait, bool may_hold);
// POST /v1/feed/actions/{id}/settle: {"action_id", "state", "outcome", "settled_at"}.
RelayResult<Json> settle(Core& team, const Caller& caller, std::string_view action_id,
                         const api::ActionSettle& request, std::uint64_t now);

// The team's feed change and action counters; a missing row reads (0, 0).
struct Counters {
  std::uint64_t change = 0;
  std::uint64_t action_seq = 0;
};
RelayResult<Counters> counters(Connection& conn);
// Takes the next feed change value, inside the caller's transaction.
RelayResult<std::uint64_t> next_change(Connection& conn);

// Removes the entries of `devices` inside the caller's transaction: their open received
// actions (and, with `include_sent`, those they sent) expire now. For a reason other than
// "deleted" each removed entry is audited here; the answer is the team's change value
// (a new one when an entry went).
RelayResult<std::uint64_t> drop_devices(Core& team, Connection& conn, const std::vector<std::uint64_t>& devices,
                                        bool include_sent, std::string_view actor, std::string_view reason,
                                        std::uint64_t now);

// The feed's periodic pass: actions expired, scrubbed and deleted, month-old entries
// deleted, and the deferred audit rows caught up.
RelayStatus maintenance(Core& team, std::uint64_t now);

}  // namespace tovrel_relay::server::feed
