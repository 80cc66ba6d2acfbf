/*
 * Keeps the account's device key in a key store and signs statements with it. open, open_or_create
 * and forget talk to the store and map its failures through key_store_error. The statement methods
 * refuse fields with control characters, have a relay builder lay out the bytes, and hand them to
 * sign, which checks the label before using the key. List entries also pass through sign_entry,
 * which adds the hash that the next entry names as its previous one. Once a signer is open,
 * signing no longer needs the store.
 */
#include "connect/device_key.hpp"

#include <array>
#include <initializer_list>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/statements.hpp"

namespace tovrel::connect::device_key {
namespace {

namespace dev = tovrel_relay::device;

// A text is signed only when it begins with one of these, the byte after the label included.
// The account statements and relay sync's sign-in end their label with NUL, the sync head
// with a line feed.
constexpr std::array<std::string_view, 11> kAcceptedPrefixes = {
    std::string_view("tovrel-connect account v1\0", 26),
    std::string_view("tovrel-connect sign-in v1\0", 26),
    std::string_view("tovrel-connect join v1\0", 23),
    std::string_view("tovrel-connect join-cancel v1\0", 30),
    std::string_view("tovrel-connect device-list v1\0", 30),
    std::string_view("tovrel-connect recover v1\0", 26),
    std::string_view("tovrel-connect recovery-rotate v1\0", 34),
    std::string_view("tovrel-connect share-list v1\0", 29),
    std::string_view("tovrel-connect peer-join v1\0", 28),
    std::string_view("tovrel-relay sign-in v1\0", 24),
    std::string_view("tovrel-relay-sync-head-v1\n", 26),
};

ConnectError fail(ConnectErrorKind kind) { return ConnectError(kind); }

// Every field of a statement: a control character (NUL above all) would let one field pass
// for two.
bool clean_fields(std::initializer_list<std::string_view> fields) {
  for (auto field : fields)
    if (dev::has_control(field)) return false;
  return true;
}

// An absent field passes, because the callers write "-" in its place.
bool clean_optional(std::initializer_list<std::optional<std::string_view>> fields) {
  for (const auto& field : fields)
    if (field && dev::has_control(*field)) return false;
  return true;
}

}  // namespace

// Keeps the kind and drops the store's own text. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a kind is added; a value not listed ends as
// LocalFailure.
ConnectError key_store_error(const KeyStoreError& error) {
  switch (error.kind) {
    case KeyStoreErrorKind::Unavailable: return fail(ConnectErrorKind::KeychainUnavailable);
    case KeyStoreErrorKind::Cancelled: return fail(ConnectErrorKind::TouchIdCancelled);
    case KeyStoreErrorKind::Gone: return fail(ConnectErrorKind::KeyGone);
    case KeyStoreErrorKind::Other: break;
  }
  return fail(ConnectErrorKind::LocalFailure);
}

// Has three outcomes: an error, success with an empty optional when the store holds no key, and
// success with a signer. A caller has to test both layers.
ConnectResult<std::optional<std::shared_ptr<const AccountSigner>>> AccountSigner::open(DeviceKeyStore& store) {
  auto read = store.read();
  if (!read) return std::unexpected(key_store_error(read.error()));
  if (!*read) return std::optional<std::shared_ptr<const AccountSigner>>();
  // Stored bytes that do not parse are reported as KeyGone, not as an empty store. open_or_create
  // therefore stops with the error and does not write a new key over them.
  auto key = dev::DeviceKey::from_pkcs8((*read)->bytes());
  if (!key) return std::unexpected(fail(ConnectErrorKind::KeyGone));
  return std::optional<std::shared_ptr<const AccountSigner>>(
      std::shared_ptr<const AccountSigner>(new AccountSigner(std::move(*key))));
}

// Makes a key only after a read that succeeded and found none. An unavailable store or a cancelled
// read returns its error from open, so a passing failure does not replace the device's key.
ConnectResult<std::shared_ptr<const AccountSigner>> AccountSigner::open_or_create(DeviceKeyStore& store) {
  auto opened = open(store);
  if (!opened) return std::unexpected(opened.error());
  if (*opened) return std::move(**opened);
  auto key = dev::DeviceKey::generate();
  if (!key) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  // The new key is kept only when the store took it; otherwise it is dropped (and wiped).
  if (auto stored = store.store(key->pkcs8()); !stored) return std::unexpected(key_store_error(stored.error()));
  // Moved only now, since the store call above still needed the key's PKCS#8 bytes. The
  // constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const AccountSigner>(new AccountSigner(std::move(*key)));
}

// False means there was nothing to remove and is not a failure. Signers opened earlier hold their
// own key and can still sign.
ConnectResult<bool> AccountSigner::forget(DeviceKeyStore& store) {
  auto removed = store.remove();
  if (!removed) return std::unexpected(key_store_error(removed.error()));
  return *removed;
}

// The one place that uses the private key, so the label check covers the statement methods too.
// The prefixes include the byte after the label: without the NUL, "tovrel-connect account v1"
// would also match a text starting "tovrel-connect account v10". The table spells out the lengths
// because a plain literal would end at that NUL; here 25 characters and the NUL make 26.
ConnectResult<Bytes> AccountSigner::sign(ByteView text) const {
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  bool accepted = false;
  for (auto prefix : kAcceptedPrefixes) accepted = accepted || view.starts_with(prefix);
  if (!accepted) return std::unexpected(fail(ConnectErrorKind::KeyMismatch));
  auto signature = key_.sign(text);
  if (!signature) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  return std::move(*signature);
}

// key_text_ is left out of the check here and in the methods below, as it is base64url of the
// signer's own key and has no control characters.
ConnectResult<Bytes> AccountSigner::sign_account(std::string_view origin, std::string_view recovery_key) const {
  if (!clean_fields({origin, recovery_key})) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::account_message(origin, key_text_, recovery_key));
}

