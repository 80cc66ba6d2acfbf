/*
 * Gives a session's public key and signatures from the account signer if one is set, else from the
 * device key, which the other constructor fills.
 */
#include "sync/relay_client/session_key.hpp"

#include "common/codec.hpp"

namespace tovrel::sync::relay {

SessionKey::SessionKey(relay_crypto::DeviceKey key) : device_(std::move(key)) {}

SessionKey::SessionKey(std::shared_ptr<const AccountSigner> signer) : signer_(std::move(signer)) {}

std::span<const std::uint8_t> SessionKey::public_key() const {
  if (signer_) return signer_->public_key();
  return device_->public_key();
}

std::string SessionKey::public_key_b64() const { return codec::base64url_encode(public_key()); }

SyncResult<std::vector<std::uint8_t>> SessionKey::sign(std::span<const std::uint8_t> message) const {
  // The device key's own errors pass through; only the account signer's are replaced below.
  if (!signer_) return device_->sign(message);
  auto signature = signer_->sign(message);
  if (!signature) return fail(SyncErrorKind::Damaged);
  return signature;
}

}  // namespace tovrel::sync::relay
