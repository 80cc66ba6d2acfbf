// The vault stores of hosted accounts, as far as their files go: making a store with its
// first device, adding devices, deleting a store, and taking devices out of stores through
// the directory's queue of removals, which survives restarts and is retried with back-off
// while a store is not open.
#include <fmt/format.h>

#include "relay/hub/hub.hpp"
#include "relay/hub/team_creation.hpp"

namespace tovrel_relay::server::hub {
namespace {

using store::db;
using tovrel::json::Json;
using tovrel::sql::Connection;

// Prepares, binds and runs one statement whose rows are not needed, turning each SQL error into a
// relay error through db(). `bind` runs once, between prepare and run, and is not called if
// prepare fails.
RelayStatus run_bound(Connection& conn, const char* sql, const std::function<void(tovrel::sql::Statement&)>& bind) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  bind(*stmt);
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Writes the team row, the row of the first device and the audit row on the caller's connection.
// It opens no transaction of its own: create_vault_store calls it inside one, so that the three
// rows land together with the account's part or not at all.
RelayStatus record_store(Connection& conn, const audit::Audit& audit, const NewVaultStore& request,
                         std::string_view file_key, std::uint64_t store_device, std::uint64_t now) {
  if (auto ok = directory::insert_vault_store(conn, request.store, request.name, file_key,
                                              TeamLimits::defaults(TeamKind::account), request.account_id,
                                              request.vault_id, now);
      !ok) {
    return ok;
  }
  auto device = run_bound(conn,
                          "INSERT INTO account_store_device (team_id, device_id, account_id, store_device, added_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          [&](tovrel::sql::Statement& stmt) {
                            stmt.bind(1, request.store.str()).bind(2, request.device_id).bind(3, request.account_id);
                            stmt.bind(4, clamp_i64(store_device)).bind(5, clamp_i64(now));
                          });
  if (!device) return device;
  const Json detail{{"team_id", request.store.str()}, {"account_id", request.account_id},
                    {"device_id", request.device_id}};
  auto audited =
      audit.write_on(conn, now, "account:" + std::string(request.account_id), "vault_store_created", std::nullopt, detail);
  if (!audited) return std::unexpected(audited.error());
  return {};
}

// EXISTS yields one row holding 0 or 1, so the answer is in the column and not in whether a row
// came back.
RelayResult<bool> removals_waiting(Connection& conn, const ids::TeamId& store) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM account_store_removal WHERE team_id = ?1)");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row && stmt->column_int(0) != 0;
}

}  // namespace

tovrel::Error store_id_taken_error() {
  return {"conflict", "That store id is taken. Make a new id and sign its entry again."};
}

// Makes the store file first, then commits the directory rows, then registers the open store. A
// failure before the commit therefore has a file to clean up. The id returned can differ from
// request.store when another request made the vault's store first, so callers must use the
// returned one.
RelayResult<ids::TeamId> Hub::create_vault_store(const NewVaultStore& request, const AccountPart& account_part,
                                                 std::uint64_t now) {
  auto name = checked_team_name(request.name);
  if (!name) return std::unexpected(name.error());
  std::error_code ignored;
  // This overload does not throw. If the check itself fails it gives false, and the method goes on
  // to make the file.
  if (std::filesystem::exists(config_->team_path(request.store), ignored)) return std::unexpected(store_id_taken_error());
  const std::optional<NewDevice> first{
      NewDevice{std::string(request.device_id), {request.public_key.begin(), request.public_key.end()}}};
  auto made = make_team_file_with_device(*config_, *name, request.account_id, now, first, request.store);
  if (!made) return std::unexpected(made.error());
  auto store_device = owner_device(*made->store, made->owner);
  // A failed lookup of the device number is carried in `recorded` instead of returned, so it goes
  // through the same clean-up of the new file as a failed commit.
  RelayStatus recorded = store_device ? RelayStatus{} : RelayStatus(std::unexpected(store_device.error()));
  // Whether removals wait for the new store's id, looked up in its own commit so that serving
  // it waits for no other commit of the directory.
  bool removals_queued = true;
  if (recorded) {
    NewVaultStore named = request;
    // The checked name replaces the one from the request, so the directory and the store file hold
    // the same name.
    named.name = *name;
    // Stores made at once share their commit of the directory.
    recorded = directory_.store()->tx_grouped([&](Connection& conn) -> RelayStatus {
      // Runs first and in the same transaction: if the account's part refuses, no row of the store
      // is written.
      if (auto ok = account_part(conn); !ok) return ok;
      if (auto ok = record_store(conn, directory_.audit(), named, made->file_key.view(), store_device->value, now); !ok) {
        return ok;
      }
      auto queued = removals_waiting(conn, request.store);
      if (!queued) return std::unexpected(queued.error());
      removals_queued = *queued;
      return {};
    });
  }
  if (!recorded) {
    // Lets go of the store before its files are deleted.
    made->store.reset();
    (void)remove_team_file(*config_, request.store);
    // Two devices making a store for one vault at once end with the winner's store.
    auto winner = existing_store(directory_, request.account_id, request.vault_id);
    // A store found for this account and vault turns the failure into success with that store's
    // id. If the lookup fails or finds nothing, the first error is returned.
    if (winner && *winner) {
      if (auto id = ids::TeamId::parse(**winner)) return *id;
    }
    return std::unexpected(recorded.error());
  }
  auto core = register_team(request.store, made->store, TeamLimits::defaults(TeamKind::account), TeamKind::account,
                            removals_queued);
  if (!core) return std::unexpected(core.error());
  return request.store;
}

