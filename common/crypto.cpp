/*
 * Wraps OpenSSL's EVP interface in functions and move-only key classes for digests, HMAC, key
 * derivation, two AEADs, Ed25519 and P-256. Temporary library objects mostly sit in Owned
 * pointers, so an early return frees them, while the key classes hold a raw EVP_PKEY and free it
 * themselves. A P-256 public point passed in as bytes goes through p256_public_from_point, which
 * proves it lies on the curve before it is used for key agreement or verification. The two AEADs
 * share one sealing and one opening routine and differ in the cipher handed in. Fetched digests
 * and ciphers live in function statics that all threads share.
 */
#include "common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

#include "common/engine_calls.hpp"
#include "common/p256_public_key.hpp"

namespace tovrel::crypto {
namespace {

// The argument completes a sentence, so callers pass a bare verb phrase: "sign with P-256" becomes
// "The cryptographic library failed to sign with P-256."
Error crypto_error(std::string_view what) {
  return Error{"crypto", std::string("The cryptographic library failed to ") + std::string(what) + "."};
}

// One deleter with an overload for each library type, so a single Owned alias covers them all.
// Owning a further type needs its overload here first, or the pointer's destructor will not
// compile.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  // Wipes the number before freeing it, because from_private_scalar keeps a private key in one.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

// N must match the output size of md: the library writes as many bytes as the digest yields and is
// never told how large the array is. SHA-1 needs 20 and SHA-256 needs 32.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  // An empty view may carry a null pointer. The static byte gives the library a real address, and
  // with a length of 0 it is not read.
  HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// Builds a public key from the curve name and an encoded point, and returns null on failure. The
// builder keeps a pointer to the point's bytes rather than a copy, so they must stay alive until
// OSSL_PARAM_BLD_to_param has run.
Owned<EVP_PKEY> p256_public_from_params(ByteView point) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Owned<EVP_PKEY>(key);
}

// The curve's generator, a point every reader accepts.
constexpr std::array<std::uint8_t, 65> kP256Generator = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

Owned<EVP_PKEY> p256_public_from_point(ByteView point) {
  // Only the uncompressed form passes: one 0x04 byte, then 32 bytes of X and 32 of Y, 65 in all. A
  // 33-byte compressed point is refused here. The size test comes first so that point[0] is not
  // read from an empty view.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  // Building the curve's group costs more than the rest of reading a point, so each thread
  // builds it once, in a key of its own, and copies that key for every point it reads.
  thread_local const Owned<EVP_PKEY> model = p256_public_from_params(kP256Generator);
  // The point is set on a copy because the call changes the key in place, and the model has to
  // stay as it is for this thread's next point.
  Owned<EVP_PKEY> key(model ? EVP_PKEY_dup(model.get()) : nullptr);
  if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1) return nullptr;
  // Setting the point does not prove it lies on the curve; check it. P-256 has cofactor 1,
  // so the quick check (in range, on the curve, not the point at infinity) is the whole
  // check: the full one adds a multiplication by the group order, as costly as a verify.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return key;
}

// Checks an ECDSA signature over the SHA-256 of the message. The library answers 1 for a match, 0
// for a mismatch and may answer negative for a malformed signature, so comparing with 1 turns both
// other outcomes into false.
bool verify_der_with(EVP_PKEY* key, ByteView message, ByteView sig) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

