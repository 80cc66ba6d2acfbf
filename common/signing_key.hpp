// Private signing keys read from PKCS#8 for the schemes that WebAuthn credentials use:
// ECDSA on P-256 with SHA-256 and on P-384 with SHA-384 (DER signatures), Ed25519, and
// RSASSA-PKCS1-v1_5 with SHA-256. Wrapped once over OpenSSL 3 beside common/crypto.hpp.
// A key is immutable after loading and may be shared across threads.
#pragma once

#include <cstdint>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace tovrel::crypto {

enum class KeyScheme : std::uint8_t { EcdsaP256, EcdsaP384, Ed25519, RsaPkcs1Sha256 };

// A fresh EC key of the scheme (P-256 or P-384) as its private scalar (big-endian, padded
// to the curve size) and its uncompressed public point; no document is encoded.
struct EcKeyParts {
  SecretBytes scalar;
  Bytes point;
};
Result<EcKeyParts> generate_ec_parts(KeyScheme scheme);

class SigningKey {
 public:
  // Loads a PKCS#8 document as a key of the scheme; another key type or curve fails. An EC
  // or Ed25519 document without its public key loads too (the public key is derived).
  static Result<SigningKey> from_pkcs8(KeyScheme scheme, ByteView der);
  // An EC key from its private scalar and its uncompressed public point, without the
  // general document reader (which costs many times more); the point must be on the
  // curve. P-256 and P-384 only.
  static Result<SigningKey> from_ec_parts(KeyScheme scheme, ByteView scalar, ByteView point);
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  KeyScheme scheme() const { return scheme_; }
  // EC: the uncompressed point; Ed25519: the 32 raw bytes; RSA: the SubjectPublicKeyInfo DER.
  Result<Bytes> public_key() const;
  // The signature of the scheme over `message`.
  Result<Bytes> sign(ByteView message) const;

 private:
  SigningKey(EVP_PKEY* key, KeyScheme scheme) : key_(key), scheme_(scheme) {}
  EVP_PKEY* key_ = nullptr;
  KeyScheme scheme_ = KeyScheme::EcdsaP256;
};

}  // namespace tovrel::crypto
