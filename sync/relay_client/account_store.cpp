/*
 * Ties a vault to a relay store that belongs to an account. `store_session` asks the account for
 * the vault's store and builds a session for this device; `enable_on_connect_in` puts that session
 * to use by seating the device in the vault, writing the sync state, publishing the session and
 * registering the account's other devices. `joined_from_store` builds a session for a store the
 * device is already listed in, and `store_deleted` decides from saved state whether an account
 * recovery ended the store. Failures come back as StoreError, whose text is written for the user.
 */
#include "sync/relay_client/account_store.hpp"

#include <algorithm>

#include "sync/relay_client/names.hpp"
#include "sync/relay_client/pass.hpp"
#include "sync/relay_sync.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay::connect {
namespace {

using vault::VaultErrorKind;

// Compared as a whole in StoreError::text, so a changed word or full stop here would let the raw
// sentence through.
constexpr std::string_view kNotOnConnect = "This account is not on Tovrel Connect.";

// Changes ASCII letters only; an empty text or another first character comes back as it was.
std::string upper_first(std::string text) {
  if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
  return text;
}

// Lets two spellings of one origin compare equal: "host//" and "host" both give "host". The result
// views the caller's string and must not outlive it.
std::string_view without_trailing_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// The pointer leads into `store.devices`, so it is good only while that list lives unchanged. Null
// means that the device is not listed.
const StoreDevice* listed(const StoreView& store, std::string_view device_id) {
  auto found = std::ranges::find(store.devices, device_id, &StoreDevice::device_id);
  return found == store.devices.end() ? nullptr : &*found;
}

}  // namespace

StoreError StoreError::connect(std::string text) {
  StoreError error(Kind::Connect);
  error.connect_text_ = std::move(text);
  return error;
}

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Sync: return upper_first(sync_->text());
    case Kind::Connect:
      if (connect_text_ == kNotOnConnect) return "This account is not on Tovrel Connect, so this vault stays on this computer.";
      return connect_text_;
    case Kind::NotInStore:
      return "This computer is not in the Tovrel Connect copy of this vault yet. On a computer that syncs it through Tovrel "
             "Connect, open Settings \u203a Connect: that computer adds this one. Then try again.";
    case Kind::OtherConnect: return "This vault syncs through another Tovrel Connect than the account of this computer.";
    case Kind::NoRelayCopy: return "This vault has no relay copy to move.";
    case Kind::ShareUnverified:
      return "This vault is shared with another account, and this device has not verified the share yet. Open "
             "Settings \u203a Connect, then try again.";
    case Kind::NotInSharedStore:
      return "This device is not in the shared copy of this vault yet. It is added when the person who shares the "
             "vault opens Tovrel on a device that syncs it. Then try again.";
  }
  return connect_text_;
}

// Failures are collected, not returned: one device that cannot be registered does not stop the
// rest. When the device list itself cannot be read, the report holds a single failure with an
// empty name.
Registration register_others(StoreAccount& account, const StoreView& store) {
  Registration report;
  auto devices = account.devices();
  if (!devices) {
    report.failed.emplace_back(std::string(), devices.error().text());
    return report;
  }
  const std::string self = account.device_id();
  for (const auto& device : *devices) {
    // With account devices A, B and C, this one being A and the store listing A and B, only C is
    // registered. Running it again therefore skips devices that the store's view already lists.
    if (device.device_id == self || listed(store, device.device_id) != nullptr) continue;
    if (auto done = account.register_store_device(store.team_id, device.device_id); done) {
      report.added.push_back(device.name);
    } else {
      report.failed.emplace_back(device.name, done.error().text());
    }
  }
  return report;
}

