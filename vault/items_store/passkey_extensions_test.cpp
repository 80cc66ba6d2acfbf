/*
 * Tests the PRF and large-blob helpers directly, then through a vault that signs with a stored
 * login. The direct tests compare PRF outputs with separately computed hashes and push size texts
 * and DEFLATE data across their limits. The fixture's login and read helpers let the vault tests
 * write a blob and fetch it back by an assertion, and the item's revision counter shows which
 * writes took effect.
 */
#include "vault/items_store/passkey_extensions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/crypto.hpp"
#include "vault/testing/passkey_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::passkey {
namespace {

using testing::query_int;

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the length
// alone decides whether the stored text fits.
Bytes random_blob(std::size_t n) {
  std::mt19937 gen(42);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(PasskeyPrf, RawInputsAreSaltedAsWebAuthnSays) {
  const SecretBytes secret(Bytes(32, 0x11));
  const Bytes value = testing::bytes_of("site input");
  crypto::Sha256 h;
  h.update(crypto::view(std::string_view("WebAuthn PRF\0", 13)));
  h.update(value);
  const auto salt = h.finish();
  // Passing the value as both inputs shows that the second goes through the same salting as the
  // first.
  auto raw = prf_output({value, value, false}, &secret);
  auto salted = prf_output({Bytes(salt.begin(), salt.end()), std::nullopt, true}, &secret);
  ASSERT_TRUE(raw && *raw && salted && *salted);
  EXPECT_TRUE((*raw)->first.equals((*salted)->first.bytes()));
  ASSERT_TRUE((*raw)->second);
  EXPECT_TRUE((*raw)->second->equals((*salted)->first.bytes()));
  const auto direct = crypto::hmac_sha256(secret.bytes(), salt);
  EXPECT_TRUE((*salted)->first.equals(direct));
  // A salted value of 31 bytes is refused even without a secret; none gives no output.
  EXPECT_EQ(prf_output({Bytes(31, 1), std::nullopt, true}, nullptr).error(), VaultErrorKind::InvalidInput);
  auto none = prf_output({Bytes(32, 1), std::nullopt, true}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PasskeyPrf, BothSecretsOrNone) {
  std::vector<Field> fields = testing::fields_of(testing::field("passkey_prf_uv", b64url_encode(Bytes(32, 1)), true));
  EXPECT_FALSE(parse_prf(fields));
  fields.push_back(testing::field("passkey_prf_no_uv", b64url_encode(Bytes(32, 2)), true));
  EXPECT_TRUE(parse_prf(fields));
  // 31 bytes is well-formed base64url of the wrong length, so this reaches the length check, and
  // one bad secret drops both.
  fields[1].value = SecretValue(b64url_encode(Bytes(31, 2)));
  EXPECT_FALSE(parse_prf(fields));
}

TEST(PasskeyLargeBlob, SizeTextsAndCompression) {
  // "AQ" decodes to the single byte 1, so the blob half stays valid and the size text alone
  // decides. Parsing does not inflate, so the data need not match the size.
  auto blob_fields = [](std::string size) {
    return testing::fields_of(testing::field("passkey_large_blob", "AQ", true),
                              testing::field("passkey_large_blob_size", size, false));
  };
  EXPECT_TRUE(parse_large_blob(blob_fields("0")));
  EXPECT_TRUE(parse_large_blob(blob_fields("65536")));
  for (std::string bad : {"0100", "+5", "65537", "", "1e3", "-1"}) EXPECT_FALSE(parse_large_blob(blob_fields(bad))) << bad;
  const Bytes data(1000, 'z');
  auto packed = deflate(data);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 100u);
  auto unpacked = inflate(packed->bytes(), data.size());
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->equals(data));
  // One byte less and one more both fail: the size must match the stream exactly, not just bound
  // it.
  EXPECT_FALSE(inflate(packed->bytes(), data.size() - 1));
  EXPECT_FALSE(inflate(packed->bytes(), data.size() + 1));
  // The low three bits of 0xff mark a final block of the reserved type 3, which DEFLATE decoders
  // reject.
  EXPECT_FALSE(inflate(Bytes{0xff, 0xff}, 2));
  EXPECT_FALSE(inflate(packed->bytes(), 65537));
}

class PasskeyBlobWriteTest : public testing::VaultTest {
 protected:
  std::int64_t login(Bytes credential) {
    return testing::add_login(vault(), conn(), "blob", testing::passkey_fields("blob.example.com", credential));
  }
  Bytes read(std::int64_t id, const Bytes& credential) {
    PasskeyAssertionExtensions ext;
    ext.large_blob = LargeBlobRead{};
    auto signed_ = vault().sign_with(id, "blob.example.com", credential, testing::client_hash(), ext);
    // A failed signing is recorded here and then returns empty bytes, the same value as a login
    // without a blob.
    EXPECT_TRUE(signed_);
    if (!signed_ || !signed_->large_blob) return {};
    const auto& result = std::get<LargeBlobReadResult>(*signed_->large_blob);
    if (!result.data) return {};
    return Bytes(result.data->bytes().begin(), result.data->bytes().end());
  }
};

TEST_F(PasskeyBlobWriteTest, WritesReplaceTheBlobAndMoveItToTheEnd) {
  const Bytes cred{1};
  const std::int64_t id = login(cred);
  EXPECT_TRUE(read(id, cred).empty());
  const Bytes first(65536, 'a');  // the largest blob, compressible
  PasskeyAssertionExtensions ext;
  ext.large_blob = LargeBlobWrite{first};
  auto asserted = vault().assert_passkey(id, "blob.example.com", cred, testing::client_hash(), ext);
  ASSERT_TRUE(asserted);
  ASSERT_TRUE(asserted->large_blob);
  EXPECT_TRUE(std::get<LargeBlobWritten>(*asserted->large_blob).written);
  EXPECT_EQ(read(id, cred), first);
  // Taken after the first write, so the check below counts the second write alone.
  const auto rev = query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", id));
  const Bytes second = testing::bytes_of("second blob");
  ASSERT_EQ(vault().write_large_blob(id, "blob.example.com", cred, second), true);
  EXPECT_EQ(read(id, cred), second);
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", id)), rev + 1);
  // large_blob_fields puts the size after the data, so the size field comes last once the pair is
  // rewritten at the end.
  EXPECT_EQ(testing::query_text(conn(), fmt::format("SELECT name FROM item_field WHERE item_id = {} "
                                                    "ORDER BY position DESC LIMIT 1", id)),
            "passkey_large_blob_size");
  // Two rows mean the old pair was removed rather than left beside the new one.
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT count(*) FROM item_field WHERE item_id = {} AND name LIKE "
                                          "'passkey_large_blob%'", id)),
            2);
}

