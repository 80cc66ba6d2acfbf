// Who a relay session signs as: this computer's own device key for a relay team, or the hosted
// account's device key for a vault store of the account, which the account client holds
// and relay sync only borrows through `AccountSigner`. Also the slot through which sessions
// of account stores read which keys may sign heads, so that a new policy reaches a session
// that is already signed in.
//
// Thread-safety: a SessionKey is immutable and may sign from several threads; a SignerSlot
// has one mutex, held only to copy the policy in or out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/relay_client/signer_policy.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync {

// The hosted account's device key as relay sync sees it; the account client implements it.
class AccountSigner {
 public:
  virtual ~AccountSigner() = default;
  // The 65-byte uncompressed P-256 point.
  virtual std::span<const std::uint8_t> public_key() const = 0;
  // The DER signature of a relay sign-in text or a sync head text.
  virtual SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const = 0;
};

}  // namespace tovrel::sync

namespace tovrel::sync::relay {

class SessionKey {
 public:
  // Implicit: every team-relay session signs with a device key.
  SessionKey(relay_crypto::DeviceKey key);  // NOLINT(google-explicit-constructor)
  explicit SessionKey(std::shared_ptr<const AccountSigner> signer);

  bool is_account() const { return signer_ != nullptr; }
  std::span<const std::uint8_t> public_key() const;
  std::string public_key_b64() const;
  // A failure of the account key to sign reads as a damaged copy: nothing else can be said.
  SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;
  // The device key of a team-relay session; none for the account key.
  const relay_crypto::DeviceKey* device_key() const { return device_ ? &*device_ : nullptr; }

 private:
  std::optional<relay_crypto::DeviceKey> device_;
  std::shared_ptr<const AccountSigner> signer_;
};

// The signer policy that sessions of account stores read at every head check.
class SignerSlot {
 public:
  std::optional<SignerPolicy> get() const {
    std::lock_guard lock(mutex_);
    return policy_;
  }
  void set(std::optional<SignerPolicy> policy) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SignerPolicy> policy_;
};

}  // namespace tovrel::sync::relay
