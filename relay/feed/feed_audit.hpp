// The debounce of the feed's audit rows: a device that starts or ends its entry is audited
// at once the first time and an hour after its last audited event; a flip within the hour
// waits, flipping back cancels it, and the upkeep writes what still differs later.
// Thread-safety: the records sit under the team's feed audit mutex, never held across a
// store call.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/feed/feed.hpp"
#include "relay/feed/feed_state.hpp"

namespace tovrel_relay::server::feed {

inline constexpr std::string_view kStarted = "feed_started";
inline constexpr std::string_view kDeleted = "feed_deleted";

enum class AuditStep : std::uint8_t { write_now, defer, already_audited };

// What to do with an event of `kind` for the device, from the records only.
AuditStep audit_step(Core& team, std::uint64_t device, std::string_view kind, std::uint64_t now);
// After the caller's transaction committed: the record follows the step taken.
void audit_done(Core& team, std::uint64_t device, std::string_view kind, AuditStep step, std::uint64_t now);
// {"device_id", "reason": "deleted"} for a deletion, {"device_id"} otherwise.
Json audit_detail(std::uint64_t device, std::string_view kind);
// The audit row of the event inside the caller's transaction.
RelayStatus write_event(Core& team, Connection& conn, std::uint64_t member, std::uint64_t device,
                        std::string_view kind, std::uint64_t now);
// Writes the deferred events that still differ from the device's last audited one.
RelayStatus audit_catch_up(Core& team, std::uint64_t now);

}  // namespace tovrel_relay::server::feed