// Borrows the text's bytes without copying them, so the view must not outlive the string behind
// it.
ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() on every init costs more than hashing
// a short record, and the sync digests start one hash per item; a key id is one such hash.
const EVP_MD* fetched_sha256() {
  // The language runs a function static's initialiser once even when threads race here. The
  // fetched digest is then kept for the life of the process, and a failed fetch falls back to the
  // built-in handle.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

Sha1Digest sha1(ByteView data) {
  return digest<20>(EVP_sha1(), data);
}
Sha256Digest sha256(ByteView data) { return digest<32>(fetched_sha256(), data); }

// The running hash plus the bytes not yet given to it. The first used bytes of pending come right
// after what ctx has already absorbed, so they must be flushed before later data may go to ctx
// directly.
struct Sha256::State {
  Owned<EVP_MD_CTX> ctx{EVP_MD_CTX_new()};
  // Short updates gather here before they reach the library (callers feed many parts of a
  // few bytes each); wiped, since what is hashed may be secret.
  std::array<std::uint8_t, 512> pending{};
  std::size_t used = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Clears the whole array and not just the first used bytes, since flush resets the count but
  // leaves the old bytes in place.
  ~State() { OPENSSL_cleanse(pending.data(), pending.size()); }

  void flush() {
    if (used == 0) return;
    EVP_DigestUpdate(ctx.get(), pending.data(), used);
    used = 0;
  }
};

// The digest is started here, so update can be called on a new object straight away.
Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx.get(), fetched_sha256(), nullptr); }
Sha256::~Sha256() = default;
void Sha256::update(ByteView data) {
  State& s = *state_;
  // Data that fits is only gathered. With 500 bytes pending, 12 more fit; a piece of 20 flushes
  // the 500 first and then starts the buffer again, leaving used at 20.
  if (data.size() > s.pending.size() - s.used) {
    s.flush();
    // The flush above emptied the buffer, so a piece of 512 bytes or more can skip it without
    // getting ahead of earlier data.
    if (data.size() >= s.pending.size()) {
      EVP_DigestUpdate(s.ctx.get(), data.data(), data.size());
      return;
    }
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(s.pending.data() + s.used, data.data(), data.size());
  s.used += data.size();
}
Sha256Digest Sha256::finish() {
  // The last gathered bytes have to reach the library before the digest is closed. Closing ends
  // the context until it is initialised again, which happens only in the constructor here, so one
  // object hashes one message.
  state_->flush();
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  return out;
}

Sha1Digest hmac_sha1(ByteView key, ByteView data) { return hmac<20>(EVP_sha1(), key, data); }
Sha256Digest hmac_sha256(ByteView key, ByteView data) { return hmac<32>(EVP_sha256(), key, data); }
Sha512Digest hmac_sha512(ByteView key, ByteView data) { return hmac<64>(EVP_sha512(), key, data); }

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its output blocks with a single byte, so it can produce at most 255 blocks of 32
  // bytes, which is 8160.
  if (length == 0 || length > 255 * 32) return fail("invalid_input", "The HKDF output length is out of range.");
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  auto out = SecretBytes::zeroed(length);
  std::size_t out_len = length;
  static const std::uint8_t empty = 0;
  // The order matters: the derivation is initialised before its settings are made, and the derive
  // call comes last. out_len goes in as the room available and comes back as the bytes written, so
  // it is compared with the requested length. Empty inputs get a real address with length 0, as in
  // hmac.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &empty : salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &empty : ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.empty() ? &empty : info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_len) != 1 || out_len != length) {
    return fail(crypto_error("derive a key with HKDF"));
  }
  return out;
}

Result<SecretBytes> pbkdf2_hmac_sha512(ByteView passphrase, ByteView salt, std::uint32_t iterations,
                                       std::size_t length) {
  // The engine takes its sizes and the round count as int. Without these bounds a value such as
  // 2147483648 iterations would turn negative in the casts below.
  if (iterations == 0 || iterations > INT_MAX || length == 0 || length > INT_MAX || passphrase.size() > INT_MAX ||
      salt.size() > INT_MAX) {
    return fail("invalid_input", "The PBKDF2 settings are out of range.");
  }
  auto out = SecretBytes::zeroed(length);
  // The engine's derivation: OpenSSL's output without its allocations in every round.
  if (tovrel_engine_pbkdf2_sha512(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                                  static_cast<int>(salt.size()), static_cast<int>(iterations),
                                  static_cast<int>(length), out.data()) != 1) {
    return fail(crypto_error("derive a key with PBKDF2"));
  }
  return out;
}

