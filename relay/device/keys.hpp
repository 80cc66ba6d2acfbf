// The keys the relay's devices prove themselves with: ECDSA P-256 device keys (65-byte
// uncompressed public points, DER signatures of at most 72 bytes) and the Ed25519 recovery
// key that an account's recovery code stands for, of which the relay keeps only the public
// half. Binary values travel as base64url without padding; readers refuse padding.
// Keys are immutable after creation; every function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/secret.hpp"

namespace tovrel_relay::device {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kPublicKeyBytes = 65;
inline constexpr std::size_t kPublicKeyTextMax = 90;
inline constexpr std::size_t kMaxSignatureBytes = 72;
inline constexpr std::size_t kRecoveryKeyBytes = 32;
inline constexpr std::size_t kRecoveryKeyText = 43;
inline constexpr std::size_t kRecoverySignatureBytes = 64;
inline constexpr std::size_t kNonceBytes = 32;

// A device's P-256 key pair, kept as its PKCS#8 document beside the parsed pair.
class DeviceKey {
 public:
  // None when the random source fails.
  static std::optional<DeviceKey> generate();
  static std::optional<DeviceKey> from_pkcs8(ByteView der);

  const tovrel::SecretBytes& pkcs8() const { return pkcs8_; }
  const Bytes& public_key() const { return public_key_; }
  std::string public_key_b64() const;
  // The DER signature of `message` (SHA-256); none when the library fails.
  std::optional<Bytes> sign(ByteView message) const;

 private:
  DeviceKey(tovrel::crypto::P256Key key, tovrel::SecretBytes pkcs8, Bytes public_key)
      : key_(std::move(key)), pkcs8_(std::move(pkcs8)), public_key_(std::move(public_key)) {}
  tovrel::crypto::P256Key key_;
  tovrel::SecretBytes pkcs8_;
  Bytes public_key_;
};

// The 65 bytes of a base64url device key text of at most 90 characters that is a point of
// the P-256 curve in uncompressed form; none otherwise.
std::optional<Bytes> decode_public_key(std::string_view text);
// The same text and form without the curve check, for a key whose next use is `verify`:
// that check costs about one signature check, and `verify` refuses a point off the curve.
std::optional<Bytes> decode_public_key_form(std::string_view text);
// The ECDSA P-256 SHA-256 check of a DER signature; sizes are checked before parsing, and
// a key that is not a point of the curve verifies nothing.
bool verify(ByteView public_key, ByteView message, ByteView signature);

// The Ed25519 pair a recovery code stands for.
class RecoveryKey {
 public:
  // seed = SHA-256("tovrel-connect recovery key v1" 0x00 code); none when the library fails.
  static std::optional<RecoveryKey> from_code(ByteView code);

  std::array<std::uint8_t, kRecoveryKeyBytes> public_key() const { return key_.public_key(); }
  std::string public_key_b64() const;
  std::array<std::uint8_t, kRecoverySignatureBytes> sign(ByteView message) const { return key_.sign(message); }

 private:
  explicit RecoveryKey(tovrel::crypto::Ed25519Key key) : key_(std::move(key)) {}
  tovrel::crypto::Ed25519Key key_;
};

// Exactly 43 characters that decode to 32 bytes; none otherwise.
std::optional<Bytes> decode_recovery_key(std::string_view text);
bool verify_recovery(ByteView public_key, ByteView message, ByteView signature);

// 32 random bytes as base64url (43 characters); none when the random source fails.
std::optional<std::string> new_nonce();

// Strict base64url: no padding, no unused bits set.
std::optional<Bytes> decode_b64(std::string_view text);
std::string encode_b64(ByteView bytes);

}  // namespace tovrel_relay::device
