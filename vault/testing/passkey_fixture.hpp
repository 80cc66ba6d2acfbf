// Test support for passkeys: keys of the four algorithms made and checked with OpenSSL
// directly (so the tests do not grade the code with its own wrappers), passkey field lists,
// and logins that carry them in a real vault file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "vault/items_store/items.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/items_store/passkey_signing.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// A fresh key of the algorithm in OpenSSL's own PKCS#8 output.
inline Bytes openssl_key(passkey::KeyAlgorithm algorithm) {
  EVP_PKEY* key = nullptr;
  switch (algorithm) {
    case passkey::KeyAlgorithm::Es256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case passkey::KeyAlgorithm::Es384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case passkey::KeyAlgorithm::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case passkey::KeyAlgorithm::Rs256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}); break;
  }
  EXPECT_NE(key, nullptr);
  Bytes out = pkcs8_of(key);
  EVP_PKEY_free(key);
  return out;
}

// OpenSSL's verdict on a signature, with the public key given as SubjectPublicKeyInfo DER.
inline bool openssl_verifies(const Bytes& spki, const Bytes& message, const Bytes& signature, const EVP_MD* md) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The SubjectPublicKeyInfo of a PKCS#8 private key, read by OpenSSL.
inline Bytes openssl_spki(const Bytes& pkcs8) {
  const unsigned char* p = pkcs8.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  // OpenSSL does not read the RFC 8410 version-2 form; its public key is the last 32 bytes.
  if (key == nullptr && pkcs8.size() == 83) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pkcs8.data() + 51, 32);
  }
  unsigned char* der = nullptr;
  const int len = key ? i2d_PUBKEY(key, &der) : -1;
  EVP_PKEY_free(key);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// A field list built by moving (fields do not copy).
template <class... F>
std::vector<Field> fields_of(F&&... f) {
  std::vector<Field> out;
  (out.push_back(std::forward<F>(f)), ...);
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The passkey fields of a stored passkey with a canonical key of the algorithm.
inline std::vector<Field> passkey_fields(std::string_view rp_id, const Bytes& credential_id,
                                         passkey::KeyAlgorithm algorithm = passkey::KeyAlgorithm::Es256) {
  auto normal = passkey::normalize_key(openssl_key(algorithm));
  EXPECT_TRUE(normal);
  passkey::StoredPasskey stored;
  stored.rp_id = std::string(rp_id);
  stored.credential_id = credential_id;
  stored.user_handle = bytes_of("user-1");
  stored.user_name = "ada";
  stored.user_display_name = "Ada";
  stored.algorithm = algorithm;
  if (normal) stored.key = std::move(normal->document);
  return passkey::passkey_field_list(stored);
}

// A login (username and secret password unless `bare`) with the given passkey fields after
// its own fields; returns its id.
inline std::int64_t add_login(Vault& vault, sql::Connection& conn, std::string title, std::vector<Field> passkey,
                              bool bare = false) {
  ItemDraft d;
  d.title = std::move(title);
  d.kind = CredentialKind::Login;
  d.fields.push_back(field("username", "ada", false));
  if (!bare) d.fields.push_back(field("password", "pw-123456", true));
  auto added = bare ? Result<ItemSummary>(fail(VaultErrorKind::InvalidInput)) : vault.add(std::move(d));
  std::int64_t id = 0;
  if (bare) {
    EXPECT_TRUE(conn.exec("INSERT INTO item (title, kind, notes, revision) VALUES ('bare', 'login', '', 1)"));
    id = conn.last_insert_rowid();
    EXPECT_TRUE(insert_fields(conn, id, 0, fields_of(field("username", "ada", false))));
  } else {
    EXPECT_TRUE(added);
    id = added ? added->id : 0;
  }
  auto position = conn.prepare("SELECT COALESCE(MAX(position), -1) + 1 FROM item_field WHERE item_id = ?1");
  position->bind(1, id);
  EXPECT_TRUE(position->step());
  EXPECT_TRUE(insert_fields(conn, id, position->column_int(0), passkey));
  return id;
}

inline std::array<std::uint8_t, 32> client_hash(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> out{};
  out.fill(fill);
  return out;
}

}  // namespace tovrel::vault::testing
