// X25519 key agreement over OpenSSL 3: a fresh key pair whose private half lives in a
// wiped buffer, and the shared secret of a private key with a peer's public key. Raw
// 32-byte keys on both sides. Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstdint>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::crypto {

struct X25519Pair {
  SecretBytes private_key;  // 32 bytes
  std::array<std::uint8_t, 32> public_key{};
};

Result<X25519Pair> x25519_generate();
// The 32-byte shared secret; fails for keys that are not 32 bytes or an all-zero result.
Result<SecretBytes> x25519_agree(ByteView private_key, ByteView peer_public_key);

}  // namespace tovrel::crypto