StoreResult<JoinedDevice> joined_from_store(StoreAccount& account, const StoreView& store) {
  std::optional<std::string> owner = account.share_owner(store.team_id);
  // The owner decides below whose store the session is opened for, so a shared store with no known
  // owner stops here.
  if (store.shared && !owner) return std::unexpected(StoreError(StoreError::Kind::ShareUnverified));
  auto url = RelayUrl::parse(account.origin());
  if (!url) return std::unexpected(StoreError(url.error()));
  // No owner means an unshared store, which counts as the account's own. The flag only picks the
  // error: a sharer's device has to add this one, or one of the account's own devices does.
  const bool other_owner = owner && *owner != account.account_id();
  const auto* device = listed(store, account.device_id());
  // A listed device with store id 0 has no usable id for a session and is treated like one that is
  // not listed.
  if (device == nullptr || device->store_device_id == 0) {
    return std::unexpected(StoreError(other_owner ? StoreError::Kind::NotInSharedStore : StoreError::Kind::NotInStore));
  }
  if (account.removed()) return std::unexpected(account.fault(AccountFault::Removed));
  auto signer = account.signer();
  if (!signer) return std::unexpected(account.fault(AccountFault::SignedOut));
  auto policy = account.signer_policy();
  if (!policy) return std::unexpected(policy.error());
  auto signers = std::make_shared<SignerSlot>();
  // The policy goes into the slot before the session sees it. The session and the joined device
  // then share this one slot.
  signers->set(std::move(*policy));
  auto session = std::make_shared<Session>(std::move(*url), store.team_id, SessionKey(std::move(signer)),
                                           device->store_device_id);
  session->for_store_of(owner.value_or(account.account_id())).with_shared_signers(signers);
  JoinedDevice joined(std::move(session), store.name);
  joined.set_signers(std::move(signers));
  return joined;
}

// Returns a reason only when the saved state belongs to this account's relay and a recovery
// explains the loss; in other cases the answer is empty.
std::optional<StoreDeleted> store_deleted(const AccountFacts& account, const SyncState& state,
                                          const std::optional<std::string>& reset_sharer) {
  if (state.transport != TransportKind::Relay || !state.team_id || !state.relay_url) return std::nullopt;
  if (without_trailing_slashes(*state.relay_url) != without_trailing_slashes(account.origin)) return std::nullopt;
  // A recovery alone is not enough, the key must have changed as well: a state saved with key K1
  // while the account now has K2 matches, but one that already holds K2 goes on to the sharer
  // check.
  if (account.recovered_at && state.store_account == account.account_id && state.store_key &&
      *state.store_key != account.public_key) {
    return StoreDeleted::OwnAccountRecovered;
  }
  if (!reset_sharer) return std::nullopt;
  // A state that names no store account cannot rule the sharer out, so the reset counts. If it
  // names account 7 and the reset sharer is 9, the store is someone else's and the answer is
  // empty.
  if (!state.store_account || *state.store_account == *reset_sharer) return StoreDeleted::SharerRecovered;
  return std::nullopt;
}

}  // namespace tovrel::sync::relay::connect

