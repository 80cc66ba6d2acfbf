/*
 * Creates and loads device key pairs, derives recovery pairs from codes, and checks the public
 * keys and signatures that others present. Texts pass a length check, strict base64url decoding
 * and a size check before any curve work. Failures of the crypto library or the random source come
 * back as an empty optional, so callers must test each result before use.
 */
#include "relay/device/keys.hpp"

#include "common/codec.hpp"
#include "common/random.hpp"

namespace tovrel_relay::device {
namespace {

constexpr std::string_view kRecoveryLabel = "tovrel-connect recovery key v1";

}  // namespace

std::optional<DeviceKey> DeviceKey::generate() {
  auto key = tovrel::crypto::P256Key::generate();
  if (!key) return std::nullopt;
  auto der = key->to_pkcs8_der();
  if (!der) return std::nullopt;
  // The public point is taken before the pair is moved into the new object; afterwards the pair
  // may no longer be read.
  Bytes point = key->public_key();
  return DeviceKey(std::move(*key), std::move(*der), std::move(point));
}

std::optional<DeviceKey> DeviceKey::from_pkcs8(ByteView der) {
  auto key = tovrel::crypto::P256Key::from_pkcs8_der(der);
  if (!key) return std::nullopt;
  Bytes point = key->public_key();
  // Keeps the document as it was given instead of encoding the parsed pair again.
  return DeviceKey(std::move(*key), tovrel::SecretBytes(der), std::move(point));
}

std::string DeviceKey::public_key_b64() const { return encode_b64(public_key_); }

std::optional<Bytes> DeviceKey::sign(ByteView message) const {
  auto signature = key_.sign_der(message);
  if (!signature) return std::nullopt;
  return std::move(*signature);
}

std::optional<Bytes> decode_public_key(std::string_view text) {
  auto bytes = decode_public_key_form(text);
  if (!bytes || !tovrel::crypto::p256_public_key_valid(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<Bytes> decode_public_key_form(std::string_view text) {
  // The limit is only an upper bound that spares decoding long text; the exact size is checked on
  // the decoded bytes.
  if (text.size() > kPublicKeyTextMax) return std::nullopt;
  auto bytes = decode_b64(text);
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 0x04) return std::nullopt;
  return bytes;
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  // DER signatures vary in length, so only their upper bound is tested, while the key must have
  // its one exact size.
  if (public_key.size() != kPublicKeyBytes || signature.size() > kMaxSignatureBytes) return false;
  return tovrel::crypto::p256_verify_der(public_key, message, signature);
}

std::optional<RecoveryKey> RecoveryKey::from_code(ByteView code) {
  // Room for the whole input is reserved at once: 30 label bytes, the zero byte and the code.
  tovrel::SecretBytes input = tovrel::SecretBytes::with_capacity(kRecoveryLabel.size() + 1 + code.size());
  input.append(kRecoveryLabel);
  input.push_back(0);
  input.append(code);
  auto digest = tovrel::crypto::sha256(input.bytes());
  auto key = tovrel::crypto::Ed25519Key::from_seed(digest);
  // The digest is the private seed. It is wiped before the result is tested, so the failure path
  // leaves no copy in this buffer either.
  tovrel::wipe(digest.data(), digest.size());
  if (!key) return std::nullopt;
  return RecoveryKey(std::move(*key));
}

std::string RecoveryKey::public_key_b64() const {
  const auto key = public_key();
  return encode_b64(key);
}

std::optional<Bytes> decode_recovery_key(std::string_view text) {
  // 32 bytes are 256 bits: 42 characters carry 252 and the 43rd carries the last 4, so no other
  // length can be right.
  if (text.size() != kRecoveryKeyText) return std::nullopt;
  auto bytes = decode_b64(text);
  if (!bytes || bytes->size() != kRecoveryKeyBytes) return std::nullopt;
  return bytes;
}

bool verify_recovery(ByteView public_key, ByteView message, ByteView signature) {
  // Unlike DER signatures, Ed25519 signatures have one fixed length, hence the exact comparison.
  if (public_key.size() != kRecoveryKeyBytes || signature.size() != kRecoverySignatureBytes) return false;
  return tovrel::crypto::ed25519_verify(public_key, message, signature);
}

std::optional<std::string> new_nonce() {
  auto bytes = tovrel::random_bytes(kNonceBytes);
  if (!bytes) return std::nullopt;
  return encode_b64(*bytes);
}

std::optional<Bytes> decode_b64(std::string_view text) { return tovrel::codec::base64url_decode_strict(text); }

std::string encode_b64(ByteView bytes) { return tovrel::codec::base64url_encode(bytes); }

}  // namespace tovrel_relay::device
