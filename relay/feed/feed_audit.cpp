/*
 * Decides whether a start or end of a device's entry gets its audit row now or later. A caller
 * asks `audit_step` inside its transaction, writes the row with `write_event` if told to, and
 * reports the step to `audit_done` once the commit is through. `audit_catch_up` later compares the
 * flagged records with the store and writes what still differs. The records are shared under the
 * audit mutex.
 */
#include "relay/feed/feed_audit.hpp"

#include <string>
#include <utility>
#include <vector>

#include "relay/admin/rows.hpp"

namespace tovrel_relay::server::feed {
namespace {

constexpr std::uint64_t kQuiet = 3600;

}  // namespace

AuditStep audit_step(Core& team, std::uint64_t device, std::string_view kind, std::uint64_t now) {
  auto& state = state_of(team);
  std::lock_guard lock(state.audit_mutex);
  const auto found = state.audit.find(device);
  if (found == state.audit.end()) return AuditStep::write_now;
  // The same kind as the last audited event means the device flipped back, so `audit_done` clears
  // the pending flag.
  if (found->second.kind == kind) return AuditStep::already_audited;
  // With a row at 100000, the opposite event at 100300 is deferred and at 103600 is written.
  return now < saturating_add_u64(found->second.at, kQuiet) ? AuditStep::defer : AuditStep::write_now;
}

void audit_done(Core& team, std::uint64_t device, std::string_view kind, AuditStep step, std::uint64_t now) {
  auto& state = state_of(team);
  std::lock_guard lock(state.audit_mutex);
  switch (step) {
    case AuditStep::write_now: state.audit[device] = {std::string(kind), now, false}; return;
    // Kind and time stay those of the last written row, so the hour runs from that row and not
    // from the flip.
    case AuditStep::defer: state.audit[device].pending = true; return;
    case AuditStep::already_audited: {
      const auto found = state.audit.find(device);
      if (found != state.audit.end()) found->second.pending = false;
      return;
    }
  }
}

Json audit_detail(std::uint64_t device, std::string_view kind) {
  if (kind == kDeleted) return Json{{"device_id", device}, {"reason", "deleted"}};
  return Json{{"device_id", device}};
}

RelayStatus write_event(Core& team, Connection& conn, std::uint64_t member, std::uint64_t device,
                        std::string_view kind, std::uint64_t now) {
  auto written = team.audit().write_on(conn, now, "member:" + std::to_string(member), kind, std::nullopt,
                                       audit_detail(device, kind));
  if (!written) return std::unexpected(written.error());
  return {};
}

RelayStatus audit_catch_up(Core& team, std::uint64_t now) {
  auto& state = state_of(team);
  std::vector<std::pair<std::uint64_t, std::string>> due;
  {
    // The due records are copied so that the mutex is free again before the transaction starts.
    std::lock_guard lock(state.audit_mutex);
    for (const auto& [device, record] : state.audit) {
      if (record.pending && saturating_add_u64(record.at, kQuiet) <= now) due.emplace_back(device, record.kind);
    }
  }
  if (due.empty()) return {};
  auto moved = team.store()->tx([&](Connection& conn) -> RelayResult<std::vector<std::pair<std::uint64_t, std::string_view>>> {
    std::vector<std::pair<std::uint64_t, std::string_view>> noted;
    for (const auto& [device, kind] : due) {
      auto member = admin::first_int(conn, "SELECT member_id FROM device WHERE id = ?1 AND revoked_at IS NULL", device);
      if (!member) return std::unexpected(member.error());
      // A revoked or unknown device gets no row here, but its pending flag is still cleared below.
      if (!*member) continue;
      auto has = admin::any_row(conn, "SELECT 1 FROM feed WHERE device_id = ?1", device);
      if (!has) return std::unexpected(has.error());
      // The store decides what is true now; the pending flag only says that a look is due.
      const std::string_view current = *has ? kStarted : kDeleted;
      if (current == kind) continue;
      if (auto ok = write_event(team, conn, unsigned_of(**member), device, current, now); !ok) {
        return std::unexpected(ok.error());
      }
      noted.emplace_back(device, current);
    }
    return noted;
  });
  if (!moved) return std::unexpected(moved.error());
  std::lock_guard lock(state.audit_mutex);
  for (const auto& [device, kind] : due) {
    auto& record = state.audit[device];
    record.pending = false;
    for (const auto& [changed, now_kind] : *moved) {
      if (changed == device) record = {std::string(now_kind), now, false};
    }
  }
  return {};
}

}  // namespace tovrel_relay::server::feed
