// The account device key of this computer: one ECDSA P-256 key, kept as a PKCS#8 secret in the
// system's key store, that signs every statement this computer makes to the account service.
// `AccountSigner` holds the loaded key and builds each statement itself, with the relay's
// own statement builders so that both sides sign and check the same bytes. `sign` refuses a
// text that does not begin with one of the accepted labels, and every statement builder
// refuses a field with a control character: fields are joined by NUL without escaping, so a
// field must not be able to carry a separator of its own.
// Thread-safety: an AccountSigner is immutable and shared through shared_ptr; signing takes
// no lock. A DeviceKeyStore is shared and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "connect/error.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::device_key {

using tovrel_relay::device::Bytes;
using tovrel_relay::device::ByteView;

enum class KeyStoreErrorKind : std::uint8_t { Unavailable, Cancelled, Gone, Other };

// A failure of a key store; `text` is the store's own words for Other.
struct KeyStoreError {
  KeyStoreErrorKind kind = KeyStoreErrorKind::Other;
  std::string text;
};

template <class T>
using KeyStoreResult = Expected<T, KeyStoreError>;

// A place that holds one account key.
class DeviceKeyStore {
 public:
  virtual ~DeviceKeyStore() = default;
  // The PKCS#8 bytes, or none when the store holds no key.
  virtual KeyStoreResult<std::optional<SecretBytes>> read() = 0;
  virtual KeyStoreResult<void> store(const SecretBytes& pkcs8) = 0;
  // Whether a key was removed.
  virtual KeyStoreResult<bool> remove() = 0;
  // The key store item's account name, or none when the store keeps no item.
  virtual std::optional<std::string> keychain_account() const = 0;
};

// The ConnectError a key store failure shows as.
ConnectError key_store_error(const KeyStoreError& error);

// The place of a new list entry: its 1-based version and the entry hash before it (none for
// the first entry).
struct ListPoint {
  std::uint64_t version = 1;
  std::optional<std::string_view> previous_hash;
};

// A signed list entry: the DER signature and the entry hash, which is the list's new head.
struct SignedEntry {
  Bytes signature;
  std::string entry_hash;
};

class AccountSigner {
 public:
  // The stored key, or a new one made and stored when the store has none.
  static ConnectResult<std::shared_ptr<const AccountSigner>> open_or_create(DeviceKeyStore& store);
  // The stored key, or none; never makes one.
  static ConnectResult<std::optional<std::shared_ptr<const AccountSigner>>> open(DeviceKeyStore& store);
  // Deletes the stored key; whether there was one.
  static ConnectResult<bool> forget(DeviceKeyStore& store);

  const Bytes& public_key() const { return key_.public_key(); }
  // base64url of the 65-byte public key: the device key text of every statement.
  const std::string& key_text() const { return key_text_; }

  // The DER signature of a text that begins with an accepted label and the byte after it.
  ConnectResult<Bytes> sign(ByteView text) const;

  ConnectResult<Bytes> sign_account(std::string_view origin, std::string_view recovery_key) const;
  ConnectResult<Bytes> sign_sign_in(std::string_view origin, std::string_view account_id, std::string_view nonce) const;
  ConnectResult<Bytes> sign_join(std::string_view origin, std::string_view account_id, std::string_view link_hash,
                                 std::string_view device_name) const;
  ConnectResult<Bytes> sign_join_cancel(std::string_view origin, std::string_view account_id,
                                        std::string_view link_hash) const;
  ConnectResult<Bytes> sign_recovery_rotate(std::string_view origin, std::string_view account_id,
                                            std::string_view current_recovery_key,
                                            std::string_view new_recovery_key) const;
  ConnectResult<Bytes> sign_peer_join(std::string_view origin, std::string_view other_account_id,
                                      std::string_view share_link_hash, std::string_view own_account_id,
                                      std::string_view root_key_text) const;
  // A device-list entry signed by this key.
  ConnectResult<SignedEntry> sign_list_entry(std::string_view origin, std::string_view account_id, ListPoint point,
                                             std::string_view op, std::string_view key,
                                             std::optional<std::string_view> link_hash,
                                             std::optional<std::string_view> name) const;
  // The first entry of a new device list, with this key as its root.
  ConnectResult<SignedEntry> sign_root(std::string_view origin, std::string_view account_id,
                                       std::optional<std::string_view> name) const;
  // A share-list entry signed by this key.
  ConnectResult<SignedEntry> sign_share_entry(std::string_view origin, std::string_view account_id, ListPoint point,
                                              std::string_view op, std::optional<std::string_view> account,
                                              std::optional<std::string_view> root,
                                              std::optional<std::string_view> team_id) const;

 private:
  explicit AccountSigner(tovrel_relay::device::DeviceKey key) : key_(std::move(key)), key_text_(key_.public_key_b64()) {}
  ConnectResult<SignedEntry> sign_entry(const Bytes& statement) const;

  tovrel_relay::device::DeviceKey key_;
  std::string key_text_;
};

// The device-list and share-list statements, for signing and for checking a chain. Absent
// optional fields are passed as "-".
Bytes list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                   std::string_view previous_hash, std::string_view op, std::string_view key,
                   std::string_view link_hash, std::string_view name, std::string_view by);
Bytes share_list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                         std::string_view previous_hash, std::string_view op, std::string_view account,
                         std::string_view root, std::string_view team_id, std::string_view by);

// base64url of the SHA-256 of a statement: the hash that names a list entry.
std::string entry_hash(ByteView statement);

}  // namespace tovrel::connect::device_key
