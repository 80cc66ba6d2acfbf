/*
 * Checks passkey registration and signing end to end: registrations go through the vault, their
 * bytes are taken apart by offset, and signatures are checked with OpenSSL rather than with the
 * vault's own code. Most tests register a passkey first and feed its item id and credential id
 * into the signing, reading or refusal calls that follow. Keys of algorithms that registration
 * does not make are written as login fields instead. The last test calls the byte-format functions
 * directly, without a vault.
 */
#include "vault/items_store/passkey_signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/crypto.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "vault/testing/passkey_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::passkey {
namespace {

using testing::bytes_of;
using testing::query_int;

// A valid request that each test changes in one respect. The spaces around the title are
// deliberate: the layout test expects the stored title without them.
NewPasskey new_request(std::string rp = "example.com") {
  NewPasskey r;
  r.target = NewLogin{"  Example  "};
  r.rp_id = std::move(rp);
  r.user_handle = bytes_of("handle-1");
  r.user_name = "ada@example.com";
  r.user_display_name = "Ada";
  return r;
}

class PasskeySigningTest : public testing::SharedVaultTest {};

TEST_F(PasskeySigningTest, RegistrationWritesTheWebAuthnLayout) {
  auto created = vault().create_passkey(new_request());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->credential_id.size(), 32u);
  EXPECT_EQ(created->algorithm, -7);
  // A 26-byte DER prefix, the 0x04 point marker, then X at offset 27 and Y at 59: 26 + 1 + 32 + 32
  // = 91.
  EXPECT_EQ(created->public_key.size(), 91u);
  const Bytes& auth = created->authenticator_data;
  // 32 (id hash) + 1 (flags) + 4 (counter) + 16 (AAGUID) + 2 (id length) + 32 (credential id) + 77
  // (COSE key) = 164; the offsets below are the running sums.
  ASSERT_EQ(auth.size(), 164u);
  const auto rp_hash = crypto::sha256(crypto::view("example.com"));
  EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), auth.begin()));
  EXPECT_EQ(auth[32], 0x5D);
  EXPECT_EQ(Bytes(auth.begin() + 33, auth.begin() + 37), Bytes(4, 0));
  EXPECT_EQ(Bytes(auth.begin() + 37, auth.begin() + 53), Bytes(16, 0));
  // The credential id's length is big-endian: 0x00 0x20 is 32.
  EXPECT_EQ(auth[53], 0);
  EXPECT_EQ(auth[54], 32);
  EXPECT_EQ(Bytes(auth.begin() + 55, auth.begin() + 87), created->credential_id);
  const Bytes cose(auth.begin() + 87, auth.end());
  ASSERT_EQ(cose.size(), 77u);
  // A map of five pairs: key type EC2, algorithm -7 (CBOR 0x26 is -1 - 6), curve P-256, then label
  // -2 with the head of a 32-byte string for X. Y's head follows at 10 + 32 = 42.
  EXPECT_EQ(Bytes(cose.begin(), cose.begin() + 10), (Bytes{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20}));
  EXPECT_EQ(Bytes(cose.begin() + 42, cose.begin() + 45), (Bytes{0x22, 0x58, 0x20}));
  // The COSE coordinates are the point of the returned SubjectPublicKeyInfo.
  EXPECT_EQ(Bytes(cose.begin() + 10, cose.begin() + 42), Bytes(created->public_key.begin() + 27, created->public_key.begin() + 59));
  const Bytes& att = created->attestation_object;
  // The CBOR around the data takes 30 bytes: map head 1, "fmt" 4, "none" 5, "attStmt" 8, empty map
  // 1, "authData" 9 and a two-byte string head, so 30 + 164 = 194.
  ASSERT_EQ(att.size(), 194u);
  EXPECT_EQ(Bytes(att.begin(), att.begin() + 10), (Bytes{0xa3, 0x63, 0x66, 0x6d, 0x74, 0x64, 0x6e, 0x6f, 0x6e, 0x65}));
  EXPECT_EQ(Bytes(att.end() - 164, att.end()), auth);

  auto details = vault().details(created->item_id);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->title, "Example");
  // Only the username is listed; the passkey fields stored on the same login do not show in its
  // details.
  ASSERT_EQ(details->fields.size(), 1u);
  EXPECT_EQ(details->fields[0].name, "username");
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT count(*) FROM item_event WHERE item_id = {} AND kind = 'created'",
                                          created->item_id)),
            1);
}

