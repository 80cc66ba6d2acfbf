/*
 * Generates X25519 key pairs and derives shared secrets through OpenSSL's EVP interface. Owning
 * pointers hold the OpenSSL objects, so each early return frees them. Every failure gives the same
 * error, which does not tell the caller the step that failed.
 */
#include "common/x25519.hpp"

#include <memory>

#include <openssl/evp.h>

namespace tovrel::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Error x25519_error() { return {"crypto_error", "The X25519 key agreement failed."}; }

}  // namespace

Result<X25519Pair> x25519_generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail(x25519_error());
  X25519Pair pair;
  pair.private_key = SecretBytes::zeroed(32);
  // OpenSSL reads `length` as the buffer's capacity and writes back the bytes stored, so it is set
  // again before the public key is fetched.
  std::size_t length = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &length) != 1 || length != 32) {
    return fail(x25519_error());
  }
  length = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32) {
    return fail(x25519_error());
  }
  return pair;
}

Result<SecretBytes> x25519_agree(ByteView private_key, ByteView peer_public_key) {
  // Checked before OpenSSL sees the keys, so a wrong size fails without creating any object.
  if (private_key.size() != 32 || peer_public_key.size() != 32) return fail(x25519_error());
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!mine || !peer) return fail(x25519_error());
  Ctx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  // Order matters: derivation must be initialised before the peer key can be set, and the secret
  // can be derived only after both.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(x25519_error());
  }
  SecretBytes secret = SecretBytes::zeroed(32);
  std::size_t length = secret.size();
  // OpenSSL refuses the all-zero secret of a small-order peer key here.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) return fail(x25519_error());
  return secret;
}

}  // namespace tovrel::crypto
