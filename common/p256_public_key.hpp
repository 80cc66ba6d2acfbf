// A P-256 public key parsed and checked once, for checking many signatures of one key (the
// signers of a long signed list): parsing costs about half a verify, most of it in building
// the curve's group. Implemented beside the other primitives in common/crypto.cpp.
// Immutable after creation; thread-safe.
#pragma once

#include <optional>

#include "common/crypto.hpp"

namespace tovrel::crypto {

class P256PublicKey {
 public:
  // None when `point` is not a valid uncompressed P-256 point.
  static std::optional<P256PublicKey> from_point(ByteView point);
  P256PublicKey(P256PublicKey&&) noexcept;
  P256PublicKey& operator=(P256PublicKey&&) noexcept;
  P256PublicKey(const P256PublicKey&) = delete;
  P256PublicKey& operator=(const P256PublicKey&) = delete;
  ~P256PublicKey();

  // The ECDSA SHA-256 check of a DER signature of `message`.
  bool verify_der(ByteView message, ByteView signature_der) const;

 private:
  explicit P256PublicKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

}  // namespace tovrel::crypto
