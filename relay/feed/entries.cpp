// The feed entries: each device's one sealed entry, written, read by the member's devices
// and deleted.
#include <fmt/format.h>

#include "common/codec.hpp"
#include "relay/admin/rows.hpp"
#include "relay/feed/feed.hpp"
#include "relay/feed/feed_audit.hpp"
#include "relay/feed/polls.hpp"
#include "relay/feed/steps.hpp"
#include "relay/question_routes/envelope.hpp"

namespace tovrel_relay::server::feed {
namespace {

// A page stops once its ciphertext text passes this, so it holds about 1 MiB and one entry.
constexpr std::uint64_t kPageText = 1048575;

// Revoked devices, and the devices of a revoked member, drop out through the joins even while
// their feed rows exist. The order by device id gives two reads of the same set equal vectors,
// which `list` needs to compare them with `!=`.
RelayResult<std::vector<std::uint64_t>> present_of(Connection& conn, std::uint64_t member) {
  auto st = admin::prepared(conn,
                            "SELECT f.device_id FROM feed f JOIN device d ON d.id = f.device_id JOIN member m ON "
                            "m.id = d.member_id WHERE d.member_id = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS "
                            "NULL ORDER BY f.device_id",
                            member);
  if (!st) return std::unexpected(st.error());
  std::vector<std::uint64_t> out;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(store::db(step.error()));
    if (!*step) return out;
    out.emplace_back(unsigned_of(st->column_int(0)));
  }
}

// Builds one page of entries in the order of their last change, so a reader goes on by passing the
// `change_seq` of the last entry it got as the next `since`. `change` is the counter of the whole
// team and also rises when another member writes, while `present` and `feeds` hold the caller's
// member only.
RelayResult<api::FeedList> feeds_now(Connection& conn, const Caller& caller, std::uint64_t since) {
  auto counted = counters(conn);
  if (!counted) return std::unexpected(counted.error());
  auto present = present_of(conn, caller.member_id);
  if (!present) return std::unexpected(present.error());
  api::FeedList out{counted->change, false, std::move(*present), {}};
  auto st = admin::prepared(conn,
                            "SELECT f.device_id, d.name, f.seq, f.change_seq, f.key_id, f.nonce, f.ciphertext, "
                            "f.updated_at FROM feed f JOIN device d ON d.id = f.device_id JOIN member m ON m.id = "
                            "d.member_id WHERE d.member_id = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS NULL AND "
                            "f.change_seq > ?2 ORDER BY f.change_seq",
                            caller.member_id, since);
  if (!st) return std::unexpected(st.error());
  std::uint64_t text = 0;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(store::db(step.error()));
    if (!*step) return out;
    // The check comes after a row was found and before it is added, so `more` is set only when a
    // further entry waits. A full entry of 262144 bytes is 349526 characters in base64url: three
    // make 1048578, just past the limit, and a fourth row ends the page.
    if (text > kPageText) {
      out.more = true;
      return out;
    }
    api::FeedView view{unsigned_of(st->column_int(0)),
                       st->column_text(1),
                       unsigned_of(st->column_int(2)),
                       unsigned_of(st->column_int(3)),
                       st->column_text(4),
                       tovrel::codec::base64url_encode(st->column_blob(5)),
                       tovrel::codec::base64url_encode(st->column_blob(6)),
                       unsigned_of(st->column_int(7))};
    // The size is taken before the move, which may leave the view's text empty.
    text += view.ciphertext.size();
    out.feeds.push_back(std::move(view));
  }
}

// Gives nullopt for a device without a recorded write in this process. `remove` leaves the record
// in place, so deleting an entry does not shorten the gap to the next write.
std::optional<std::uint64_t> remembered_write(Core& team, std::uint64_t device) {
  auto& state = state_of(team);
  std::lock_guard lock(state.writes_mutex);
  const auto found = state.last_write.find(device);
  if (found == state.last_write.end()) return std::nullopt;
  return found->second;
}

struct Written {
  std::uint64_t change = 0;
  // Set only when the write created the entry. It leaves the transaction with the result so that
  // `put` can update the audit record after the commit.
  std::optional<AuditStep> started;
};

struct CheckedPut {
  std::uint64_t seq = 0;
  questions::Envelope sealed;
};

