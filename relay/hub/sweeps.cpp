// The connect sweep: connect teams on the connect preset that nobody uses are suspended,
// and after a further period archived (their store copied under the master key into
// "audit-archive") and deleted. At most ten actions a run.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "relay/hub/hub.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;
using tovrel::json::Json;
using tovrel::json::OrderedJson;
using tovrel::sql::Connection;

// Bounds both day arguments of the sweep. It also keeps `days * kDay` at 315,360,000 or less, far
// from overflow.
constexpr std::uint64_t kMostDays = 3650;
constexpr std::uint64_t kDay = 86400;

// Stops at 0 because the unsigned subtraction would otherwise wrap to a huge time, and everything
// would look older than the cutoff. With now = 100 and one day the result is 0.
std::uint64_t cutoff(std::uint64_t now, std::uint64_t days) {
  const std::uint64_t span = days * kDay;
  return now > span ? now - span : 0;
}

// Counts the audit rows of a store, so that `archive_and_delete` can compare the team's file with
// its copy.
RelayResult<std::uint64_t> audit_rows(store::Store& store) {
  return store.with([](Connection& conn) -> RelayResult<std::uint64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM audit");
    if (!stmt) return std::unexpected(store::db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    return unsigned_of(stmt->column_int(0));
  });
}

// A new file's name is durable only once its folder is synced, not just the file. Returns false
// when the folder cannot be opened or the sync fails.
bool sync_folder(const fs::path& dir) {
  tovrel::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace

// Keys come out in the order they are set here. The lists are made arrays first, so an empty one
// prints as [] and not as null.
OrderedJson SweepReport::to_json() const {
  OrderedJson out;
  out["dry_run"] = dry_run;
  out["action_limit"] = kActionLimit;
  out["capped"] = capped;
  out["suspended"] = OrderedJson::array();
  for (const auto& id : suspended) out["suspended"].push_back(id.str());
  out["deleted"] = OrderedJson::array();
  for (const auto& id : deleted) out["deleted"].push_back(id.str());
  out["failed"] = OrderedJson::array();
  for (const auto& [id, message] : failed) {
    OrderedJson one;
    one["team"] = id.str();
    one["error"] = message;
    out["failed"].push_back(std::move(one));
  }
  return out;
}

// Works on a list of teams read once, before the loop, so the directory's store is not held while
// the calls below use it again. An error in one team goes into `failed` and the sweep moves on;
// only bad arguments or an unreadable team list fail the whole call.
RelayResult<SweepReport> Hub::connect_sweep(std::uint64_t idle_days, std::uint64_t delete_days, bool dry_run,
                                            std::uint64_t now) {
  if (idle_days < 1 || idle_days > kMostDays) return tovrel::fail("invalid_request", "idle_days must be 1 to 3650.");
  if (delete_days < 1 || delete_days > kMostDays) return tovrel::fail("invalid_request", "delete_days must be 1 to 3650.");
  const std::uint64_t idle_cut = cutoff(now, idle_days);
  const std::uint64_t delete_cut = cutoff(now, delete_days);
  auto rows = directory_.store()->with([](Connection& conn) { return directory::read_teams(conn); });
  if (!rows) return std::unexpected(rows.error());

  SweepReport report;
  report.dry_run = dry_run;
  for (const auto& row : *rows) {
    // Tested before the row is looked at: after ten actions any further row sets `capped`, even
    // one that needs nothing. If the tenth action falls on the last row, `capped` stays false.
    if (report.actions() >= SweepReport::kActionLimit) {
      report.capped = true;
      break;
    }
    // A team whose limits were changed no longer matches the preset and is left alone.
    if (row.kind != TeamKind::connect || !TeamLimits::is_connect_preset(row.limits, config_->connect_sync_bytes)) continue;
    if (!row.suspended) {
      const CoreHandle core = team(row.id);
      // The idle test needs the team's open store, so a team that is not open is passed over
      // without an entry in the report.
      if (!core) continue;
      auto idle = suspend_idle(directory_, *config_, row.id, *core->store(), idle_cut, dry_run, now);
      if (!idle) {
        report.failed.emplace_back(row.id, idle.error().message);
        continue;
      }
      if (!*idle) continue;
      if (!dry_run) {
        // The directory already says suspended here. The core is closed and taken out before the
        // audit row is written; the local handle keeps its store usable until then. It is then put
        // among the draining ones, which `archive_and_delete` later waits for.
        core->close();
        (void)take_out(row.id);
        (void)core->audit().write(*core->store(), now, "operator", "team_suspended", std::nullopt,
                                  Json{{"reason", "idle"}});  // best effort
        put_draining(core);
      }
      report.suspended.push_back(row.id);
      continue;
    }
    // The second period counts from the suspension, not from the last activity, and ends on the
    // exact second: with delete_days 10, a team suspended on day 40 qualifies on day 50. Teams
    // suspended for another reason are not deleted here.
    if (row.suspend_reason != "idle" || !row.suspended_at || *row.suspended_at > delete_cut) continue;
    if (dry_run) {
      report.deleted.push_back(row.id);
      continue;
    }
    if (auto archived = archive_and_delete(row, idle_cut, now); !archived) {
      report.failed.emplace_back(row.id, archived.error().message);
      continue;
    }
    report.deleted.push_back(row.id);
  }
  return report;
}

// Deleting is the last step, so an error in any step before it returns with the team still in
// place.
RelayStatus Hub::archive_and_delete(const directory::TeamRow& row, std::uint64_t idle_cut, std::uint64_t now) {
  if (auto ok = wait_for_drained(row.id); !ok) return ok;
  const fs::path folder = config_->data_dir / "audit-archive";
  if (!store::prepare_dir(folder)) return tovrel::fail("relay_error", "The audit archive folder cannot be created.");
  // This one choice decides how the source, the copy and the reopened copy are handled. When not
  // plain, the source opens with the team's own key and the copy is written under the master key.
  const bool plain = store::plain_allowed(*config_).has_value();
  const auto path = config_->team_path(row.id);
  auto source = plain ? store::Store::open_read_only_plain(path, *config_)
                      : store::Store::open_read_only(path, row.file_key.view());
  if (!source) return std::unexpected(source.error());
  // Idleness is tested again on the file itself, with this run's cutoff, because the suspension
  // was decided in an earlier pass.
  auto idle = (*source)->with([&](Connection& conn) { return team_is_idle(conn, row.created_at, idle_cut); });
  if (!idle) return std::unexpected(idle.error());
  if (!*idle) return tovrel::fail("conflict", "The team has recent activity or a sync head; it was not deleted.");
  const std::string name = fmt::format("{}-{}.db", row.id.str(), now);
  const fs::path archive = folder / name;
  auto copied = (*source)->with([&](Connection& conn) {
    return plain ? store::snapshot_plain_on(conn, archive, *config_)
                 : store::snapshot_on(conn, archive, config_->master_key.view());
  });
  if (!copied) return std::unexpected(copied.error());
  // Opening the copy again proves that it can be read with its key before the original goes.
  auto reopened = plain ? store::Store::open_read_only_plain(archive, *config_)
                        : store::Store::open_read_only(archive, config_->master_key.view());
  if (!reopened) return std::unexpected(reopened.error());
  auto kept = audit_rows(**source);
  auto archived = audit_rows(**reopened);
  // The two error checks come first because `*kept` and `*archived` may be read only when both
  // counts succeeded.
  if (!kept || !archived || *kept != *archived) return tovrel::fail("relay_error", "The archived audit is incomplete.");
  // Both files are closed before the team's file is deleted.
  source->reset();
  reopened->reset();
  // Without this sync, a crash after the deletion could lose the copy's name in the folder along
  // with the original.
  if (!sync_folder(folder)) return tovrel::fail("relay_error", "The audit archive folder cannot be synced.");
  // Written to the directory's audit, since the team's own goes with its file. A failure here
  // stops the deletion, unlike the best-effort row in `connect_sweep`.
  if (auto noted = directory_.audit().write(*directory_.store(), now, "operator", "team_archived", std::nullopt,
                                            Json{{"archive", name}, {"team_id", row.id.str()}});
      !noted) {
    return std::unexpected(noted.error());
  }
  auto deleted = delete_team(row.id, false, now);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace tovrel_relay::server::hub
