// Syncing a vault through a vault store of the owner's own hosted account (an account
// store) rather than a relay team that Macs join by device links: the account's device key
// signs in, the account service lists the store's devices, and heads are checked against
// the account's signer policy. Relay sync sits below the account client, so it names what
// it needs of the open account as `StoreAccount`, which the account client implements over
// its handle; the operations themselves are methods of `RelaySync` and the functions here.
//
// Thread-safety: a StoreAccount is used by one thread at a time, the one that holds the
// account for the call; the records are plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync/relay_client/join.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_client/session_key.hpp"
#include "sync/relay_client/signer_policy.hpp"
#include "sync/state.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay::connect {

// Why an account-store operation failed; `text` is what the owner reads.
class StoreError {
 public:
  enum class Kind : std::uint8_t {
    Sync,
    Connect,
    NotInStore,
    OtherConnect,
    NoRelayCopy,
    ShareUnverified,
    NotInSharedStore,
  };

  StoreError(SyncError error) : kind_(Kind::Sync), sync_(error) {}  // NOLINT(google-explicit-constructor)
  StoreError(SyncErrorKind kind) : StoreError(SyncError(kind)) {}   // NOLINT(google-explicit-constructor)
  explicit StoreError(Kind kind) : kind_(kind) {}
  // The account client's error, as its own sentence.
  static StoreError connect(std::string text);

  Kind kind() const { return kind_; }
  std::optional<SyncError> sync_error() const { return sync_; }
  std::string text() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Kind kind_;
  std::optional<SyncError> sync_;
  std::string connect_text_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// One device of an account store, as the account service lists it.
struct StoreDevice {
  std::uint64_t store_device_id = 0;
  std::string device_id;
  std::string account_id;
};

struct StoreView {
  std::string team_id;
  std::string vault_id;
  std::string name;
  std::string account_id;
  bool shared = false;
  std::vector<StoreDevice> devices;
};

// One device of the account, as the account view lists it.
struct AccountDevice {
  std::string device_id;
  std::string name;
};

// What registering the account's devices with a store did: the names added, and the
// names with the messages of those that failed (an empty name: the account view itself).
struct Registration {
  std::vector<std::string> added;
  std::vector<std::pair<std::string, std::string>> failed;
};

struct ConnectEnableReport {
  std::string store_team_id;
  std::uint64_t store_device_id = 0;
  std::string relay_url;
  std::vector<std::string> added;
  std::vector<std::pair<std::string, std::string>> failed;
};

// The account facts that decide whether a vault's store was deleted by a recovery; they
// come from the account's saved state, which needs no open account.
struct AccountFacts {
  std::string origin;
  std::string account_id;
  std::string public_key;
  std::optional<std::uint64_t> recovered_at;
};

enum class StoreDeleted : std::uint8_t { OwnAccountRecovered, SharerRecovered };

// The account's own failures that the store operations name themselves.
enum class AccountFault : std::uint8_t { Removed, SignedOut, BadAnswer, Conflict, NotKnown };

// The open hosted account, as the store operations use it.
class StoreAccount {
 public:
  virtual ~StoreAccount() = default;

  // The account service's origin; store relays must be this one.
  virtual std::string origin() const = 0;
  virtual std::string account_id() const = 0;
  // This device's id in the account.
  virtual std::string device_id() const = 0;
  virtual bool removed() const = 0;
  // The account's device key; none while signed out.
  virtual std::shared_ptr<const AccountSigner> signer() const = 0;
  virtual StoreError fault(AccountFault fault) const = 0;

  // The vault's store, made when the account has none for `vault_id` yet.
  virtual StoreResult<StoreView> create_vault_store(std::string_view vault_id, std::string_view name) = 0;
  virtual StoreResult<std::vector<StoreView>> vault_stores() = 0;
  // The signer policy after a fresh account view.
  virtual StoreResult<SignerPolicy> signer_policy() = 0;
  // The account's devices in the order of a fresh, verified account view.
  virtual StoreResult<std::vector<AccountDevice>> devices() = 0;
  // Opens the store `team_id` to another device of the account, of the last `devices` list.
  virtual StoreResult<void> register_store_device(std::string_view team_id, std::string_view device_id) = 0;
  // For a store shared by another account: whether the account's verified share list shows
  // the share, and the owner account it names; none when the list has no entry for it.
  virtual std::optional<std::string> share_owner(std::string_view team_id) = 0;
  // Deletes the account's store `team_id`, under the owner check that the caller holds.
  virtual StoreResult<void> delete_vault_store(std::string_view team_id) = 0;
};

// Registers the account's devices that `store` does not list yet; never this device.
Registration register_others(StoreAccount& account, const StoreView& store);
// A session for an account store that already lists this device, as a joined device that
// can download the store's copy or seat a vault; its signers sit in a slot of their own.
StoreResult<JoinedDevice> joined_from_store(StoreAccount& account, const StoreView& store);
// Whether the vault's account store was deleted by a recovery of this account; `sharer` is
// the owner account of a shared store whose owner was reset, if any.
std::optional<StoreDeleted> store_deleted(const AccountFacts& account, const SyncState& state,
                                          const std::optional<std::string>& reset_sharer);

}  // namespace tovrel::sync::relay::connect