namespace {

// Fetched once, as SHA-256 above: the implicit fetch behind EVP_chacha20_poly1305() on every
// init costs about as much as sealing a question card.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher != nullptr ? cipher : EVP_chacha20_poly1305();
}

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

// Both AEADs of the system take a 32-byte key, a 12-byte nonce and append a 16-byte tag.
Result<Bytes> seal_aead(const EVP_CIPHER* cipher, const char* name, ByteView key, ByteView nonce, ByteView aad,
                        ByteView plaintext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize) {
    return fail("invalid_input", std::string("The ") + name + " key or nonce has the wrong length.");
  }
  // The library takes lengths as int. Leaving room for the tag also keeps the sealed size within
  // what open_aead accepts: a plaintext of INT_MAX - 16 bytes seals to exactly INT_MAX.
  if (plaintext.size() > INT_MAX - kAeadTagSize || aad.size() > INT_MAX) {
    return fail("invalid_input", "The message is too large to seal.");
  }
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Both ciphers keep the length of the text, so the output is the ciphertext followed by the tag:
  // 100 bytes of plaintext give 116.
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1) {
    return fail(crypto_error(std::string("start ") + name));
  }
  // A null output pointer tells the library that these bytes are authenticated but not encrypted.
  // They must be fed before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(crypto_error("seal a message"));
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return fail(crypto_error("seal a message"));
  }
  // With no plaintext, len still holds the count from the associated data. Ten bytes of it would
  // otherwise move the final write ten bytes on, in a buffer that has room for the tag alone.
  total = plaintext.empty() ? 0 : len;
  // The tag exists only after the final step, so it is read second and placed right behind the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) {
    return fail(crypto_error("seal a message"));
  }
  return out;
}

Result<SecretBytes> open_aead(const EVP_CIPHER* cipher, const char* name, ByteView key, ByteView nonce, ByteView aad,
                              ByteView sealed) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize) {
    return fail("invalid_input", std::string("The ") + name + " key or nonce has the wrong length.");
  }
  // Input too short to hold a tag gets the same error as a failed tag check, so the caller sees
  // one outcome for a message that does not open. Past this test the subtraction below cannot
  // wrap.
  if (sealed.size() < kAeadTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX) {
    return fail("decrypt_failed", "The sealed message could not be opened.");
  }
  const std::size_t body = sealed.size() - kAeadTagSize;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The bytes decrypted into this buffer are unproven until the final step accepts the tag. It is
  // returned only after that, and a failure drops it.
  auto out = SecretBytes::zeroed(body);
  int len = 0;
  std::uint8_t tag[kAeadTagSize];
  // The tag is copied out because the control call takes a non-const pointer and sealed is
  // read-only.
  std::memcpy(tag, sealed.data() + body, kAeadTagSize);
  std::uint8_t scratch[1];
  // The steps run in the order the library needs: key and nonce, associated data, ciphertext,
  // expected tag, then the final step that compares tags. For an empty body the output may have no
  // storage, so scratch gives that final step a valid address.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (body != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body != 0 ? out.data() + body : scratch, &len) != 1) {
    return fail("decrypt_failed", "The sealed message could not be opened.");
  }
  return out;
}

}  // namespace

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal_aead(chacha20_poly1305(), "ChaCha20-Poly1305", key, nonce, aad, plaintext);
}

Result<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return open_aead(chacha20_poly1305(), "ChaCha20-Poly1305", key, nonce, aad, sealed);
}

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal_aead(aes_256_gcm(), "AES-256-GCM", key, nonce, aad, plaintext);
}

Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return open_aead(aes_256_gcm(), "AES-256-GCM", key, nonce, aad, sealed);
}

// ---- Ed25519 ----

Result<Ed25519Key> Ed25519Key::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return fail(crypto_error("generate an Ed25519 key"));
  return Ed25519Key(key);
}