// The device goes into the store file first, because the directory row needs the number it gets
// there. The two files share no transaction, so a refusal or an error from the directory is
// answered by revoking the device in the store again.
RelayResult<std::uint64_t> Hub::add_store_device(const ids::TeamId& store, std::string_view account_id,
                                                 std::string_view device_id, std::span<const std::uint8_t> public_key,
                                                 const JoinCheck& may_join, std::uint64_t now) {
  const CoreHandle core = team(store);
  if (!core || core->kind() != TeamKind::account) return tovrel::fail("relay_error", "The vault store is not open.");
  // Held across both writes. Removals are applied under the same lock, so none can run between the
  // store's write and the directory's.
  std::lock_guard lock(store_lock_);
  auto number = hub::add_store_device(*core->store(), core->audit(), public_key, account_id, device_id, now);
  if (!number) return std::unexpected(number.error());
  // Three outcomes: true when the device joined, false when may_join said no and nothing was
  // written, and an error otherwise. Only true skips the revocation below.
  auto joined = directory_.store()->tx([&](Connection& conn) -> RelayResult<bool> {
    auto may = may_join(conn);
    if (!may || !*may) return may;
    // IGNORE lets a device that already has its row be added again without an error.
    auto row = run_bound(conn,
                         "INSERT OR IGNORE INTO account_store_device (team_id, device_id, account_id, store_device, "
                         "added_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                         [&](tovrel::sql::Statement& stmt) {
                           stmt.bind(1, store.str()).bind(2, device_id).bind(3, account_id);
                           stmt.bind(4, clamp_i64(*number)).bind(5, clamp_i64(now));
                         });
    if (!row) return std::unexpected(row.error());
    // Drops a removal still queued for this device number; otherwise the next pass would revoke
    // the device that has just joined.
    auto waiting = run_bound(conn, "DELETE FROM account_store_removal WHERE team_id = ?1 AND store_device = ?2",
                             [&](tovrel::sql::Statement& stmt) { stmt.bind(1, store.str()).bind(2, clamp_i64(*number)); });
    if (!waiting) return std::unexpected(waiting.error());
    return true;
  });
  if (joined && *joined) return *number;
  // A device the directory did not take must not stay in the store file either.
  (void)revoke_in_store(*core->store(), *number, now, device_id, core->audit());
  core->notifier().notify();
  if (!joined) return std::unexpected(joined.error());
  return tovrel::fail("not_in_group", "That device is not a live device of your account or of your family or team.");
}

