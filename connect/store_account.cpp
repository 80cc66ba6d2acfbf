/*
 * Puts the hosted account handle behind the store interface that relay sync calls. Each store call
 * goes to the borrowed handle, and its result is either copied into relay sync's own types or
 * turned into a store error that carries the account error's text. One piece of state links two
 * calls: `devices()` saves the account's device view, and `register_store_device()` hands that
 * saved list on, so the first has to run before the second.
 */
#include "connect/store_account.hpp"

#include <algorithm>

#include "connect/share/signers.hpp"

namespace tovrel::connect {
namespace {

namespace store = sync::relay::connect;

// Both structs are filled by position, so the order here must follow their declarations: two ids
// swapped could still compile. The empty last field is the device list that the loop fills.
store::StoreView view_of(const client::VaultStoreView& v) {
  store::StoreView out{v.team_id, v.vault_id, v.name, v.account_id, v.shared, {}};
  for (const auto& d : v.devices) out.devices.push_back({d.store_device_id, d.device_id, d.account_id});
  return out;
}

}  // namespace

sync::SyncResult<std::vector<std::uint8_t>> RelaySigner::sign(std::span<const std::uint8_t> message) const {
  auto signature = key_->sign(message);
  // Whatever made the key refuse or fail, relay sync sees only `Damaged`.
  if (!signature) return sync::fail(sync::SyncErrorKind::Damaged);
  return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

store::StoreError store_error(const ConnectError& error) { return store::StoreError::connect(error.text()); }

std::string StoreAccount::origin() const { return account_.state().origin; }

std::shared_ptr<const sync::AccountSigner> StoreAccount::signer() const {
  // An account without a signer gives null, not a wrapper around a null key, so callers can test
  // the result itself.
  if (!account_.signer()) return nullptr;
  return std::make_shared<const RelaySigner>(account_.signer());
}

store::StoreError StoreAccount::fault(store::AccountFault fault) const {
  switch (fault) {
    case store::AccountFault::Removed: return store_error(ConnectErrorKind::DeviceRemoved);
    case store::AccountFault::SignedOut: return store_error(ConnectErrorKind::SignedOut);
    case store::AccountFault::Conflict: return store_error(ConnectErrorKind::Conflict);
    case store::AccountFault::NotKnown: return store_error(ConnectErrorKind::NotKnown);
    case store::AccountFault::BadAnswer: break;
  }
  // Reached by `BadAnswer` and by any value outside the enum. With no `default` above, a compiler
  // that checks switches can point out a newly added fault.
  return store_error(ConnectErrorKind::BadAnswer);
}

store::StoreResult<store::StoreView> StoreAccount::create_vault_store(std::string_view vault_id, std::string_view name) {
  // The service answers a second "create" with the store it already holds for the vault,
  // which the create call refuses as a store it did not ask for; the own store is taken first.
  auto listed = account_.vault_stores();
  // Without the list it is unknown whether the vault already has a store, so a failed listing ends
  // the call before anything is created.
  if (!listed) return std::unexpected(store_error(listed.error()));
  for (const auto& held : *listed) {
    // The vault id alone is not enough: the store must also be the account's own. A match is
    // returned under the name it already has, and `name` is ignored.
    if (held.vault_id == vault_id && account_.is_own_store(held.team_id)) return view_of(held);
  }
  auto made = account_.create_vault_store(vault_id, name);
  if (!made) return std::unexpected(store_error(made.error()));
  return view_of(*made);
}

store::StoreResult<std::vector<store::StoreView>> StoreAccount::vault_stores() {
  auto listed = account_.vault_stores();
  if (!listed) return std::unexpected(store_error(listed.error()));
  std::vector<store::StoreView> out;
  for (const auto& v : *listed) out.push_back(view_of(v));
  return out;
}

store::StoreResult<sync::relay::SignerPolicy> StoreAccount::signer_policy() {
  auto policy = account_.signer_policy();
  if (!policy) return std::unexpected(store_error(policy.error()));
  return std::move(*policy);
}

store::StoreResult<std::vector<store::AccountDevice>> StoreAccount::devices() {
  auto view = account_.view();
  if (!view) return std::unexpected(store_error(view.error()));
  // The whole view is kept, unverified devices included, although the result leaves those out. A
  // failed view returns earlier and keeps the previous list.
  devices_ = view->devices;
  std::vector<store::AccountDevice> out;
  // Only devices that the verified list shows are opened to the store.
  for (const auto& d : devices_)
    if (d.verified) out.push_back({d.device_id, d.name});
  return out;
}

store::StoreResult<void> StoreAccount::register_store_device(std::string_view team_id, std::string_view device_id) {
  // Before the first successful `devices()` call this list is empty.
  auto done = account_.register_own_store_device(team_id, device_id, devices_);
  if (!done) return std::unexpected(store_error(done.error()));
  return {};
}

std::optional<std::string> StoreAccount::share_owner(std::string_view team_id) {
  const auto& state = account_.state();
  if (account_.is_own_store(team_id)) return state.account_id;
  const auto entry = std::ranges::find(state.stores, team_id, &share::StoreShare::team_id);
  if (entry == state.stores.end()) return std::nullopt;
  if (entry->owner == "self") return state.account_id;
  // A listed store counts as shared with this account only while its id is among the members. With
  // owner "A" and members "B" and "C", account "B" gets "A", while account "D" gets nothing.
  if (std::ranges::find(entry->members, state.account_id) == entry->members.end()) return std::nullopt;
  return entry->owner;
}

store::AccountFacts account_facts(const account::AccountState& state) {
  return {state.origin, state.account_id, state.public_key, state.recovered_at};
}

std::optional<std::string> reset_sharer(const account::AccountState& state, std::string_view team_id) {
  return share::reset_owner(state.peers, state.stores, team_id);
}

store::StoreResult<void> StoreAccount::delete_vault_store(std::string_view team_id) {
  // No owner check was passed in: nothing is sent.
  if (!check_) return std::unexpected(store_error(ConnectErrorKind::Forbidden));
  // `check_` is a pair, so the proof and its session are either both present or both absent.
  auto done = account_.delete_vault_store(team_id, check_->first, check_->second);
  if (!done) return std::unexpected(store_error(done.error()));
  return {};
}

}  // namespace tovrel::connect