namespace tovrel::sync {

namespace store = relay::connect;
using store::StoreError;
using store::StoreResult;
using vault::VaultErrorKind;

// Slot, origin, removal and signer are checked before create_vault_store, so a call refused for
// one of them asks the account for no store. Later failures can leave the store in place.
StoreResult<std::pair<std::shared_ptr<relay::Session>, store::StoreView>> RelaySync::store_session(
    store::StoreAccount& account, std::string_view vault_id, std::string_view vault_name) const {
  auto slot = session_slot();
  if (!slot) return std::unexpected(StoreError(SyncError::vault(VaultErrorKind::Locked)));
  auto url = relay::configured_url(config_);
  if (!url) return std::unexpected(StoreError(url.error()));
  std::string origin = account.origin();
  while (origin.ends_with('/')) origin.pop_back();
  if (url->origin != origin) return std::unexpected(StoreError(StoreError::Kind::OtherConnect));
  if (account.removed()) return std::unexpected(account.fault(store::AccountFault::Removed));
  auto signer = account.signer();
  if (!signer) return std::unexpected(account.fault(store::AccountFault::SignedOut));
  auto made = account.create_vault_store(vault_id, relay::clean_name(vault_name, "Vault"));
  if (!made) return std::unexpected(made.error());
  const auto device = std::ranges::find(made->devices, account.device_id(), &store::StoreDevice::device_id);
  if (device == made->devices.end()) return std::unexpected(StoreError(StoreError::Kind::NotInStore));
  // Being listed without an id is a bad answer from the account here, whereas `joined_from_store`
  // reports it as not being in the store.
  if (device->store_device_id == 0) return std::unexpected(account.fault(store::AccountFault::BadAnswer));
  auto policy = account.signer_policy();
  if (!policy) return std::unexpected(policy.error());
  // The policy first: a session that the signer lets sign in never meets an empty policy.
  set_account_signers(std::move(*policy));
  set_account_signer(signer);
  // The signer and the URL are moved away here, so set_account_signer must have been given the
  // signer before this.
  auto session = std::make_shared<relay::Session>(std::move(*url), made->team_id, relay::SessionKey(std::move(signer)),
                                                  device->store_device_id, slot->removal());
  session->for_store_of(account.account_id()).with_shared_signers(slot->signers());
  return std::pair(std::move(session), std::move(*made));
}

StoreResult<store::ConnectEnableReport> RelaySync::enable_on_connect_shared(vault::SharedVaultSlot slot,
                                                                            const SameVault& same_vault,
                                                                            store::StoreAccount& account,
                                                                            std::string_view vault_name) const {
  SharedSlot access(std::move(slot), same_vault);
  return enable_on_connect_access(access, account, vault_name);
}

StoreResult<store::ConnectEnableReport> RelaySync::enable_on_connect_access(SharedSlot& access,
                                                                            store::StoreAccount& account,
                                                                            std::string_view vault_name) const {
  // The lock is held for the whole enabling, and `stopped` is asked after taking it, so a stop
  // that happened during the wait is noticed. `enable_on_connect_in` takes no lock itself and
  // relies on this one.
  std::lock_guard work(run_lock());
  if (stopped()) return std::unexpected(StoreError(SyncError::vault(VaultErrorKind::Locked)));
  return enable_on_connect_in(access, account, vault_name);
}

StoreResult<store::ConnectEnableReport> RelaySync::enable_on_connect_in(SharedSlot& access,
                                                                        store::StoreAccount& account,
                                                                        std::string_view vault_name) const {
  auto existing = state::read(config_.state_path);
  if (!existing) return std::unexpected(StoreError(existing.error()));
  // An existing state of either transport blocks enabling, so a vault that syncs through a folder
  // is refused as well.
  if (*existing) return std::unexpected(StoreError(SyncErrorKind::AlreadyEnabled));
  std::string vault_id;
  // The vault is touched only inside `access.with`. Copying the id out lets the account calls in
  // `store_session` run outside it.
  auto identity = access.with([&](vault::Vault& vault) -> SyncStatus {
    auto id = mapped(vault.sync_identity());
    if (!id) return fail(id.error());
    vault_id = id->vault_id;
    return {};
  });
  if (!identity) return std::unexpected(StoreError(identity.error()));

  auto made = store_session(account, vault_id, vault_name);
  if (!made) return std::unexpected(made.error());
  // These names refer into `made`, which has to stay alive to the end of the function.
  auto& [session, view] = *made;
  forget_refusal();

  // Holds a value because `store_session` gave the session a nonzero device id.
  const auto device = *session->device_id();
  // The seat goes into the vault before the state file is written: if seating fails, no state is
  // left that claims the vault is enabled.
  auto seated = access.with([&](vault::Vault& vault) -> SyncStatus {
    return mapped(vault.set_account_relay_device(session->url().origin, view.team_id, static_cast<std::int64_t>(device),
                                                 session->key().public_key()));
  });
  if (!seated) return std::unexpected(StoreError(seated.error()));
  SyncState s = SyncState::make_relay(session->url().origin, view.team_id, device, vault_id);
  session->mark_store(s);
  auto written = [&]() -> SyncStatus {
    if (auto ok = state::ensure_private_dir(config_.state_dir); !ok) return ok;
    return state::write(config_.state_path, s);
  }();
  if (!written) {
    // The vault keeps no seat without its sync state; the store and its devices stay.
    (void)access.with([](vault::Vault& vault) -> SyncStatus {
      if (auto dropped = mapped(vault.remove_relay_device()); !dropped) return fail(dropped.error());
      return {};
    });
    // The caller gets the write's error even when removing the seat failed too.
    return std::unexpected(StoreError(written.error()));
  }
  // Published only once seat and state are both stored, so a failed enabling leaves no session in
  // the slot.
  session_slot()->put(session);

  // Enabling is complete by now. Devices that could not be registered appear in the report and
  // undo nothing.
  auto registered = store::register_others(account, view);
  return store::ConnectEnableReport{view.team_id, device, session->url().origin, std::move(registered.added),
                                    std::move(registered.failed)};
}

StoreResult<store::Registration> RelaySync::register_account_devices(store::StoreAccount& account) const {
  auto s = relay_state();
  if (!s) return std::unexpected(StoreError(s.error()));
  if (!s->team_id) return std::unexpected(StoreError(SyncErrorKind::NotEnabled));
  auto stores = account.vault_stores();
  if (!stores) return std::unexpected(stores.error());
  // Team and vault must both match, so a store of the same vault under another team is not taken
  // for this one.
  const auto found = std::ranges::find_if(
      *stores, [&](const store::StoreView& v) { return v.team_id == *s->team_id && v.vault_id == s->vault_id; });
  if (found == stores->end()) return std::unexpected(StoreError(StoreError::Kind::NotInStore));
  return store::register_others(account, *found);
}

}  // namespace tovrel::sync