TEST_F(PasskeySigningTest, AssertionSignaturesVerifyWithOpenSsl) {
  auto created = vault().create_passkey(new_request("sign.example.com"));
  ASSERT_TRUE(created);
  const auto hash = testing::client_hash(9);
  auto assertion = vault().assert_passkey(created->item_id, "sign.example.com", created->credential_id, hash, {});
  ASSERT_TRUE(assertion) << assertion.error();
  // An assertion carries no credential data, so it ends after the hash, flags and counter: 32 + 1
  // + 4. Its flags are the registration's without the AT bit, 0x5D - 0x40 = 0x1D.
  ASSERT_EQ(assertion->authenticator_data.size(), 37u);
  EXPECT_EQ(assertion->authenticator_data[32], 0x1D);
  EXPECT_EQ(assertion->user_handle, bytes_of("handle-1"));
  EXPECT_EQ(assertion->credential_id, created->credential_id);
  // The signature covers the authenticator data followed by the client data hash, in that order.
  Bytes message = assertion->authenticator_data;
  message.insert(message.end(), hash.begin(), hash.end());
  EXPECT_TRUE(testing::openssl_verifies(created->public_key, message, assertion->signature, EVP_sha256()));
  EXPECT_FALSE(assertion->large_blob);
  EXPECT_FALSE(assertion->prf);

  EXPECT_EQ(vault().sign_with(created->item_id, "other.example.com", created->credential_id, hash, {}).error(),
            VaultErrorKind::NotFound);
  // One flipped bit keeps the length valid, so only the comparison with the stored id can fail. A
  // wrong relying party and a wrong credential give the same error.
  Bytes other_id = created->credential_id;
  other_id[0] ^= 1;
  EXPECT_EQ(vault().sign_with(created->item_id, "sign.example.com", other_id, hash, {}).error(), VaultErrorKind::NotFound);
}

TEST_F(PasskeySigningTest, StoredKeysOfEveryAlgorithmSign) {
  struct Case {
    KeyAlgorithm algorithm;
    // Null for Ed25519, which OpenSSL verifies without a separate digest.
    const EVP_MD* md;
    std::int64_t cose;
  };
  for (const Case c : {Case{KeyAlgorithm::Es384, EVP_sha384(), -35}, Case{KeyAlgorithm::Ed25519, nullptr, -8},
                       Case{KeyAlgorithm::Rs256, EVP_sha256(), -257}}) {
    // The low byte of the COSE number gives each case its own credential id under the shared
    // relying party: 0xDD, 0xF8 and 0xFF.
    auto fields = testing::passkey_fields("algs.example.com", Bytes{static_cast<std::uint8_t>(c.cose & 0xff), 1}, c.algorithm);
    Bytes der;
    // The private key is copied out before the fields are moved into the vault; the public key for
    // the check is derived from it.
    for (const Field& f : fields) {
      if (f.name == kKeyField) der = *b64url_decode(f.value.view());
    }
    const std::int64_t id = testing::add_login(vault(), conn(), "alg", std::move(fields));
    const auto hash = testing::client_hash(3);
    auto signed_ = vault().sign_with(id, "algs.example.com", Bytes{static_cast<std::uint8_t>(c.cose & 0xff), 1}, hash, {});
    ASSERT_TRUE(signed_) << format_word(c.algorithm) << " " << signed_.error();
    EXPECT_EQ(signed_->algorithm, c.cose);
    Bytes message = signed_->authenticator_data;
    message.insert(message.end(), hash.begin(), hash.end());
    EXPECT_TRUE(testing::openssl_verifies(testing::openssl_spki(der), message, signed_->signature, c.md))
        << format_word(c.algorithm);
  }
}

