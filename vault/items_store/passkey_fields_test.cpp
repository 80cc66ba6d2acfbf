/*
 * Pins down which field sets count as a stored passkey, and which forms of relying party id,
 * base64url text and key bytes are accepted. Field tests start from a valid set, change one thing
 * and hand it to is_valid_passkey or parse_stored, so a failure points at a single rule. Key tests
 * take generated or hand-built documents through normalize_key, then put keys into fields to see
 * how parse_stored treats them with and without the key being asked for.
 */
#include "vault/items_store/passkey_fields.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vault/testing/items_fixture.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/testing/passkey_fixture.hpp"

namespace tovrel::vault::passkey {
namespace {

using testing::field;

// The order matters to the cases below: they reach the format through front(), the user name
// through begin() + 4 and the key through back().
std::vector<Field> complete(const std::string& key) {
  std::vector<Field> f;
  f.push_back(field("passkey_format", "es256-pkcs8-v1", false));
  f.push_back(field("passkey_rp_id", "login.example.com", false));
  f.push_back(field("passkey_credential_id", "AQID", false));
  f.push_back(field("passkey_user_handle", "BAUG", false));
  f.push_back(field("passkey_user_name", "ada", false));
  f.push_back(field("passkey_user_display_name", "", false));
  f.push_back(field("passkey_key", key, true));
  return f;
}

TEST(PasskeyFields, OnlyACompleteCanonicalPasskeyCounts) {
  const std::string key = testing::canonical_p256_key();
  struct Case {
    const char* name;
    std::function<void(std::vector<Field>&)> change;
    bool valid;
  };
  // Builds a change that replaces the value of the named field and keeps its secret flag, so a
  // refusal comes from the value alone.
  auto set = [](const char* name, std::string value) {
    return [name, value](std::vector<Field>& f) {
      for (Field& x : f) {
        if (x.name == name) x.value = SecretValue(value);
      }
    };
  };
  // The canonical document is 138 bytes, which is 46 groups of three and so 184 characters with no
  // spare bits. Swapping the last character therefore still gives decodable text and alters just
  // the final byte of the public point, which no longer matches the private scalar.
  std::string other_point = key;
  other_point.back() = other_point.back() == 'A' ? 'B' : 'A';
  // For the user handle, 88 characters decode to 22 * 3 = 66 bytes, two over the limit.
  const std::vector<Case> cases = {
      {"complete", [](std::vector<Field>&) {}, true},
      {"key of another point", set("passkey_key", other_point), false},
      {"key not base64url", set("passkey_key", "not*base64"), false},
      {"key not secret", [](std::vector<Field>& f) { f.back().secret = false; }, false},
      {"unknown format", set("passkey_format", "es256"), false},
      {"format secret", [](std::vector<Field>& f) { f.front().secret = true; }, false},
      {"upper-case relying party", set("passkey_rp_id", "Login.example.com"), false},
      {"empty credential id", set("passkey_credential_id", ""), false},
      {"user handle over 64 bytes", set("passkey_user_handle", std::string(88, 'A')), false},
      {"missing user name", [](std::vector<Field>& f) { f.erase(f.begin() + 4); }, false},
  };
  for (const Case& c : cases) {
    auto fields = complete(key);
    c.change(fields);
    EXPECT_EQ(is_valid_passkey(fields), c.valid) << c.name;
  }
}

TEST(PasskeyFields, RelyingPartyIds) {
  EXPECT_TRUE(valid_rp_id("example.com"));
  EXPECT_TRUE(valid_rp_id("a-b.c0"));
  for (std::string_view bad : {"", "-a.com", "a-.com", "a..com", ".a.com", "a_b.com", "ex\xc3\xa4mple.com"}) {
    EXPECT_FALSE(valid_rp_id(bad)) << bad;
  }
  // The whole name is 68 characters, far below the total limit, so the refusal comes from its
  // 64-character label.
  EXPECT_FALSE(valid_rp_id(std::string(64, 'a') + ".com"));
}


TEST(PasskeyFields, RelyingPartyIdLimits) {
  // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253.
  std::string id_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(61, 'd');
  ASSERT_EQ(id_253.size(), 253u);
  EXPECT_TRUE(valid_rp_id(id_253));
  // The last label grows to 62, still allowed by itself, so this fails on the total of 254.
  EXPECT_FALSE(valid_rp_id(id_253 + "e"));
  // A single label at its 63-character limit passes, so a dot is not required.
  EXPECT_TRUE(valid_rp_id(std::string(63, 'a')));
  EXPECT_FALSE(valid_rp_id("example.com."));
  EXPECT_FALSE(valid_rp_id("Example.com"));
}

TEST(PasskeyFields, Base64UrlIsDecodedStrictly) {
  EXPECT_EQ(b64url_decode("AA"), Bytes{0});
  EXPECT_EQ(b64url_decode(""), Bytes{});
  // Besides padding and foreign characters, this covers lengths that leave one character over, as
  // in "AAAAA", and spare bits that are not zero. "AB" carries 12 bits for one byte and its last
  // four are 0001; "AAB" carries 18 bits for two bytes and ends in 01. Accepting those would give
  // one byte string several spellings, and lookups by encoded text would miss some.
  for (std::string_view bad : {"AA==", "AAA=", "A", "AAAAA", "AB", "AAB", "A+", "A/", "A A", "A.", "\xff\xfe"}) {
    EXPECT_FALSE(b64url_decode(bad)) << bad;
  }
  // These have spare bits too, but zero ones: Q is 010000, so "AQ" is the byte 1 followed by four
  // zero bits.
  EXPECT_TRUE(b64url_decode("AQ"));
  EXPECT_TRUE(b64url_decode("AAE"));
  EXPECT_TRUE(b64url_decode("-_8"));
  // The first two bytes encode to '-' and '_', the characters that differ from plain base64, and a
  // length of four is one where padding would normally appear.
  const Bytes all = {0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(b64url_decode(b64url_encode(all)), all);
  EXPECT_EQ(b64url_encode(all).find('='), std::string::npos);
}

TEST(PasskeyFields, IdLengthsAtTheirLimits) {
  struct Case {
    std::size_t credential;
    std::size_t handle;
    bool parses;
  };
  // Each refused pair has one length out of range while the other is allowed: credential ids run
  // from 1 to 1023 bytes and user handles from 1 to 64.
  for (const Case c : {Case{1023, 64, true}, Case{1024, 64, false}, Case{0, 64, false}, Case{1, 65, false},
                       Case{1, 1, true}, Case{1, 0, false}}) {
    auto fields = testing::passkey_fields("example.com", Bytes(c.credential, 9));
    for (Field& f : fields) {
      if (f.name == kUserHandleField) f.value = SecretValue(b64url_encode(Bytes(c.handle, 3)));
    }
    EXPECT_EQ(parse_stored(fields, false).has_value(), c.parses) << c.credential << " " << c.handle;
  }
}

TEST(PasskeyFields, SecretFlagsMustBeRight) {
  // Flipping makes the key public or one of the other fields secret. The key is not asked for, so
  // its flag is checked even when its contents are not needed.
  for (std::string_view name : {kFormatField, kRpIdField, kCredentialIdField, kUserHandleField, kUserNameField,
                                kUserDisplayNameField, kKeyField}) {
    auto fields = testing::passkey_fields("example.com", Bytes{1, 2, 3});
    for (Field& f : fields) {
      if (f.name == name) f.secret = !f.secret;
    }
    EXPECT_FALSE(parse_stored(fields, false)) << name;
  }
}

TEST(PasskeyFields, AllFourAlgorithmsNormaliseAndParseWithTheirKeys) {
  for (KeyAlgorithm algorithm : {KeyAlgorithm::Es256, KeyAlgorithm::Es384, KeyAlgorithm::Ed25519, KeyAlgorithm::Rs256}) {
    const Bytes der = testing::openssl_key(algorithm);
    auto normal = normalize_key(der);
    ASSERT_TRUE(normal) << format_word(algorithm);
    EXPECT_EQ(normal->algorithm, algorithm);
    // Canonical means normalising again changes nothing and the public key is the input's.
    const Bytes doc(normal->document.bytes().begin(), normal->document.bytes().end());
    auto again = normalize_key(doc);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->document.equals(doc));
    EXPECT_EQ(testing::openssl_spki(doc), testing::openssl_spki(der));
    // The three elliptic-curve forms have a fixed size. RSA documents vary with the integers they
    // encode, so that branch compares the size with itself.
    const std::size_t expected = algorithm == KeyAlgorithm::Es256   ? 138
                                 : algorithm == KeyAlgorithm::Es384 ? 185
                                 : algorithm == KeyAlgorithm::Ed25519 ? 83
                                                                      : doc.size();
    EXPECT_EQ(doc.size(), expected) << format_word(algorithm);
    auto fields = testing::passkey_fields("example.com", Bytes{1, 2, 3}, algorithm);
    auto parsed = parse_stored(fields, true);
    ASSERT_TRUE(parsed) << format_word(algorithm);
    EXPECT_EQ(parsed->algorithm, algorithm);
    EXPECT_FALSE(parsed->key.empty());
  }
}

TEST(PasskeyFields, NonCanonicalKeysAreNormalisedButNotAcceptedAsStored) {
  // A P-256 document with the curve parameters inside the private key, and one without the
  // public key: both load, both normalise to the 138-byte form, neither is stored form.
  const Bytes canonical = *codec::base64url_decode(testing::canonical_p256_key());
  // These offsets fit the canonical layout alone: 32 bytes of scalar from 36, and 65 bytes of
  // point from 73 to the end at 138.
  const Bytes scalar(canonical.begin() + 36, canonical.begin() + 68);
  const Bytes point(canonical.begin() + 73, canonical.end());
  // The DER lengths in this prefix already count the scalar, the middle bytes and the point
  // appended below, so no piece can change size by itself.
  Bytes with_params = *codec::hex_decode("308193020100301306072a8648ce3d020106082a8648ce3d030107047930770201010420");
  with_params.insert(with_params.end(), scalar.begin(), scalar.end());
  for (std::uint8_t b : {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44, 0x03,
                         0x42, 0x00}) {
    with_params.push_back(b);
  }
  with_params.insert(with_params.end(), point.begin(), point.end());
  Bytes without_public = *codec::hex_decode("3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420");
  without_public.insert(without_public.end(), scalar.begin(), scalar.end());
  for (const Bytes& form : {with_params, without_public}) {
    auto normal = normalize_key(form);
    ASSERT_TRUE(normal);
    EXPECT_TRUE(normal->document.equals(canonical));
    // Just the key text is swapped, so the two results below differ through the with_key argument
    // alone.
    auto fields = testing::passkey_fields("example.com", Bytes{1});
    for (Field& f : fields) {
      if (f.name == kKeyField) f.value = SecretValue(b64url_encode(form));
    }
    EXPECT_FALSE(parse_stored(fields, true));
    EXPECT_TRUE(parse_stored(fields, false));  // listed, but cannot sign
  }
}

TEST(PasskeyFields, KeysThatAreNotWhatTheySayAreDamaged) {
  const Bytes p384 = testing::openssl_key(KeyAlgorithm::Es384);
  // The same kind of key passes normalize_key above; normalize_pkcs8 refuses it because it is for
  // P-256.
  EXPECT_EQ(normalize_pkcs8(p384).error(), PasskeyErrorKind::Damaged);
  EXPECT_EQ(normalize_key(Bytes{0x30, 0x00}).error(), PasskeyErrorKind::Damaged);
  Bytes cut = testing::openssl_key(KeyAlgorithm::Ed25519);
  ASSERT_FALSE(cut.empty());
  // The outer DER length now promises one byte more than is there.
  cut.pop_back();
  EXPECT_FALSE(normalize_key(cut));
  // A format word that names another algorithm than the key's.
  auto fields = testing::passkey_fields("example.com", Bytes{1}, KeyAlgorithm::Ed25519);
  // Relies on the fixture putting the format field first.
  fields.front().value = SecretValue(format_word(KeyAlgorithm::Es256));
  EXPECT_FALSE(parse_stored(fields, true));
}

TEST(PasskeyFields, DerLengthsAndPkcs8Parts) {
  // In turn: a tag without a length, a three-byte length, and a length of two with one byte
  // following.
  EXPECT_FALSE(der_next(Bytes{0x04}));
  EXPECT_FALSE(der_next(Bytes{0x04, 0x83, 0, 0, 1}));
  EXPECT_FALSE(der_next(Bytes{0x04, 0x02, 0x01}));
  // The long form gives the length 1 in one extra byte, so 0xaa is the contents and 0xbb is left
  // as the rest.
  auto long_form = der_next(Bytes{0x04, 0x81, 0x01, 0xaa, 0xbb});
  ASSERT_TRUE(long_form);
  EXPECT_EQ(long_form->contents.size(), 1u);
  EXPECT_EQ(long_form->rest.size(), 1u);
  const Bytes canonical = *codec::base64url_decode(testing::canonical_p256_key());
  auto parts = pkcs8_parts(canonical);
  ASSERT_TRUE(parts);
  // The key part comes first and the algorithm part second. With their headers and the version
  // they fill the document: 3 + 3 + 2 + 19 + 2 + 109 = 138.
  EXPECT_EQ(parts->first.size(), 109u);
  EXPECT_EQ(parts->second.size(), 19u);
}

TEST(PasskeyFields, LegacyRenamesOfOneItem) {
  std::vector<Field> fields;
  fields.push_back(testing::field("x_706173736b65795f31", "taken", false));
  fields.push_back(testing::field("passkey_1", "a", false));
  fields.push_back(testing::field("passkey_" + std::string(30, 'x'), "b", false));
  fields.push_back(testing::field("note", "c", false));
  // Four fields give two renames, in field order; names without the passkey_ prefix stay. The
  // 38-character name gets a numbered fallback instead of one made from its own text.
  const auto renames = legacy_field_renames(fields);
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].first, "passkey_1");
  EXPECT_EQ(renames[0].second, access::custom_field_name("passkey_1 (2)"));
  EXPECT_EQ(renames[1].second, "legacy_field_1");
}

}  // namespace
}  // namespace tovrel::vault::passkey
