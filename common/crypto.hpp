// The cryptographic primitives the system uses, wrapped once over OpenSSL 3.
// Keys and derived secrets come back in wiped buffers. Every function is thread-safe;
// key objects are immutable after creation and may be shared across threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovrel::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

ByteView view(std::string_view text);

// SHA-1 only where a peer's format fixes it (the WebSocket accept value).
Sha1Digest sha1(ByteView data);
Sha256Digest sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA-1 only where a peer's format fixes it (one-time codes of RFC 6238).
Sha1Digest hmac_sha1(ByteView key, ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);

// RFC 5869 HKDF with SHA-256; `length` at most 255 * 32.
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA512 (the key derivation the vault's cipher settings use).
Result<SecretBytes> pbkdf2_hmac_sha512(ByteView passphrase, ByteView salt, std::uint32_t iterations,
                                       std::size_t length);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag appended.
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails with code "decrypt_failed" when the tag does not verify; no plaintext is returned then.
Result<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
// AES-256-GCM with the same sizes and failures (sealed files of the node).
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// Ed25519 signatures.
class Ed25519Key {
 public:
  static Result<Ed25519Key> generate();
  static Result<Ed25519Key> from_seed(ByteView seed32);
  Ed25519Key(Ed25519Key&&) noexcept;
  Ed25519Key& operator=(Ed25519Key&&) noexcept;
  ~Ed25519Key();

  std::array<std::uint8_t, 32> public_key() const;
  SecretBytes seed() const;
  std::array<std::uint8_t, 64> sign(ByteView message) const;

 private:
  explicit Ed25519Key(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};
bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64);

// ECDSA and ECDH on P-256. Public keys are SEC1 uncompressed points (65 bytes).
class P256Key {
 public:
  static Result<P256Key> generate();
  static Result<P256Key> from_pkcs8_der(ByteView der);
  // The private scalar as 32 big-endian bytes.
  static Result<P256Key> from_private_scalar(ByteView scalar32);
  P256Key(P256Key&&) noexcept;
  P256Key& operator=(P256Key&&) noexcept;
  ~P256Key();

  Result<SecretBytes> to_pkcs8_der() const;
  Bytes public_key() const;
  // SHA-256 of the message, signed; DER-encoded ECDSA-Sig-Value.
  Result<Bytes> sign_der(ByteView message) const;
  // The same signature as r || s, 32 bytes each.
  Result<Bytes> sign_raw(ByteView message) const;
  // Shared secret (the x coordinate, 32 bytes) with a peer's public key.
  Result<SecretBytes> ecdh(ByteView peer_public_key) const;

 private:
  explicit P256Key(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};
bool p256_verify_der(ByteView public_key, ByteView message, ByteView signature_der);
bool p256_verify_raw(ByteView public_key, ByteView message, ByteView signature_raw64);
// True when `public_key` is a valid uncompressed P-256 point.
bool p256_public_key_valid(ByteView public_key);

}  // namespace tovrel::crypto
