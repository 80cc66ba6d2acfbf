// The open hosted account as relay sync's account stores use it: the account's device key
// as the signer that signs relay sign-ins and sync heads, and the account handle's store
// calls, device view and share list behind relay sync's `StoreAccount`. The account facts
// that tell whether a vault's store went with a recovery come from the saved state alone.
//
// Thread-safety: `RelaySigner` is immutable and may sign from any thread. A `StoreAccount`
// borrows the handle for one call on the thread that holds the account.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connect/account_client/account.hpp"
#include "connect/device_key.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/relay_client/session_key.hpp"

namespace tovrel::connect {

class RelaySigner final : public sync::AccountSigner {
 public:
  explicit RelaySigner(std::shared_ptr<const device_key::AccountSigner> key) : key_(std::move(key)) {}
  std::span<const std::uint8_t> public_key() const override { return key_->public_key(); }
  // Only a relay sign-in or a sync head: the account key refuses any other text.
  sync::SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override;
  const std::shared_ptr<const device_key::AccountSigner>& key() const { return key_; }

 private:
  std::shared_ptr<const device_key::AccountSigner> key_;
};

class StoreAccount final : public sync::relay::connect::StoreAccount {
 public:
  explicit StoreAccount(account::ConnectAccount& account) : account_(account) {}
  // With the owner check that allows deleting one of the account's stores.
  StoreAccount(account::ConnectAccount& account, broker::approvals::owner_auth::OwnerProof proof,
               broker::approvals::owner_auth::Epoch session)
      : account_(account), check_(std::pair(std::move(proof), std::move(session))) {}

  std::string origin() const override;
  std::string account_id() const override { return account_.state().account_id; }
  std::string device_id() const override { return account_.state().device_id; }
  bool removed() const override { return account_.removed(); }
  std::shared_ptr<const sync::AccountSigner> signer() const override;
  sync::relay::connect::StoreError fault(sync::relay::connect::AccountFault fault) const override;

  sync::relay::connect::StoreResult<sync::relay::connect::StoreView> create_vault_store(std::string_view vault_id,
                                                                                       std::string_view name) override;
  sync::relay::connect::StoreResult<std::vector<sync::relay::connect::StoreView>> vault_stores() override;
  sync::relay::connect::StoreResult<sync::relay::SignerPolicy> signer_policy() override;
  sync::relay::connect::StoreResult<std::vector<sync::relay::connect::AccountDevice>> devices() override;
  sync::relay::connect::StoreResult<void> register_store_device(std::string_view team_id,
                                                                std::string_view device_id) override;
  std::optional<std::string> share_owner(std::string_view team_id) override;
  sync::relay::connect::StoreResult<void> delete_vault_store(std::string_view team_id) override;

 private:
  account::ConnectAccount& account_;
  std::vector<client::DeviceView> devices_;  // of the last view
  std::optional<std::pair<broker::approvals::owner_auth::OwnerProof, broker::approvals::owner_auth::Epoch>> check_;
};

// The store error of an account failure, in its own words.
sync::relay::connect::StoreError store_error(const ConnectError& error);
// What the saved account state says about its recoveries.
sync::relay::connect::AccountFacts account_facts(const account::AccountState& state);
// The owner of a shared store `team_id` whose owner account was reset, from the saved state.
std::optional<std::string> reset_sharer(const account::AccountState& state, std::string_view team_id);

}  // namespace tovrel::connect
