// The owner's decisions about a relay copy this Mac refused: take the relay's copy as it is
// now and merge it, or upload this Mac's vault over it; the relay receipts worth showing;
// and the question whether the vault's status asks for one of those decisions. Each
// decision runs as a relay task whose reply `relay_apply` hands to `relay_copies_apply`.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/desktop/app.hpp"
#include "desktop/sync_worker/copies.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "sync/state.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
using relay_ui::Job;
using relay_ui::Reply;
using sync_worker::UiStatus;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;

namespace {

constexpr std::string_view kUnlockFirst = "Unlock the vault first. Nothing changed.";

// The refusals whose words tell the owner to select "Use the relay copy…".
bool copy_question(const UiStatus& status) {
  const auto* problem = std::get_if<UiStatus::Problem>(&status.value);
  if (!problem) return false;
  return std::ranges::any_of(std::array{SyncErrorKind::StaleCopy, SyncErrorKind::ForkedCopy, SyncErrorKind::UnknownSigner},
                             [&](SyncErrorKind kind) { return problem->text == SyncError(kind).text(); });
}

}  // namespace

void DesktopApp::relay_replace(const std::string& id) {
  if (relay_busy(id, Job::Replace)) return;
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) return set_err(kUnlockFirst);
  relay_spawn_job(id, Job::Replace, *relay, [relay = *relay, slot = owner.session.slot()] {
    return relay_ui::replace_copy(relay, slot);
  });
}

void DesktopApp::relay_use_copy(const std::string& id) {
  if (relay_busy(id, Job::UseCopy)) return;
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) return set_err(kUnlockFirst);
  // A hosted store's copy is taken only after the owner confirmed the very head shown.
  if (relay->uses_account_key()) return set_err("Confirm which copy to use first. Nothing changed.");
  relay_spawn_job(id, Job::UseCopy, *relay, [relay = *relay, slot = owner.session.slot()] {
    return relay_ui::use_copy(relay, slot);
  });
}

bool DesktopApp::relay_refuses_copy(std::string_view id) const {
  auto found = sync.statuses.find(std::string(id));
  return found != sync.statuses.end() && copy_question(found->second);
}

void DesktopApp::relay_close_sheet(const std::string& id) {
  const auto& sheet = ui_state().sheet;
  if (!sheet) return;
  const auto* use = std::get_if<ui::sheets::RelayUseCopy>(&*sheet);
  const auto* replace = std::get_if<ui::sheets::SyncReplace>(&*sheet);
  if ((use && use->vault == id) || (replace && replace->vault == id)) ui::close_sheet(*this);
}

void DesktopApp::relay_keep_receipts(const std::string& id, const std::vector<tovrel::sync::relay::Receipt>& receipts) {
  std::optional<std::uint64_t> own;
  if (auto link = vaults.registry->sync_link(id); link && vaults::is_valid_id(link->state) && link->relay) {
    own = link->relay->device_id;
  }
  std::uint64_t synced = 0;
  if (auto relay = relay_of(id)) {
    if (auto state = tovrel::sync::state::read(relay->config().state_path); state && *state) {
      synced = (*state)->last_remote_version;
    }
  }
  // A receipt tells the owner that another device took this Mac's version; an older one,
  // or one that cannot be judged without a synced version, would say something false.
  std::optional<tovrel::sync::relay::Receipt> newest;
  for (const auto& receipt : receipts) {
    if (synced == 0 || receipt.version < synced || (own && receipt.device_id == *own)) continue;
    if (!newest || receipt.at > newest->at) newest = receipt;
  }
  if (newest) sync.receipts.insert_or_assign(id, std::move(*newest));
  else sync.receipts.erase(id);
}

bool DesktopApp::relay_copies_apply(const std::string& id, Reply& reply) {
  if (auto* replaced = std::get_if<Reply::Replaced>(&reply.value)) {
    if (!replaced->result) {
      set_err(fmt::format("Tovrel did not replace the copy on the relay: {}.", replaced->result.error().text()));
      return true;
    }
    if (sync.notice && sync.notice->vault == id) sync.notice.reset();
    relay_synced_status(id);
    relay_close_sheet(id);
    set_ok("The relay has the vault of this Mac now. Your other Macs merge it at their next sync.");
    return true;
  }
  auto* used = std::get_if<Reply::UsedCopy>(&reply.value);
  if (!used) return false;
  if (!used->result) {
    const SyncError error = used->result.error();
    const bool passphrase = error.kind() == SyncErrorKind::NeedsPassphrase;
    if (passphrase || error.kind() == SyncErrorKind::Damaged) relay_close_sheet(id);
    if (auto relay = relay_of(id)) sync_take_result(id, tovrel::sync::VaultSync(*relay), used->result);
    if (passphrase) {
      set_note("The relay copy uses another passphrase than this vault. Type the passphrase of that copy to merge it.");
    } else if (error != SyncError::vault(vault::VaultErrorKind::Locked)) {
      set_err(fmt::format("Tovrel did not use the relay copy: {}.", error.text()));
    }
    return true;
  }
  if (sync.notice && sync.notice->vault == id) sync.notice.reset();
  sync_note_merge(id, used->result->merge);
  relay_synced_status(id);
  relay_close_sheet(id);
  set_ok("Tovrel merged the relay copy with this vault and uploaded the result. Relay sync goes on.");
  return true;
}

}  // namespace tovrel::desktop