ConnectResult<Bytes> AccountSigner::sign_sign_in(std::string_view origin, std::string_view account_id,
                                                 std::string_view nonce) const {
  if (!clean_fields({origin, account_id, nonce})) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::account_sign_in_message(origin, account_id, key_text_, nonce));
}

ConnectResult<Bytes> AccountSigner::sign_join(std::string_view origin, std::string_view account_id,
                                              std::string_view link_hash, std::string_view device_name) const {
  if (!clean_fields({origin, account_id, link_hash, device_name}))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::account_join_message(origin, account_id, link_hash, key_text_, device_name));
}

ConnectResult<Bytes> AccountSigner::sign_join_cancel(std::string_view origin, std::string_view account_id,
                                                     std::string_view link_hash) const {
  if (!clean_fields({origin, account_id, link_hash})) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::account_join_cancel_message(origin, account_id, link_hash, key_text_));
}

// The current key comes before the new one. Both are string views, so swapping them compiles and
// signs a different statement.
ConnectResult<Bytes> AccountSigner::sign_recovery_rotate(std::string_view origin, std::string_view account_id,
                                                         std::string_view current_recovery_key,
                                                         std::string_view new_recovery_key) const {
  if (!clean_fields({origin, account_id, current_recovery_key, new_recovery_key}))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::account_recovery_rotate_message(origin, account_id, key_text_, current_recovery_key,
                                                   new_recovery_key));
}

// The other account comes before the own one, and this signer's key text goes last, after the root
// key text. The five arguments share one type, so the compiler does not catch a wrong order.
ConnectResult<Bytes> AccountSigner::sign_peer_join(std::string_view origin, std::string_view other_account_id,
                                                   std::string_view share_link_hash, std::string_view own_account_id,
                                                   std::string_view root_key_text) const {
  if (!clean_fields({origin, other_account_id, share_link_hash, own_account_id, root_key_text}))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign(dev::peer_join_message(origin, other_account_id, share_link_hash, own_account_id, root_key_text,
                                     key_text_));
}

// Signature and hash come from the same bytes. The hash leaves the signature out, so it can be
// rebuilt from the entry's fields without the private key. Callers check the fields first, because
// nothing but the label is checked from here on.
ConnectResult<SignedEntry> AccountSigner::sign_entry(const Bytes& statement) const {
  auto signature = sign(statement);
  if (!signature) return std::unexpected(signature.error());
  return SignedEntry{std::move(*signature), entry_hash(statement)};
}

// ListPoint{2, "h"} with op add, key K, no link hash and name Mac gives the fields 2, h, add, K,
// -, Mac and then this signer's key text. Since an absent field becomes "-", a name that is really
// "-" gives the same bytes as no name.
ConnectResult<SignedEntry> AccountSigner::sign_list_entry(std::string_view origin, std::string_view account_id,
                                                          ListPoint point, std::string_view op, std::string_view key,
                                                          std::optional<std::string_view> link_hash,
                                                          std::optional<std::string_view> name) const {
  if (!clean_fields({origin, account_id, op, key}) || !clean_optional({point.previous_hash, link_hash, name}))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign_entry(list_message(origin, account_id, point.version, point.previous_hash.value_or("-"), op, key,
                                 link_hash.value_or("-"), name.value_or("-"), key_text_));
}

// Version 1 with no previous hash starts the chain, and the same key text stands both as the
// listed key and as the signing one. The field check happens in sign_list_entry.
ConnectResult<SignedEntry> AccountSigner::sign_root(std::string_view origin, std::string_view account_id,
                                                    std::optional<std::string_view> name) const {
  return sign_list_entry(origin, account_id, ListPoint{1, std::nullopt}, "root", key_text_, std::nullopt, name);
}

ConnectResult<SignedEntry> AccountSigner::sign_share_entry(std::string_view origin, std::string_view account_id,
                                                           ListPoint point, std::string_view op,
                                                           std::optional<std::string_view> account,
                                                           std::optional<std::string_view> root,
                                                           std::optional<std::string_view> team_id) const {
  if (!clean_fields({origin, account_id, op}) || !clean_optional({point.previous_hash, account, root, team_id}))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return sign_entry(share_list_message(origin, account_id, point.version, point.previous_hash.value_or("-"), op,
                                       account.value_or("-"), root.value_or("-"), team_id.value_or("-"), key_text_));
}

// Builds the bytes without checking the fields; for signing, that check sits in sign_list_entry,
// before this call.
Bytes list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                   std::string_view previous_hash, std::string_view op, std::string_view key,
                   std::string_view link_hash, std::string_view name, std::string_view by) {
  // The relay's builder writes "-" for an absent field, so "-" passed here comes out the same.
  return dev::account_list_message(
      origin, dev::ListStatement{account_id, version, previous_hash, op, key, link_hash, name, by});
}

Bytes share_list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                         std::string_view previous_hash, std::string_view op, std::string_view account,
                         std::string_view root, std::string_view team_id, std::string_view by) {
  return dev::share_list_message(
      origin, dev::ShareStatement{account_id, version, previous_hash, op, account, root, team_id, by});
}

// A SHA-256 digest has 32 bytes, which make 43 base64url characters without padding.
std::string entry_hash(ByteView statement) { return codec::base64url_encode(crypto::sha256(statement)); }

}  // namespace tovrel::connect::device_key
