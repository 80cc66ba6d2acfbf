// What no request does for the feed: removals on revocation, the periodic expiry, scrubbing
// and deletion, and the catch-up of deferred audit rows.
#include "relay/admin/revocations.hpp"
#include "relay/admin/rows.hpp"
#include "relay/feed/feed.hpp"
#include "relay/feed/feed_audit.hpp"
#include "relay/feed/steps.hpp"

namespace tovrel_relay::server::feed {
namespace {

// In seconds: content stays 10 minutes past settling or expiry, and the row goes 24 hours after
// creation, whatever its state.
constexpr std::uint64_t kScrubAfter = 600;
constexpr std::uint64_t kDeleteAfter = 86400;
constexpr std::uint64_t kAbandonedAfter = 2592000;  // 30 days

// Passes include_sent as true, so open actions the revoked devices sent expire along with those
// addressed to them; the change number is not needed here.
RelayStatus drop_for_revocation(Core& team, Connection& conn, const std::vector<std::uint64_t>& devices,
                                std::string_view actor, std::string_view reason, std::uint64_t now) {
  auto change = drop_devices(team, conn, devices, true, actor, reason, now);
  if (!change) return std::unexpected(change.error());
  return {};
}

// Revocations in team administration remove feeds through this one removal; installing it
// at load keeps every program that links the feed, and every test of administration, on it.
[[maybe_unused]] const bool kInstalled = (admin::install_feed_dropper(drop_for_revocation), true);

// Step 1 of the pass: what expires, is scrubbed or is deleted; whether polls should wake.
RelayResult<bool> sweep(Core& team, std::uint64_t now) {
  return team.store()->tx([&](Connection& conn) -> RelayResult<bool> {
    auto expired = admin::changed(conn, "UPDATE feed_action SET state = 'expired' WHERE state = 'open' AND expires_at <= ?1",
                                  now);
    if (!expired) return std::unexpected(expired.error());
    // The delay runs from settled_at for settled actions and from expires_at for the others: at
    // 10000, those up to 9400 are wiped. The length test skips rows already emptied, so later
    // passes do not rewrite them.
    auto scrubbed = admin::changed(conn,
                                   "UPDATE feed_action SET nonce = x'', ciphertext = x'', settle_nonce = NULL, "
                                   "settle_ciphertext = NULL WHERE length(ciphertext) > 0 AND ((state = 'settled' AND "
                                   "settled_at <= ?1) OR (state <> 'settled' AND expires_at <= ?1))",
                                   sub_floor(now, kScrubAfter));
    if (!scrubbed) return std::unexpected(scrubbed.error());
    // sub_floor stops at 0 when the clock is below the period; a plain unsigned subtraction would
    // wrap to a huge cutoff that matches far too many rows.
    auto deleted = admin::changed(conn, "DELETE FROM feed_action WHERE created_at <= ?1", sub_floor(now, kDeleteAfter));
    if (!deleted) return std::unexpected(deleted.error());
    const auto abandoned = sub_floor(now, kAbandonedAfter);
    // Must run before the feeds are deleted, because the subquery finds the recipients through
    // their feed rows. The min pulls a later expiry back to now, so the scrub delay starts here,
    // and leaves an earlier one alone.
    auto closed = admin::changed(conn,
                                 "UPDATE feed_action SET state = 'expired', expires_at = min(expires_at, ?2) WHERE state "
                                 "= 'open' AND to_device IN (SELECT device_id FROM feed WHERE updated_at <= ?1)",
                                 abandoned, now);
    if (!closed) return std::unexpected(closed.error());
    auto gone = admin::changed(conn, "DELETE FROM feed WHERE updated_at <= ?1", abandoned);
    if (!gone) return std::unexpected(gone.error());
    // The change number advances once per pass, however many feeds were removed.
    if (*gone > 0) {
      if (auto change = next_change(conn); !change) return std::unexpected(change.error());
    }
    // The closed count is not needed: an action is closed only if its recipient's feed meets the
    // same cutoff, and then gone is above zero too. Scrubbing and deleting old actions alone wake
    // no poll.
    return *expired > 0 || *gone > 0;
  });
}

}  // namespace

// Expires the open actions of each device, deletes its feed, and returns the feed's change number.
// A device without a feed still has its actions expired but is not counted as removed, so it gets
// no audit row; a device listed twice is counted once.
RelayResult<std::uint64_t> drop_devices(Core& team, Connection& conn, const std::vector<std::uint64_t>& devices,
                                        bool include_sent, std::string_view actor, std::string_view reason,
                                        std::uint64_t now) {
  std::vector<std::uint64_t> removed;
  for (const auto device : devices) {
    auto expired = admin::changed(conn,
                                  "UPDATE feed_action SET state = 'expired', expires_at = min(expires_at, ?2) WHERE "
                                  "state = 'open' AND (to_device = ?1 OR (?3 AND from_device = ?1))",
                                  device, now, include_sent);
    if (!expired) return std::unexpected(expired.error());
    auto gone = admin::changed(conn, "DELETE FROM feed WHERE device_id = ?1", device);
    if (!gone) return std::unexpected(gone.error());
    if (*gone > 0) removed.push_back(device);
  }
  // Nothing was removed, so the current change number is returned without advancing it.
  if (removed.empty()) {
    auto counted = counters(conn);
    if (!counted) return std::unexpected(counted.error());
    return counted->change;
  }
  auto change = next_change(conn);
  if (!change) return std::unexpected(change.error());
  // With this reason the feeds are gone and the number has advanced, but no audit row is written
  // here.
  if (reason == "deleted") return *change;
  for (const auto device : removed) {
    auto written = team.audit().write_on(conn, now, actor, kDeleted, std::nullopt,
                                         Json{{"device_id", device}, {"reason", reason}});
    if (!written) return std::unexpected(written.error());
    auto& state = state_of(team);
    std::lock_guard lock(state.audit_mutex);
    state.audit[device] = {std::string(kDeleted), now, false};
  }
  return *change;
}

RelayStatus maintenance(Core& team, std::uint64_t now) {
  auto woke = sweep(team, now);
  if (!woke) return std::unexpected(woke.error());
  // Notified only after the sweep's transaction has ended, so that a woken poll reads the new
  // state; a failed sweep returns earlier and wakes nobody.
  if (*woke) team.notifier().notify();
  return audit_catch_up(team, now);
}

}  // namespace tovrel_relay::server::feed
