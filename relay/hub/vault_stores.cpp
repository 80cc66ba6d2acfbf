// The vault stores of hosted accounts, as far as their files go: deleting a store, and
// taking devices out of stores through the directory's queue of removals, which survives
// restarts and is retried with back-off while a store is not open.
#include <fmt/format.h>

#include "relay/hub/hub.hpp"

namespace tovrel_relay::server::hub {
namespace {

using tovrel::json::Json;
using tovrel::sql::Connection;

}  // namespace

RelayStatus Hub::delete_vault_store(const ids::TeamId& store, std::string_view actor, std::uint64_t now) {
  auto row = directory_.store()->with([&](Connection& conn) { return directory::team_by_id(conn, store); });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->kind != TeamKind::account) return tovrel::fail("not_found", "No such vault store.");
  if (CoreHandle core = take_out(store)) {
    core->close();
    put_draining(core);
  }
  if (auto ok = wait_for_drained(store); !ok) return ok;
  if (auto deleted = hub::delete_vault_store(directory_, store, actor, now); !deleted) {
    return std::unexpected(deleted.error());
  }
  drop_draining(store);
  return remove_team_file(*config_, store);
}

bool Hub::apply_removal(Core& store, const PendingRemoval& removal, std::uint64_t now) {
  auto pending = removal_pending(directory_, removal.team_id, removal.store_device, removal.device_id);
  if (pending && !*pending) return false;  // a read error counts as still queued
  const bool revoked = revoke_in_store(*store.store(), removal.store_device, now, removal.device_id, store.audit()).has_value();
  // The device's sign-in tokens are dropped here too once device sign-in lands.
  store.notifier().notify();
  if (!revoked) return false;
  if (auto cleared = clear_removal(directory_, removal.team_id, removal.store_device); !cleared) {
    report(fmt::format("a removal from vault store {} was applied, and its row stays for the next pass: {}",
                       removal.team_id, cleared.error().message));
    return false;
  }
  return true;
}

std::size_t Hub::apply_removals(const std::vector<PendingRemoval>& removals, std::uint64_t now) {
  std::size_t applied = 0;
  for (const auto& removal : removals) {
    const auto id = ids::TeamId::parse(removal.team_id);
    const CoreHandle core = id ? team(*id) : nullptr;
    if (!core || core->kind() != TeamKind::account) continue;
    std::lock_guard lock(store_lock_);
    applied += apply_removal(*core, removal, now) ? 1 : 0;
  }
  return applied;
}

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
    if (auto ok = settle_removal(directory_, false, removal.team_id, removal.store_device, removal.attempts, now); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return applied;
}

}  // namespace tovrel_relay::server::hub