// Needs no suspension beforehand: it takes the Core out, closes it and waits for its requests
// itself. If the wait runs out, the rows and files are still there but the store is no longer
// served, and a second call finds no Core to take and goes straight on to the wait.
RelayStatus Hub::delete_vault_store(const ids::TeamId& store, std::string_view actor, std::uint64_t now) {
  auto row = directory_.store()->with([&](Connection& conn) { return directory::team_by_id(conn, store); });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->kind != TeamKind::account) return tovrel::fail("not_found", "No such vault store.");
  if (CoreHandle core = take_out(store)) {
    core->close();
    put_draining(core);
  }
  if (auto ok = wait_for_drained(store); !ok) return ok;
  // The rows go before the files, so a stop between the two leaves only files that the sweep can
  // recognise by their missing row.
  if (auto deleted = hub::delete_vault_store(directory_, store, actor, now); !deleted) {
    return std::unexpected(deleted.error());
  }
  drop_draining(store);
  return remove_team_file(*config_, store);
}

// True only when the device was revoked in the store and the queue row was cleared. Both callers
// hold store_lock_, which the check below relies on.
bool Hub::apply_removal(Core& store, const PendingRemoval& removal, std::uint64_t now) {
  // Asked again under the lock, since add_store_device may have cancelled this removal after the
  // caller read its list. Without this, a device that rejoined would be revoked.
  auto pending = removal_pending(directory_, removal.team_id, removal.store_device, removal.device_id);
  if (pending && !*pending) return false;  // a read error counts as still queued
  const bool revoked = revoke_in_store(*store.store(), removal.store_device, now, removal.device_id, store.audit()).has_value();
  // The device's sign-in tokens are dropped here too once device sign-in lands.
  store.notifier().notify();
  if (!revoked) return false;
  // Cleared only after the revocation. A stop between the two leaves the row, and the next pass
  // repeats the removal instead of losing it.
  if (auto cleared = clear_removal(directory_, removal.team_id, removal.store_device); !cleared) {
    report(fmt::format("a removal from vault store {} was applied, and its row stays for the next pass: {}",
                       removal.team_id, cleared.error().message));
    return false;
  }
  return true;
}

// Applies what it can now and returns how many were finished. A removal whose store is not open is
// passed over with its row left in the queue, where retry_store_removals can find it.
std::size_t Hub::apply_removals(const std::vector<PendingRemoval>& removals, std::uint64_t now) {
  std::size_t applied = 0;
  for (const auto& removal : removals) {
    const auto id = ids::TeamId::parse(removal.team_id);
    const CoreHandle core = id ? team(*id) : nullptr;
    if (!core || core->kind() != TeamKind::account) continue;
    // Taken for each removal and not for the whole list, so devices can be added between two of
    // them.
    std::lock_guard lock(store_lock_);
    applied += apply_removal(*core, removal, now) ? 1 : 0;
  }
  return applied;
}

// Each due removal ends in one of three ways: its row is cleared because no such vault store
// exists, it is applied, or it is settled as not done for a later try. An error while clearing or
// settling ends the pass, and the removals after it keep their rows.
RelayResult<std::size_t> Hub::retry_store_removals(std::uint64_t now) {
  auto due = due_removals(directory_, now);
  if (!due) return std::unexpected(due.error());
  std::size_t applied = 0;
  for (const auto& removal : *due) {
    const auto id = ids::TeamId::parse(removal.team_id);
    std::optional<directory::TeamRow> row;
    if (id) {
      auto read = directory_.store()->with([&](Connection& conn) { return directory::team_by_id(conn, *id); });
      // A row that cannot be read counts as gone: the queue row would otherwise stay for good.
      if (read && *read) row = std::move(**read);
    }
    // An id that does not parse ends here too, because `row` stays empty for it.
    if (!row || row->kind != TeamKind::account) {
      if (auto ok = clear_removal(directory_, removal.team_id, removal.store_device); !ok) return std::unexpected(ok.error());
      continue;
    }
    bool done = false;
    if (const CoreHandle core = team(*id); core && core->kind() == TeamKind::account) {
      std::lock_guard lock(store_lock_);
      done = apply_removal(*core, removal, now);
    }
    if (done) {
      ++applied;
      continue;
    }
    // Reached when the store is not open and also when apply_removal gave false. The attempts made
    // so far are passed along for the back-off.
    if (auto ok = settle_removal(directory_, false, removal.team_id, removal.store_device, removal.attempts, now); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return applied;
}

}  // namespace tovrel_relay::server::hub
