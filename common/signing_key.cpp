/*
 * Loads, generates and uses private signing keys through OpenSSL 3. A PKCS#8 document, or an EC
 * scalar with its point, becomes one EVP_PKEY that a SigningKey owns along with its scheme, and
 * that scheme later picks the digest and the public key's encoding. Until a key is handed to
 * SigningKey, each failing path frees it by hand. Input that makes no key of the scheme comes back
 * through refused, and trouble in later library steps through failed.
 */
#include "common/signing_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace tovrel::crypto {
namespace {

std::unexpected<Error> refused() { return fail("invalid_input", "The private key is not a key of this kind."); }
std::unexpected<Error> failed(std::string_view what) {
  return fail("crypto", std::string("The cryptographic library failed to ") + std::string(what) + ".");
}

// The type test comes first, so the group name is asked of EC keys only; a name too long for the
// buffer fails the read and counts as no match.
bool has_group(EVP_PKEY* key, std::string_view want) {
  char group[32] = {};
  std::size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == want;
}

bool fits(KeyScheme scheme, EVP_PKEY* key) {
  switch (scheme) {
    case KeyScheme::EcdsaP256: return has_group(key, "prime256v1");
    case KeyScheme::EcdsaP384: return has_group(key, "secp384r1");
    case KeyScheme::Ed25519: return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    case KeyScheme::RsaPkcs1Sha256: return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  }
  return false;
}

const EVP_MD* digest_of(KeyScheme scheme) {
  switch (scheme) {
    case KeyScheme::EcdsaP256: return EVP_sha256();
    case KeyScheme::EcdsaP384: return EVP_sha384();
    case KeyScheme::Ed25519: return nullptr;  // Ed25519 hashes inside the scheme
    case KeyScheme::RsaPkcs1Sha256: return EVP_sha256();
  }
  return nullptr;
}

// One DER element (short or one- or two-byte long lengths): tag, contents, what follows.
struct Element {
  std::uint8_t tag = 0;
  ByteView contents;
  ByteView rest;
};
// Splits off the first element, so a caller walks siblings through rest and children through
// contents. Bytes 30 81 85 give a length of 0x85, 133, after a head of 3 bytes. A length byte of
// 0x80, or above 0x82, gives nothing.
std::optional<Element> next(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = in[1];
  std::size_t head = 2;
  if (len == 0x81 || len == 0x82) {
    const std::size_t n = len - 0x80;
    if (in.size() < 2 + n) return std::nullopt;
    len = n == 1 ? in[2] : (static_cast<std::size_t>(in[2]) << 8) | in[3];
    head = 2 + n;
  } else if (len > 0x7f) {
    return std::nullopt;
  }
  if (len > in.size() - head) return std::nullopt;
  return Element{in[0], in.subspan(head, len), in.subspan(head + len)};
}

// OpenSSL reads only version-1 documents; RFC 8410 also allows version 2 with the public
// key ([1]). Both are read here: the seed makes the key, and a carried public key must be
// the seed's.
EVP_PKEY* read_ed25519(ByteView der) {
  static constexpr std::uint8_t kOid[] = {0x2b, 0x65, 0x70};
  auto outer = next(der);
  if (!outer || outer->tag != 0x30 || !outer->rest.empty()) return nullptr;
  auto version = next(outer->contents);
  if (!version || version->tag != 0x02 || version->contents.size() != 1 || version->contents[0] > 1) return nullptr;
  auto algorithm = next(version->rest);
  if (!algorithm || algorithm->tag != 0x30) return nullptr;
  auto oid = next(algorithm->contents);
  if (!oid || oid->tag != 0x06 || !oid->rest.empty() || !std::ranges::equal(oid->contents, kOid)) return nullptr;
  auto wrapped = next(algorithm->rest);
  if (!wrapped || wrapped->tag != 0x04) return nullptr;
  // The seed sits in an octet string inside another one: with a short length, the outer one holds
  // 2 + 32 = 34 bytes.
  auto seed = next(wrapped->contents);
  if (!seed || seed->tag != 0x04 || seed->contents.size() != 32 || !seed->rest.empty()) return nullptr;
  ByteView after = wrapped->rest;
  std::optional<Element> pub;
  // Attributes are optional and are stepped over unread. If next fails here, after stays non-empty
  // and the public key check below refuses it.
  if (auto attributes = next(after); attributes && attributes->tag == 0xa0) after = attributes->rest;
  if (!after.empty()) {
    pub = next(after);
    // A carried public key must come last and needs version byte 1. Its 33 bytes are a count of
    // unused bits, which must be 0, and the 32 key bytes.
    if (!pub || pub->tag != 0x81 || !pub->rest.empty() || version->contents[0] != 1 || pub->contents.size() != 33 ||
        pub->contents[0] != 0) {
      return nullptr;
    }
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->contents.data(), 32);
  if (key == nullptr) return nullptr;
  if (pub) {
    std::uint8_t derived[32];
    std::size_t len = sizeof derived;
    if (EVP_PKEY_get_raw_public_key(key, derived, &len) != 1 || len != 32 ||
        !std::ranges::equal(ByteView(derived, 32), pub->contents.subspan(1))) {
      EVP_PKEY_free(key);
      return nullptr;
    }
  }
  return key;
}

}  // namespace