TEST_F(PasskeySigningTest, RegistrationRefusals) {
  auto r = new_request("refuse.example.com");
  r.algorithms = {-8, -257};
  EXPECT_EQ(vault().create_passkey(r).error(), PasskeyErrorKind::Unsupported);
  // One supported entry is enough, wherever it stands in the list.
  r.algorithms = {-8, -7};
  auto first = vault().create_passkey(r);
  ASSERT_TRUE(first);
  // An empty list is not refused as Unsupported: the next call with it gets as far as Excluded.
  r.algorithms = {};

  // An excluded credential counts even when its login is archived; another relying
  // party's credential does not.
  ASSERT_TRUE(vault().set_archived(first->item_id, true));
  r.exclude = {first->credential_id};
  EXPECT_EQ(vault().create_passkey(r).error(), PasskeyErrorKind::Excluded);
  auto other = new_request("other-rp.example.com");
  other.exclude = {first->credential_id};
  EXPECT_TRUE(vault().create_passkey(other));

  auto bad = new_request("Upper.example.com");
  EXPECT_EQ(vault().create_passkey(bad).error(), VaultErrorKind::InvalidInput);
  bad = new_request();
  // One byte above WebAuthn's 64-byte limit for a user handle.
  bad.user_handle = Bytes(65, 1);
  EXPECT_EQ(vault().create_passkey(bad).error(), VaultErrorKind::InvalidInput);
  bad = new_request();
  bad.target = NewLogin{"   "};
  EXPECT_EQ(vault().create_passkey(bad).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PasskeySigningTest, UserNamesAreCutAndAnEmptyOneAddsNoUsername) {
  auto r = new_request("names.example.com");
  // A cut at 256 would keep only the first byte of the two-byte letter, so the text ends at 255.
  r.user_name = std::string(255, 'a') + "\xc3\xa4" + std::string(43, 'b');  // 300 bytes, a two-byte letter at 255
  auto created = vault().create_passkey(r);
  ASSERT_TRUE(created);
  auto info = vault().passkey_info(created->item_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_name, std::string(255, 'a'));
  auto username = vault().reveal(created->item_id, "username");
  ASSERT_TRUE(username);
  EXPECT_EQ(username->view(), std::string(255, 'a'));

  r.user_name.clear();
  auto empty = vault().create_passkey(r);
  ASSERT_TRUE(empty);
  auto details = vault().details(empty->item_id);
  ASSERT_TRUE(details);
  // The passkey is still stored; an empty name only leaves out the username field.
  EXPECT_TRUE(details->fields.empty());
}

TEST_F(PasskeySigningTest, RegistrationOntoAnExistingLogin) {
  ItemDraft d;
  d.title = "Existing";
  d.kind = CredentialKind::Login;
  d.fields.push_back(testing::field("username", "ada", false));
  d.fields.push_back(testing::field("password", "secret-pw", true));
  auto added = vault().add(std::move(d));
  ASSERT_TRUE(added);
  auto r = new_request("existing.example.com");
  r.target = ExistingLogin{added->id, added->revision};
  auto created = vault().create_passkey(r);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->item_id, added->id);
  // Adding the passkey raises the revision by one, however many fields it writes.
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", added->id)), added->revision + 1);
  EXPECT_EQ(testing::query_text(conn(), fmt::format("SELECT detail FROM item_event WHERE item_id = {} AND kind = 'edited'",
                                                    added->id)),
            "secret:passkey");
  // The revision is checked before the passkey fields.
  EXPECT_EQ(vault().create_passkey(r).error(), VaultErrorKind::Conflict);
  // With the current revision the first check passes, and the login's existing passkey is what
  // refuses the second one.
  r.target = ExistingLogin{added->id, added->revision + 1};
  EXPECT_EQ(vault().create_passkey(r).error(), PasskeyErrorKind::Exists);
  r.target = ExistingLogin{0, 1};
  EXPECT_EQ(vault().create_passkey(r).error(), VaultErrorKind::InvalidInput);
  const std::int64_t custom = testing::add_custom(vault(), "not a login");
  r.target = ExistingLogin{custom, 1};
  EXPECT_EQ(vault().create_passkey(r).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PasskeySigningTest, ALockedVaultRefusesAtOnce) {
  // A vault of its own, so that locking it leaves the fixture's open.
  testing::TestVault locked;
  ASSERT_TRUE(locked.vault().lock());
  EXPECT_EQ(locked.vault().create_passkey(new_request()).error(), VaultErrorKind::Locked);
  EXPECT_EQ(locked.vault().all_passkeys().error(), VaultErrorKind::Locked);
  // Locked is reported even though these ids name no stored passkey.
  EXPECT_EQ(locked.vault().write_large_blob(1, "example.com", Bytes{1}, Bytes{1}).error(), VaultErrorKind::Locked);
}

TEST(PasskeyFormats, CborHeadsAreShortest) {
  EXPECT_EQ(cose_key(Bytes(65, 4)).size(), 77u);
  // Ten bytes fit a one-byte string head, one less than the 164-byte case needs: 29 + 10 = 39.
  EXPECT_EQ(attestation_object(Bytes(10, 1)).size(), 39u);
  auto auth = authenticator_data("example.com", kAssertionFlags, nullptr, nullptr);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->size(), 37u);
  // One more than the two-byte length field can hold; 65,536 would wrap to 0.
  const Bytes too_long(65536, 1);
  const Bytes cose = cose_key(Bytes(65, 4));
  EXPECT_EQ(authenticator_data("example.com", kRegistrationFlags, &too_long, &cose).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(public_key_spki(Bytes(65, 4)).size(), 91u);
  EXPECT_EQ(cut_text(std::string(300, 'x')).size(), 256u);
}

}  // namespace
}  // namespace tovrel::vault::passkey
