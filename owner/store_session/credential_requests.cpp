/*
 * Saves or dismisses the credentials that agents asked for, and manages the phone companion's
 * switch, devices and pairing. Saving first checks under the guard that the request still waits,
 * then takes one of two paths depending on whether its folder can still be used. Reads and most
 * changes go through the guard; the companion switch and the removal of a device each run one SQL
 * statement on the slot and judge the outcome by the number of rows changed.
 */
#include "owner/store_session/credential_requests.hpp"

#include "owner/store_session/direct_statement.hpp"
#include "owner/store_session/item_writing.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/items_store/add.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/storage/write.hpp"

namespace tovrel::owner::owner_store {

namespace {

using vault::VaultErrorKind;
using vault::agent_items::CredentialRequest;
using vault::agent_items::CredentialRequestState;

constexpr std::string_view kStorage = "The vault storage operation failed.";

// The request names a folder that is gone: the item goes to the top level, and adding it
// and settling the request are one transaction, so a retry after a failure cannot store
// the value twice.
ModelResult<vault::ItemSummary> save_at_top_level(Vault& vault, const CredentialRequest& request,
                                                  const vault::detect::Detected& detected) {
  const std::optional<vault::add::ItemOrigin> origin = request.origin();
  auto saved = vault::store::write(vault.connection(), [&](sql::Connection& db) -> vault::Result<vault::ItemSummary> {
    // The empty folder argument is what puts the item at the top level.
    auto added = vault::add::add_all_in(db, std::span(&detected, 1), std::nullopt, origin);
    if (!added) return std::unexpected(added.error());
    // Nothing added counts as a failure, so the request is not settled without an item; it also
    // keeps back() below valid.
    if (added->empty()) return std::unexpected(vault::VaultError(VaultErrorKind::Storage));
    const vault::ItemSummary last = added->back();
    std::vector<std::int64_t> ids;
    for (const auto& s : *added) ids.push_back(s.id);
    // Passes every new id as well as the last one. The false marks the request as saved, where
    // dismissing passes true.
    if (auto settled = vault::agent_items::settle_in(db, request, false, last.id, ids); !settled) {
      return std::unexpected(settled.error());
    }
    return last;
  });
  if (!saved) {
    if (saved.error() == VaultErrorKind::Storage) return std::unexpected(fail("storage", kStorage));
    return std::unexpected(map_err(saved.error()));
  }
  // Saved and committed; a lost interaction count must not report the save failed.
  (void)vault.record_interaction(vault::usage::InteractionKind::Question, vault::agent_items::question_detail(request),
                                 {});
  return *saved;
}

}  // namespace

// All steps share one guard. The folder is the one chosen by the caller; none given while the
// request names one leads to the top-level path, and none on either side goes through
// save_for_request like a chosen folder.
ModelResult<vault::ItemSummary> OwnerSession::save_credential_request(std::int64_t request,
                                                                      const vault::detect::Detected& detected,
                                                                      std::optional<std::string_view> folder) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto stored = (*guard)->credential_request(request);
  if (!stored) return std::unexpected(map_err(stored.error()));
  // Tested before anything is written, so a request already saved or dismissed does not store the
  // value again.
  if (stored->state != CredentialRequestState::Open) {
    return std::unexpected(fail("conflict", "The request no longer waits. Nothing was saved."));
  }
  if (!folder && stored->folder_uuid) return save_at_top_level(**guard, *stored, detected);
  auto saved = (*guard)->save_for_request(request, std::span(&detected, 1), folder);
  if (!saved) {
    // The request itself was just read under the same guard, so a missing record is reported as
    // the folder being gone.
    if (saved.error() == VaultErrorKind::NotFound) return std::unexpected(fail("not_found", kFolderGone));
    return std::unexpected(map_err(saved.error()));
  }
  if (saved->empty()) return std::unexpected(fail("storage", "Nothing was saved."));
  return saved->front();
}

ModelResult<std::vector<vault::agent_items::CredentialRequest>> OwnerSession::open_credential_requests() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto rows = (*guard)->query_credential_requests(vault::agent_items::RequestClause::Open);
  if (!rows) return std::unexpected(map_err(rows.error()));
  return std::move(*rows);
}

// Settles the request with item id 0, as no item was stored. A request that is no longer open gets
// its own message instead of the general one for conflicts.
ModelStatus OwnerSession::dismiss_credential_request(std::int64_t request) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto settled = (*guard)->settle_credential_request(request, true, 0); !settled) {
    if (settled.error() == VaultErrorKind::Conflict) return std::unexpected(fail("conflict", "The request no longer waits."));
    return std::unexpected(map_err(settled.error()));
  }
  return {};
}

// Setting and epoch are read under the same guard, so they belong to one state of the vault.
ModelResult<CompanionStatus> OwnerSession::companion_status() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto setting = (*guard)->companion_setting();
  if (!setting) return std::unexpected(map_err(setting.error()));
  return CompanionStatus{setting->enabled, setting->port, (*guard)->epoch()};
}

ModelResult<std::vector<vault::companion::CompanionDevice>> OwnerSession::companion_devices() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto devices = (*guard)->companion_devices();
  if (!devices) return std::unexpected(map_err(devices.error()));
  return std::move(*devices);
}

// Acts on the single settings row with id 1. The row count is what tells a real change from a
// statement that found nothing.
ModelStatus OwnerSession::set_companion_enabled(bool on) {
  auto changed = run_direct(slot_, "UPDATE companion_setting SET enabled = ?1 WHERE id = 1",
                            [&](auto& statement) { statement.bind(1, on); });
  if (!changed) return std::unexpected(changed.error());
  // Without its settings row the vault has no companion to switch; saying it switched
  // would leave the owner believing the phone is on (or off).
  if (*changed == 0) {
    return std::unexpected(fail("not_found", "The phone companion settings are missing from the vault. Nothing changed."));
  }
  return {};
}

// True if a row was deleted. An unknown device gives false rather than an error, unlike the
// missing settings row above, because the device is gone either way.
ModelResult<bool> OwnerSession::remove_companion_device(std::string_view device) {
  auto removed = run_direct(slot_, "DELETE FROM companion_device WHERE device_id = ?1",
                            [&](auto& statement) { statement.bind(1, device); });
  if (!removed) return std::unexpected(removed.error());
  return *removed > 0;
}

ModelStatus OwnerSession::reset_companion_pairing() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto reset = (*guard)->reset_companion_pairing(); !reset) return std::unexpected(map_err(reset.error()));
  return {};
}

}  // namespace tovrel::owner::owner_store