// Loads the key pair that belongs to a seed. The same seed gives the same key, and seed() returns
// these 32 bytes again.
Result<Ed25519Key> Ed25519Key::from_seed(ByteView seed32) {
  if (seed32.size() != 32) return fail("invalid_input", "An Ed25519 seed must be 32 bytes.");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size());
  if (key == nullptr) return fail(crypto_error("load an Ed25519 key"));
  return Ed25519Key(key);
}

// The source is left with a null key, which its destructor can still free, since EVP_PKEY_free
// ignores null.
Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  // Without this test, moving a key onto itself would free it and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}
Ed25519Key::~Ed25519Key() { EVP_PKEY_free(key_); }

std::array<std::uint8_t, 32> Ed25519Key::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key_, out.data(), &len);
  return out;
}

SecretBytes Ed25519Key::seed() const {
  auto out = SecretBytes::zeroed(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key_, out.data(), &len);
  return out;
}

std::array<std::uint8_t, 64> Ed25519Key::sign(ByteView message) const {
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message goes in whole, in one call, and not in updates.
  if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) == 1) {
    EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size());
  }
  return sig;
}

bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64) {
  // Both lengths are checked first because the calls below state 32 and 64 as fixed sizes and
  // would read past a shorter view.
  if (public_key32.size() != 32 || signature64.size() != 64) return false;
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key32.data(), 32));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature64.data(), 64, message.data(), message.size()) == 1;
}

// ---- P-256 ----

Result<P256Key> P256Key::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return fail(crypto_error("generate a P-256 key"));
  return P256Key(key);
}

Result<P256Key> P256Key::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves p to the end of what it read. If p stops short of the end, extra bytes follow
  // the key, and the input is refused even though the key itself parsed.
  if (!info || p != der.data() + der.size()) return fail("invalid_input", "The P-256 key is not valid PKCS#8.");
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return fail("invalid_input", "The P-256 key is not valid PKCS#8.");
  Owned<EVP_PKEY> owned(key);
  char group[32] = {};
  std::size_t glen = 0;
  // PKCS#8 can carry a key of another algorithm or curve, so the type is tested first and then the
  // group name. On refusal owned frees the key; on success release hands it to the P256Key.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    return fail("invalid_input", "The key is not a P-256 key.");
  }
  return P256Key(owned.release());
}

Result<P256Key> P256Key::from_private_scalar(ByteView scalar32) {
  if (scalar32.size() != 32) return fail("invalid_input", "A P-256 private key must be 32 bytes.");
  Owned<BIGNUM> priv(BN_bin2bn(scalar32.data(), 32, nullptr));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
  std::uint8_t point[65];
  // A valid private scalar lies from 1 to the group order minus 1. The tests depend on their
  // order: pub is null when group is, so the chain stops before a null group is used. The public
  // point is then computed as the scalar times the generator and written in its 65-byte form.
  bool ok = priv && pub && !BN_is_zero(priv.get()) && BN_cmp(priv.get(), EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, pub, priv.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) == 65;
  // Both are raw pointers, so they are freed before the result is looked at, which covers success
  // and failure alike. Null is accepted by both calls.
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  if (!ok) return fail("invalid_input", "The P-256 private key is out of range.");
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The key is loaded as a pair, so the public point computed above goes in beside the scalar. The
  // builder refers to priv and point without copying them, and both must live until the parameters
  // are made.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
    return fail(crypto_error("load a P-256 key"));
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail(crypto_error("load a P-256 key"));
  }
  return P256Key(key);
}

