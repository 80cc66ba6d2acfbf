// The hub's operations on whole teams: suspend, resume, delete with draining, limits, the
// operator's team listing and the readiness report.
#include <thread>

#include <fmt/format.h>

#include "relay/hub/hub.hpp"

namespace tovrel_relay::server::hub {
namespace {

using tovrel::json::Json;
using tovrel::sql::Connection;

// JSON null for none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json TeamInfo::to_json() const {
  Json out = Json::object();
  out["id"] = row.id.str();
  out["name"] = row.name;
  out["state"] = row.suspended ? "suspended" : "active";
  out["legacy"] = row.legacy;
  out["created_at"] = row.created_at;
  out["suspended_at"] = or_null(row.suspended_at);
  out["kind"] = std::string(directory::kind_name(row.kind));
  out["suspend_reason"] = or_null(row.suspend_reason);
  out["limits"] = row.limits.to_json();
  out["open"] = open;
  // Takes a pointer to a TeamCounts member and gives that count, or null when there are no
  // figures. Null therefore means "not known", which a count of 0 does not.
  const auto figure = [&](auto member) { return figures ? Json(*figures.*member) : Json(nullptr); };
  out["members"] = figure(&TeamCounts::members);
  out["items"] = figure(&TeamCounts::items);
  out["agents"] = figure(&TeamCounts::agents);
  // Null in two cases: there are no figures, or there are figures but no audit time among them.
  out["last_activity"] = figures ? or_null(figures->last_audit_at) : Json(nullptr);
  out["sync_version"] = figure(&TeamCounts::sync_version);
  out["sync_size"] = figure(&TeamCounts::sync_size);
  out["open_questions"] = figure(&TeamCounts::open_questions);
  out["push_tokens"] = figure(&TeamCounts::push_tokens);
  out["file_bytes"] = file ? Json(file->used_bytes) : Json(nullptr);
  out["file_cap"] = file ? or_null(file->cap_bytes) : Json(nullptr);
  out["file_level"] = file && file->level ? Json(std::string(cap_level_name(*file->level))) : Json(nullptr);
  return out;
}

// The result has two layers: the outer one is a failed read of the directory, the inner one a read
// that found no row. Only the second becomes not_found.
RelayResult<directory::TeamRow> Hub::row_of(const ids::TeamId& team) {
  auto row = directory_.store()->with([&](Connection& conn) { return directory::team_by_id(conn, team); });
  if (!row) return std::unexpected(row.error());
  if (!*row) return tovrel::fail("not_found", "No such team.");
  return std::move(**row);
}

// Moves the handle out before erasing the entry, so the caller can close the Core after
// teams_mutex_ is released. Null means the team was not in the map.
CoreHandle Hub::take_out(const ids::TeamId& team) {
  std::unique_lock lock(teams_mutex_);
  const auto found = teams_.find(team);
  if (found == teams_.end()) return nullptr;
  CoreHandle core = std::move(found->second);
  teams_.erase(found);
  return core;
}

// The entry is a weak handle: it does not keep the Core alive, and it expires when the last
// request lets go. That expiry is what wait_for_drained looks for.
void Hub::put_draining(const CoreHandle& core) {
  std::lock_guard lock(draining_mutex_);
  draining_[core->id()] = core;
}

void Hub::drop_draining(const ids::TeamId& team) {
  std::lock_guard lock(draining_mutex_);
  draining_.erase(team);
}

// Finds the Core of an open team or, failing that, of a suspended one that requests still hold.
// Null once the last of those handles is gone.
CoreHandle Hub::live_core(const ids::TeamId& team) const {
  if (auto open = this->team(team)) return open;
  std::lock_guard lock(draining_mutex_);
  const auto found = draining_.find(team);
  return found == draining_.end() ? nullptr : found->second.lock();
}

// The directory is written first: if that fails, the Core stays in the map and the team is served
// as before. A team without an open Core has only its row changed.
RelayStatus Hub::suspend(const ids::TeamId& team, std::uint64_t now) {
  auto row = row_of(team);
  if (!row) return std::unexpected(row.error());
  if (row->suspended) return tovrel::fail("conflict", "The team is suspended already.");
  if (auto ok = directory_.set_state(team, directory::TeamState::suspended, std::nullopt, now); !ok) return ok;
  if (CoreHandle core = take_out(team)) {
    (void)core->audit().write(*core->store(), now, "operator", "team_suspended", std::nullopt, Json::object());  // best effort
    // Closing comes after the audit write, so the suspension is recorded through a Core that is
    // still open. Requests that hold the Core keep it alive but see it closed.
    core->close();
    // With no request running, the local handle is the last one, and the draining entry expires as
    // this method returns.
    put_draining(core);
  }
  return {};
}

// The store is opened before the state is written, so a store that cannot be opened leaves the
// team suspended. If the state write fails, the new Core is taken out and closed again, which
// brings the map back in line with the row.
RelayStatus Hub::resume(const ids::TeamId& team, std::uint64_t now) {
  auto row = row_of(team);
  if (!row) return std::unexpected(row.error());
  if (!row->suspended) return tovrel::fail("conflict", "The team is active already.");
  auto core = open_team(*row);
  if (!core) return std::unexpected(core.error());
  drop_draining(team);
  if (auto ok = directory_.set_state(team, directory::TeamState::active, std::nullopt, now); !ok) {
    (void)take_out(team);
    (*core)->close();
    return ok;
  }
  (void)(*core)->audit().write(*(*core)->store(), now, "operator", "team_resumed", std::nullopt, Json::object());  // best effort
  // A store that opens on demand took no queued device removals when it was registered.
  if ((*core)->kind() == TeamKind::account && config_->connect.connect_mode) {
    if (auto ok = apply_queued_removals(team, *(*core)->store(), (*core)->audit(), now); !ok) {
      report(fmt::format("the queued device removals of vault store {} wait for the retry pass: {}", team.str(),
                         ok.error().message));
    }
  }
  return {};
}

// Every refusal comes before the first change, so a conflict leaves the row and the files as they
// were. The row goes before the files: a stop between the two leaves files without a row, which
// sweep_orphans can delete, and not a row without its file. The value returned is the one
// directory_.remove gives.
RelayResult<bool> Hub::delete_team(const ids::TeamId& team, bool free_connect_key, std::uint64_t now) {
  auto row = row_of(team);
  if (!row) return std::unexpected(row.error());
  if (row->kind == TeamKind::account) {
    return tovrel::fail("conflict",
                        "This is a vault store of an account: `admin delete` never deletes one. Its account removes it "
                        "(`DELETE /v1/account/vaults/{team_id}` from a device in the store, or `DELETE /v1/account`). "
                        "Nothing was changed.");
  }
  if (free_connect_key && row->kind != TeamKind::connect) {
    return tovrel::fail("invalid_request", "Only a Connect team has a connect key to free.");
  }
  // The row alone is not enough: resume opens the Core before it writes the active state, so for a
  // moment the row says suspended while the team is already served.
  if (!row->suspended || this->team(team)) {
    return tovrel::fail("conflict", "Suspend the team first. Only a suspended team can be deleted.");
  }
  if (auto ok = wait_for_drained(team); !ok) return std::unexpected(ok.error());
  auto freed = directory_.remove(team, free_connect_key, now);
  if (!freed) return freed;
  drop_draining(team);
  if (auto ok = remove_team_file(*config_, team); !ok) return std::unexpected(ok.error());
  {
    // Without this the hub would go on naming a deleted team as its legacy team.
    std::unique_lock lock(legacy_mutex_);
    if (legacy_team_ == team) legacy_team_.reset();
  }
  return freed;
}

// Polls until no request holds the draining Core and the team_work_ callback reports no work. The
// deadline is checked after each look, so a team that is already drained returns at once without
// sleeping.
RelayStatus Hub::wait_for_drained(const ids::TeamId& team) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (true) {
    bool held = false;
    {
      std::lock_guard lock(draining_mutex_);
      const auto found = draining_.find(team);
      held = found != draining_.end() && !found->second.expired();
    }
    if (!held) {
      // The callback is copied under the lock and called outside it, so a slow callback does not
      // keep others from broker_mutex_. An unset callback counts as no work.
      TeamWork work;
      {
        std::lock_guard lock(broker_mutex_);
        work = team_work_;
      }
      held = work && work(team);
    }
    if (!held) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return tovrel::fail("conflict", "Requests of this team still run. Try again in a moment.");
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

// Without an update this only reads the row, so it also answers for a suspended team.
RelayResult<TeamLimits> Hub::limits(const ids::TeamId& team, const std::optional<directory::TeamLimitsUpdate>& update,
                                    std::uint64_t now) {
  if (!update) {
    auto row = row_of(team);
    if (!row) return std::unexpected(row.error());
    return row->limits;
  }
  // The handle is kept to the end of the method, so the store and audit log lent to change_limits
  // stay alive. The Core takes the new limits only after change_limits succeeded; with no live
  // Core, the next opening has to take them from the row.
  const CoreHandle core = live_core(team);
  std::optional<OpenStore> open;
  if (core) open = OpenStore{core->store(), &core->audit()};
  auto changed = change_limits(directory_, *config_, team, *update, std::move(open), now);
  if (!changed) return changed;
  if (core) {
    core->set_limits(*changed);
    if (auto ok = core->store()->set_max_bytes(file_cap(core->kind(), *changed)); !ok) return std::unexpected(ok.error());
  }
  return changed;
}

// A team that is not open is listed with open false and no figures. If file_use or team_counts
// fails for one team, only that part stays empty and the listing goes on.
RelayResult<std::vector<TeamInfo>> Hub::team_infos(std::uint64_t now) {
  auto rows = directory_.store()->with([](Connection& conn) { return directory::read_teams(conn); });
  if (!rows) return std::unexpected(rows.error());
  std::vector<TeamInfo> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The row is moved here, so the rest of the loop must read info.row and not `row`.
    TeamInfo info{std::move(row), false, std::nullopt, std::nullopt};
    if (const CoreHandle core = team(info.row.id)) {
      info.open = true;
      if (auto use = file_use(*core)) info.file = *use;
      if (auto figures = team_counts(*core->store(), now)) info.figures = *figures;
    }
    // The listing goes to callers that show it, so the key of the store file is wiped from each
    // row first.
    info.row.file_key.clear();
    out.push_back(std::move(info));
  }
  return out;
}

// Ready means that every active team has an open Core, a readable store and a file that is not
// full. A suspended team does not count against readiness, but a suspended Connect team still
// takes up capacity in `held`. With no active teams the answer is ready.
RelayResult<Json> Hub::readiness() {
  auto rows = directory_.store()->with([](Connection& conn) { return directory::read_teams(conn); });
  if (!rows) return std::unexpected(rows.error());
  std::uint64_t held = 0;
  bool ready = true;
  Json teams = Json::array();
  for (const auto& row : *rows) {
    if (row.kind == TeamKind::connect) ++held;
    if (row.suspended) continue;
    const CoreHandle core = team(row.id);
    bool readable = false;
    bool full = false;
    if (core) {
      // The hub:: prefix is needed: inside this member the bare name would find Hub::readiness.
      auto checked = hub::readiness(*core->store());
      readable = checked && *checked;
      auto use = file_use(*core);
      full = use && use->level == CapLevel::full;
    }
    ready = ready && readable && !full;
    teams.push_back(Json{{"file_full", full}, {"id", row.id.str()}, {"readable", readable}});
  }
  const std::uint64_t capacity = config_->connect_teams_max;
  // True from 80 percent of capacity, in whole numbers: with a capacity of 10, 8 held gives 80 >=
  // 80 and 7 gives 70 < 80. A capacity of 0 gives 0 >= 0, so it is true even with nothing held.
  // The saturating product keeps a huge capacity from wrapping to a small one.
  const bool high_water = saturating_mul_u64(held, 10) >= saturating_mul_u64(capacity, 8);
  PushStatus push;
  {
    std::lock_guard lock(broker_mutex_);
    push = push_status_;
  }
  return Json{{"connect", {{"capacity", capacity}, {"held", held}, {"high_water", high_water}}},
              {"push", push ? push() : Json{{"mode", "off"}}},
              {"ready", ready},
              {"teams", std::move(teams)}};
}

}  // namespace tovrel_relay::server::hub