Result<SigningKey> SigningKey::from_pkcs8(KeyScheme scheme, ByteView der) {
  if (scheme == KeyScheme::Ed25519) {
    EVP_PKEY* key = read_ed25519(der);
    if (key == nullptr) return refused();
    return SigningKey(key, scheme);
  }
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return refused();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return refused();
  // Without this test a P-384 or RSA document could load as EcdsaP256 and then sign in a way its
  // scheme does not name.
  if (!fits(scheme, key)) {
    EVP_PKEY_free(key);
    return refused();
  }
  if (scheme == KeyScheme::EcdsaP256 || scheme == KeyScheme::EcdsaP384) {
    // The point comes back uncompressed whatever form the document stored.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
      EVP_PKEY_free(key);
      return failed("read an EC key");
    }
  }
  return SigningKey(key, scheme);
}

Result<EcKeyParts> generate_ec_parts(KeyScheme scheme) {
  const bool p256 = scheme == KeyScheme::EcdsaP256;
  if (!p256 && scheme != KeyScheme::EcdsaP384) return refused();
  // The curve size in bytes: P-256 gives a 32-byte scalar and a 65-byte point, P-384 gives 48 and
  // 97; the point is a format byte and two coordinates.
  const std::size_t size = p256 ? 32 : 48;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", p256 ? "P-256" : "P-384");
  if (key == nullptr) return failed("generate an EC key");
  BIGNUM* priv = nullptr;
  EcKeyParts out{SecretBytes::zeroed(size), Bytes(2 * size + 1)};
  std::size_t len = 0;
  // The point format is set before the point is read, since it decides the length that the last
  // test expects. BN_bn2binpad fills the scalar with leading zeros, so a small value still takes
  // the full size.
  const bool ok = EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) == 1 &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
                  BN_bn2binpad(priv, out.scalar.data(), static_cast<int>(size)) == static_cast<int>(size) &&
                  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.point.data(),
                                                  out.point.size(), &len) == 1 &&
                  len == out.point.size();
  // Cleanup runs on success and failure alike, before ok is tested; priv is still null if the
  // chain stopped before reading it.
  BN_clear_free(priv);
  EVP_PKEY_free(key);
  if (!ok) return failed("read a new EC key");
  return out;
}

Result<SigningKey> SigningKey::from_ec_parts(KeyScheme scheme, ByteView scalar, ByteView point) {
  const char* group = scheme == KeyScheme::EcdsaP256 ? "prime256v1" : scheme == KeyScheme::EcdsaP384 ? "secp384r1" : nullptr;
  if (group == nullptr || scalar.empty()) return refused();
  BIGNUM* priv = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null, which the free calls
  // below accept. priv must live until OSSL_PARAM_BLD_to_param, because the builder keeps only a
  // pointer to it.
  const bool built = priv != nullptr && bld != nullptr &&
                     OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
                     OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
                     OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
                     (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
                     (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
                     EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  if (!built || key == nullptr) {
    EVP_PKEY_free(key);
    return refused();
  }
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    EVP_PKEY_free(key);
    return failed("read an EC key");
  }
  return SigningKey(key, scheme);
}

// The source is left with a null key, so its destructor frees nothing and the key has one owner.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), scheme_(other.scheme_) {}
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Assigning a key to itself would otherwise free it and keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    scheme_ = other.scheme_;
  }
  return *this;
}
SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

Result<Bytes> SigningKey::public_key() const {
  if (scheme_ == KeyScheme::Ed25519) {
    Bytes out(32);
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_, out.data(), &len) != 1 || len != 32) return failed("read an Ed25519 key");
    return out;
  }
  if (scheme_ == KeyScheme::RsaPkcs1Sha256) {
    unsigned char* der = nullptr;
    // With a null der, i2d_PUBKEY allocates the buffer itself, so it is copied and then released
    // with OPENSSL_free.
    const int len = i2d_PUBKEY(key_, &der);
    if (len <= 0) return failed("write an RSA public key");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
  }
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
    return failed("read an EC public key");
  }
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1) {
    return failed("read an EC public key");
  }
  out.resize(len);
  return out;
}

// Each call makes its own context, so no signing state is kept in the object. The message goes in
// one call, as Ed25519 requires; a null digest is what EVP_DigestSignInit expects for that scheme.
Result<Bytes> SigningKey::sign(ByteView message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return failed("sign");
  std::size_t len = 0;
  Bytes out;
  bool ok = EVP_DigestSignInit(ctx, nullptr, digest_of(scheme_), nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    // The first call gives an upper bound and the second the real length. An ECDSA signature in
    // DER varies with its two integers, so the second resize drops the unused tail.
    out.resize(len);
    ok = EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size()) == 1;
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return failed("sign");
  return out;
}

}  // namespace tovrel::crypto