// Ownership works as in Ed25519Key: the moved-from object keeps a null key and may only be
// assigned to or destroyed.
P256Key::P256Key(P256Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
P256Key& P256Key::operator=(P256Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}
P256Key::~P256Key() { EVP_PKEY_free(key_); }

Result<SecretBytes> P256Key::to_pkcs8_der() const {
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key_));
  if (!info) return fail(crypto_error("write a P-256 key"));
  unsigned char* der = nullptr;
  // With der null, the library allocates the buffer itself and the caller has to free it.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return fail(crypto_error("write a P-256 key"));
  SecretBytes out(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  // The library's buffer holds the private key in the clear, so it is wiped as it is freed, once
  // out has its own copy.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Bytes P256Key::public_key() const {
  Bytes out(65);
  std::size_t len = 0;
  // Gives the encoded point, or an empty result if the library cannot supply it, so callers can
  // test for empty.
  if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

Result<Bytes> P256Key::sign_der(ByteView message) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first signing call has no output buffer and only asks how much room a signature may need.
  // A DER signature varies in length, so the second call reports the real size and the buffer is
  // cut down to it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return fail(crypto_error("sign with P-256"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return fail(crypto_error("sign with P-256"));
  }
  sig.resize(len);
  return sig;
}

Result<Bytes> P256Key::sign_raw(ByteView message) const {
  auto der = sign_der(message);
  if (!der) return fail(der.error());
  const unsigned char* p = der->data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) return fail(crypto_error("sign with P-256"));
  Bytes out(64);
  // DER drops leading zeros from its integers, while the raw form needs exactly 32 bytes for each.
  // An r that fits in 31 bytes is written with one zero in front, so s still begins at byte 32.
  // Both numbers are borrowed from sig and are not freed here.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return fail(crypto_error("sign with P-256"));
  }
  return out;
}

Result<SecretBytes> P256Key::ecdh(ByteView peer_public_key) const {
  // The peer's point is checked to be on the curve before the private key is used with it.
  auto peer = p256_public_from_point(peer_public_key);
  if (!peer) return fail("invalid_input", "The peer's P-256 public key is not valid.");
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return fail(crypto_error("agree on a P-256 shared secret"));
  }
  // The secret is the raw X coordinate of the shared point, with no hashing applied. It is input
  // for a derivation such as hkdf_sha256 rather than a finished key.
  auto out = SecretBytes::zeroed(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return fail(crypto_error("agree on a P-256 shared secret"));
  out.resize(len);
  return out;
}

// Builds the key and throws it away, so it accepts exactly the points that ecdh and the verify
// functions accept.
bool p256_public_key_valid(ByteView public_key) { return p256_public_from_point(public_key) != nullptr; }

// Reads and checks the point once, so a key used for many signatures does not repeat that work, as
// p256_verify_der does on every call.
std::optional<P256PublicKey> P256PublicKey::from_point(ByteView point) {
  auto key = p256_public_from_point(point);
  if (!key) return std::nullopt;
  return P256PublicKey(key.release());
}

P256PublicKey::P256PublicKey(P256PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
P256PublicKey& P256PublicKey::operator=(P256PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}
P256PublicKey::~P256PublicKey() { EVP_PKEY_free(key_); }

bool P256PublicKey::verify_der(ByteView message, ByteView signature_der) const {
  // A moved-from key is null, and verifying with it gives false.
  return key_ && verify_der_with(key_, message, signature_der);
}

bool p256_verify_der(ByteView public_key, ByteView message, ByteView signature_der) {
  auto key = p256_public_from_point(public_key);
  return key && verify_der_with(key.get(), message, signature_der);
}

bool p256_verify_raw(ByteView public_key, ByteView message, ByteView signature_raw64) {
  if (signature_raw64.size() != 64) return false;
  // The library verifies ECDSA signatures in DER form, so the raw halves, r in bytes 0 to 31 and s
  // in bytes 32 to 63, are packed into a signature object and encoded again.
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature_raw64.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature_raw64.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s when it succeeds, and sig then frees them. They are freed by
  // hand only on this failure path, where sig never took them.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  const bool ok = p256_verify_der(public_key, message, ByteView(der, static_cast<std::size_t>(len)));
  // The encoding was allocated by the library for this call and is needed until the verification
  // above has finished.
  OPENSSL_free(der);
  return ok;
}

}  // namespace tovrel::crypto