TEST_F(PasskeyBlobWriteTest, RefusedWritesChangeNothing) {
  const Bytes cred{2};
  const std::int64_t id = login(cred);
  const auto rev = query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", id));
  EXPECT_EQ(vault().write_large_blob(id, "blob.example.com", cred, Bytes{}), false);
  EXPECT_EQ(vault().write_large_blob(id, "blob.example.com", cred, Bytes(65537, 'a')), false);
  // 50000 random bytes need about 66667 base64url characters, over the 65536 limit, though the
  // blob itself is under 64 KiB; 40000 bytes need a little over 53333 and fit.
  EXPECT_EQ(vault().write_large_blob(id, "blob.example.com", cred, random_blob(50000)), false);
  EXPECT_EQ(vault().write_large_blob(id, "blob.example.com", cred, random_blob(40000)), true);
  EXPECT_EQ(vault().write_large_blob(id, "other.example.com", cred, Bytes{1}), false);
  EXPECT_EQ(vault().write_large_blob(id + 100, "blob.example.com", cred, Bytes{1}), false);
  // Six attempts, one accepted, so the revision rises by exactly one.
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", id)), rev + 1);
  // The assertion stands when its write is refused.
  PasskeyAssertionExtensions ext;
  ext.large_blob = LargeBlobWrite{Bytes{}};
  auto asserted = vault().assert_passkey(id, "blob.example.com", cred, testing::client_hash(), ext);
  ASSERT_TRUE(asserted);
  EXPECT_FALSE(std::get<LargeBlobWritten>(*asserted->large_blob).written);
}

TEST_F(PasskeyBlobWriteTest, AssertionsUseTheUvSecret) {
  auto fields = testing::passkey_fields("blob.example.com", Bytes{3});
  // The two secrets differ, so the HMAC below matches only when the uv one was the key.
  fields.push_back(testing::field("passkey_prf_uv", b64url_encode(Bytes(32, 0x21)), true));
  fields.push_back(testing::field("passkey_prf_no_uv", b64url_encode(Bytes(32, 0x42)), true));
  const std::int64_t id = testing::add_login(vault(), conn(), "prf", std::move(fields));
  PasskeyAssertionExtensions ext;
  ext.prf = PasskeyPrfInput{Bytes(32, 5), std::nullopt, true};
  auto signed_ = vault().sign_with(id, "blob.example.com", Bytes{3}, testing::client_hash(), ext);
  ASSERT_TRUE(signed_);
  ASSERT_TRUE(signed_->prf);
  EXPECT_TRUE(signed_->prf->first.equals(crypto::hmac_sha256(Bytes(32, 0x21), Bytes(32, 5))));
  // A bad PRF salt fails the whole signing, unlike a refused blob write, which leaves the
  // assertion standing.
  ext.prf = PasskeyPrfInput{Bytes(31, 5), std::nullopt, true};
  EXPECT_EQ(vault().sign_with(id, "blob.example.com", Bytes{3}, testing::client_hash(), ext).error(),
            VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault::passkey