// The bytes check of a write: the team's limit, then the member's share of it.
Refusable<bool> within_bytes(Core& team, Connection& conn, const Caller& caller, const TeamLimits& limits,
                             std::uint64_t bytes, std::uint64_t now) {
  // The device's own row is left out of both sums because the write replaces it. With no other
  // rows, sum gives NULL and coalesce turns it into 0.
  auto st = admin::prepared(conn,
                            "SELECT coalesce(sum(length(ciphertext)), 0), coalesce(sum(CASE WHEN member_id = ?2 THEN "
                            "length(ciphertext) ELSE 0 END), 0) FROM feed WHERE device_id <> ?1",
                            caller.device_id, caller.member_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  const auto team_others = *step ? unsigned_of(st->column_int(0)) : 0;
  const auto member_others = *step ? unsigned_of(st->column_int(1)) : 0;
  const auto total = limits.feed_bytes;
  // With two or more members one member may hold three quarters. For a total of 1000 the share is
  // 750, so 400 bytes beside 400 of the member's other devices are refused although the team has
  // room.
  const auto share = limits.members < 2 ? total : total - total / 4;
  std::string_view reached;
  // The team's limit is tested first and is the one named when both are reached. The saturating
  // sum stays at the maximum instead of wrapping to a small number that would pass.
  if (total < saturating_add_u64(bytes, team_others)) {
    reached = "feed_bytes";
  } else if (share < saturating_add_u64(bytes, member_others)) {
    reached = "member_feed_bytes";
  } else {
    return accept<bool>(true);
  }
  // A code other than team_limit is a failure of its own and goes on as an error. A reached limit
  // becomes a refusal, which is a value of the transaction callback; the limit_reached audit row
  // is still in the store after such a write.
  auto noted = team.limit_error_every(conn, now, reached, kLimitPeriod);
  if (noted.code != "team_limit") return std::unexpected(noted);
  return refuse<bool>({"feed_limit", fmt::format("The team's {} limit is reached.", reached)});
}

// The refusals come before `next_change`, so a refused write uses up no change value. Everything
// read and written here shares the one transaction, and the audit row of a new entry belongs to it
// too.
Refusable<Written> put_in(Core& team, Connection& conn, const Caller& caller, const CheckedPut& put,
                          const TeamLimits& limits, std::optional<std::uint64_t> remembered, std::uint64_t now) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  auto st = admin::prepared(conn, "SELECT seq, updated_at FROM feed WHERE device_id = ?1", caller.device_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  const bool existed = *step;
  std::optional<std::uint64_t> last = remembered;
  if (existed) {
    const auto stored = unsigned_of(st->column_int(0));
    // An equal seq is refused as well, so sending the same entry twice does not pass. Once the
    // entry is deleted there is no stored seq and the device may begin again at 1.
    if (stored >= put.seq) {
      return refuse<Written>({"seq_not_newer", fmt::format("The relay has a feed of this device with seq {}.", stored)});
    }
    // The later of the two times counts. After a restart only the stored one exists, and after a
    // delete only the remembered one.
    last = std::max(last.value_or(0), unsigned_of(st->column_int(1)));
  }
  // The gap ends exactly at its last second: after a write at 100000, 100009 is refused and 100010
  // passes.
  if (last && now < saturating_add_u64(*last, kWriteGap)) {
    return refuse<Written>(
        {"feed_limit", fmt::format("This device sent a feed less than 10 seconds ago; send the next one at {}.",
                                   saturating_add_u64(*last, kWriteGap))});
  }
  auto within = within_bytes(team, conn, caller, limits, put.sealed.ciphertext.size(), now);
  if (!within) return std::unexpected(within.error());
  if (!*within) return refuse<Written>(within->error());
  auto change = next_change(conn);
  if (!change) return std::unexpected(change.error());
  // `created_at` is absent from the update list, so an overwritten entry keeps the time of its
  // first write while `updated_at` moves on.
  auto written = admin::changed(
      conn,
      "INSERT INTO feed (device_id, member_id, seq, key_id, nonce, ciphertext, change_seq, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(device_id) DO UPDATE SET member_id = excluded.member_id, "
      "seq = excluded.seq, key_id = excluded.key_id, nonce = excluded.nonce, ciphertext = excluded.ciphertext, "
      "change_seq = excluded.change_seq, updated_at = excluded.updated_at",
      caller.device_id, caller.member_id, put.seq, put.sealed.key_id, std::span<const std::uint8_t>(put.sealed.nonce),
      std::span<const std::uint8_t>(put.sealed.ciphertext), *change, now);
  if (!written) return std::unexpected(written.error());
  Written out{*change, std::nullopt};
  // Overwriting an entry is no audit event. For a new one only `write_now` adds a row here; the
  // other steps are just handed on to `audit_done`.
  if (!existed) {
    out.started = audit_step(team, caller.device_id, kStarted, now);
    if (*out.started == AuditStep::write_now) {
      if (auto ok = write_event(team, conn, caller.member_id, caller.device_id, kStarted, now); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return accept<Written>(out);
}

}  // namespace

RelayResult<Counters> counters(Connection& conn) {
  auto st = conn.prepare("SELECT feed_change, feed_action_seq FROM team");
  if (!st) return std::unexpected(store::db(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  if (!*step) return Counters{};
  return Counters{unsigned_of(st->column_int(0)), unsigned_of(st->column_int(1))};
}

// The increment and the read are one statement, so no other value can come between them. Without a
// team row nothing is updated and the answer is 0.
RelayResult<std::uint64_t> next_change(Connection& conn) {
  auto st = conn.prepare("UPDATE team SET feed_change = feed_change + 1 RETURNING feed_change");
  if (!st) return std::unexpected(store::db(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(store::db(step.error()));
  const auto change = *step ? unsigned_of(st->column_int(0)) : 0;
  if (auto done = st->run(); !done) return std::unexpected(store::db(done.error()));
  return change;
}

// The request is checked before the store is touched. The memory of the last write, the audit
// record and the notifier follow only after the commit, so a failed or refused write leaves all
// three as they were.
RelayResult<Json> put(Core& team, const Caller& caller, const api::FeedPut& request, std::uint64_t now) {
  if (request.v != 1) return tovrel::fail("invalid_request", "This relay speaks version 1 (`v`: 1).");
  if (request.seq < 1 || request.seq > kMaxSeq) return tovrel::fail("invalid_request", "The seq is from 1 to 2^53 - 1.");
  auto sealed = questions::envelope(1, request.key_id, request.nonce, request.ciphertext, kEntryBytes);
  if (!sealed) return std::unexpected(sealed.error());
  const CheckedPut checked{request.seq, std::move(*sealed)};
  const auto limits = team.limits();
  // Read before the transaction, so this may be stale when the same device writes twice at once.
  // The stored `updated_at`, read inside the transaction, still holds the second write to the gap.
  const auto remembered = remembered_write(team, caller.device_id);
  auto written = answer_of(team.store()->tx(
      [&](Connection& conn) { return put_in(team, conn, caller, checked, limits, remembered, now); }));
  if (!written) return std::unexpected(written.error());
  // Recording the step before the commit would let a rolled-back write count as audited, and the
  // next start would then get no row.
  if (written->started) audit_done(team, caller.device_id, kStarted, *written->started, now);
  {
    auto& state = state_of(team);
    std::lock_guard lock(state.writes_mutex);
    state.last_write[caller.device_id] = now;
  }
  // Comes after the commit, so that a woken poll finds the new entry when it reads again.
  team.notifier().notify();
  return api::to_value(api::FeedStored{caller.device_id, request.seq, written->change, now});
}

RelayResult<Json> remove(Core& team, const Caller& caller, std::uint64_t now) {
  struct Removed {
    std::uint64_t change = 0;
    std::optional<AuditStep> step;
  };
  auto removed = team.store()->tx([&](Connection& conn) -> RelayResult<Removed> {
    if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
    // Asked before `drop_devices`, which deletes the row; afterwards an entry just removed could
    // not be told from one that never existed.
    auto existed = admin::any_row(conn, "SELECT 1 FROM feed WHERE device_id = ?1", caller.device_id);
    if (!existed) return std::unexpected(existed.error());
    // With the reason "deleted", `drop_devices` leaves the audit row to this method, which
    // debounces it. Actions the device sent stay open, as `include_sent` is false.
    auto change = drop_devices(team, conn, {caller.device_id}, false, caller.actor(), "deleted", now);
    if (!change) return std::unexpected(change.error());
    Removed out{*change, std::nullopt};
    if (*existed) {
      out.step = audit_step(team, caller.device_id, kDeleted, now);
      if (*out.step == AuditStep::write_now) {
        if (auto ok = write_event(team, conn, caller.member_id, caller.device_id, kDeleted, now); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    return out;
  });
  if (!removed) return std::unexpected(removed.error());
  if (removed->step) audit_done(team, caller.device_id, kDeleted, *removed->step, now);
  team.notifier().notify();
  return Json{{"device_id", caller.device_id}, {"change", removed->change}};
}

RelayResult<api::FeedList> list(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                bool may_hold) {
  // Taken before the first read and held until the method returns, so a waiting poll counts as one
  // of the device's reads in flight the whole time.
  auto ticket = ReadTicket::take(team, caller.device_id, now_unix());
  if (!ticket) return std::unexpected(ticket.error());
  std::optional<std::vector<std::uint64_t>> first_present;
  auto listed = long_poll<api::FeedList>(
      team, caller, Lane::list, wait, may_hold, [&](Connection& conn) { return feeds_now(conn, caller, since); },
      [&](const api::FeedList& read) {
        // The first read sets the baseline, and a later one with another device set ends the wait
        // even if the counter stands still. A counter that differs from `since` in either
        // direction also answers, so a cursor ahead of it does not wait.
        if (!first_present) first_present = read.present;
        return !read.feeds.empty() || read.change != since || read.present != *first_present;
      });
  if (!listed) return listed;
  // The read budget is charged with the encoded text of the ciphertexts, not with their decoded
  // size.
  std::uint64_t returned = 0;
  for (const auto& entry : listed->feeds) returned += entry.ciphertext.size();
  (*ticket)->returned(returned);
  return listed;
}

}  // namespace tovrel_relay::server::feed
