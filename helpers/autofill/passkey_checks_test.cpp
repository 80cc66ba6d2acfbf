/*
 * Builds authenticator data and attestation objects byte by byte, then changes one property at a
 * time and compares the failure text, which shows the step that refused it. The builders stack:
 * new_key_data extends auth_data, and attestation wraps the result in CBOR. The last test drives
 * CborReader directly, since the registration check leans on its strictness.
 */
#include "helpers/autofill/passkey_checks.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "helpers/autofill/cbor.hpp"

namespace tovrel::helpers::autofill {
namespace {

// Inside this unnamed namespace it hides the b64 that the header declares, so the tests encode
// without the code under test.
std::string b64(const ByteString& b) { return codec::base64_encode(b); }

// Lays out hash, flags and a big-endian counter of 1, 37 bytes in all. The extra zero bytes make
// data that is too long but otherwise valid.
ByteString auth_data(const std::string& rp, std::uint8_t flags, std::size_t extra = 0) {
  const auto hash = crypto::sha256(crypto::view(rp));
  ByteString data(hash.begin(), hash.end());
  data.push_back(flags);
  data.insert(data.end(), {0, 0, 0, 1});
  data.insert(data.end(), extra, 0);
  return data;
}

const ByteString kCredential = {1, 2, 3};

// The signature is just a run of equal bytes, as check_assertion looks at its length and not at
// its validity. The default of 70 fits the 8 to 72 of ES256, which also stands in when no
// algorithm is given.
PasskeyAssertAnswer assertion(const ByteString& data, std::size_t signature = 70, std::optional<std::int64_t> algorithm = {}) {
  return {b64(kCredential), "dQ==", b64(data), b64(ByteString(signature, 1)), algorithm, std::nullopt, std::nullopt};
}

std::string message(const Provided<CheckedAssertion>& r) { return r ? "(passed)" : r.error().message; }

TEST(PasskeyChecks, AnAssertionMustBeForThisSiteWithTheFlagsMacOsTakes) {
  const std::string unusable = "Tovrel sent a passkey answer that AutoFill cannot use.";
  const std::string other = "Tovrel sent a passkey answer for another website or without the owner check.";
  const std::string refused = "Tovrel sent a passkey answer that macOS would refuse.";
  auto ok = check_assertion(assertion(auth_data("a.com", 0x1D)), "a.com", kCredential);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->algorithm, -7);
  // 73 is one byte over the ES256 maximum; the next cases take EdDSA one byte short, RS256 at its
  // upper bound and an algorithm that is not listed.
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D), 73), "a.com", kCredential)), unusable);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D), 63, -8), "a.com", kCredential)), unusable);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D), 512, -257), "a.com", kCredential)), "(passed)");
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D), 70, -36), "a.com", kCredential)), unusable);
  // 36 bytes fail the size check before the hash is compared, hence this text and not the one for
  // another website.
  EXPECT_EQ(message(check_assertion(assertion(ByteString(36, 0)), "a.com", kCredential)), unusable);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D, 1)), "a.com", kCredential)), refused);
  // 0x05 has presence and verification but not the backup bits, so it passes the owner check and
  // fails the exact match. 0x1C below lacks the presence bit and fails earlier.
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x05)), "a.com", kCredential)), refused);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1C)), "a.com", kCredential)), other);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("b.com", 0x1D)), "a.com", kCredential)), other);
  EXPECT_EQ(message(check_assertion(assertion(auth_data("a.com", 0x1D)), "a.com", {9})), unusable);
}

TEST(PasskeyChecks, ExtensionOutputsMustMatchWhatWasSent) {
  auto answer = assertion(auth_data("a.com", 0x1D));
  answer.prf = PrfAnswer{b64(ByteString(32, 7)), std::nullopt};
  EXPECT_FALSE(check_assertion(answer, "a.com", kCredential));  // no salts were sent
  AssertionCallExtensions sent;
  sent.prf = PrfCallInput{"AQ==", "Ag==", false};
  EXPECT_TRUE(check_assertion(answer, "a.com", kCredential, sent));
  // The first output stays valid and a second salt was sent, so the 31-byte length alone causes
  // the refusal.
  answer.prf->second = b64(ByteString(31, 7));
  EXPECT_FALSE(check_assertion(answer, "a.com", kCredential, sent));

  AssertionExtensionRequest request;
  // An engaged but empty write, which differs from no write at all: that would mean a read.
  request.large_blob = LargeBlobRequest{ByteString{}};
  auto empty_write = assertion_call_extensions(request, kCredential);
  ASSERT_TRUE(empty_write);
  EXPECT_FALSE(empty_write->large_blob);
  auto written = check_assertion(assertion(auth_data("a.com", 0x1D)), "a.com", kCredential, *empty_write);
  EXPECT_EQ(written->large_blob, (CheckedLargeBlob{false, std::nullopt, false}));
  request.large_blob = LargeBlobRequest{ByteString(65'537, 1)};
  EXPECT_EQ(assertion_call_extensions(request, kCredential).error().kind, ProviderFailure::Kind::unsupported);
  request.large_blob.reset();
  request.prf = PrfRequest{PrfValues{{1}, std::nullopt}, {}};
  // The second byte keeps the keys apart: 256 becomes {0, 1}, where one byte alone would collide
  // with 0 and leave 256 entries, which is still within the limit.
  for (int i = 0; i < 257; ++i) request.prf->by_credential[{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}] = {};
  EXPECT_EQ(assertion_call_extensions(request, kCredential).error().kind, ProviderFailure::Kind::unsupported);
}

// Writes the three-entry map by hand: 0xA3 opens it, 0x60 plus the length heads a short text, 0xA0
// is an empty map. The reorder flag puts attStmt before fmt, the same content in an order the
// check refuses.
ByteString attestation(const ByteString& data, bool reorder = false) {
  ByteString out = {0xA3};
  auto text = [&](std::string_view s) {
    out.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  if (reorder) text("attStmt"), out.push_back(0xA0), text("fmt"), text("none");
  else text("fmt"), text("none"), text("attStmt"), out.push_back(0xA0);
  text("authData");
  // The shortest head for the length: the reader refuses any other.
  if (data.size() < 256) {
    out.push_back(0x58);
  } else {
    out.push_back(0x59);
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  }
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The declared id length is separate from the three id bytes really written, so a test can make
// them disagree.
ByteString new_key_data(std::uint8_t flags, const ByteString& key, std::uint16_t declared = 3) {
  ByteString data = auth_data("a.com", flags);
  // Zeros in the place of the AAGUID, which the check does not look at.
  data.insert(data.end(), 16, 0);
  data.push_back(static_cast<std::uint8_t>(declared >> 8));
  data.push_back(static_cast<std::uint8_t>(declared));
  data.insert(data.end(), kCredential.begin(), kCredential.end());
  data.insert(data.end(), key.begin(), key.end());
  return data;
}

TEST(PasskeyChecks, ANewPasskeyIsANoneAttestationForThisSiteWithOneKeyMap) {
  const ByteString key = {0xA1, 0x01, 0x02};  // {1: 2}
  auto check = [&](const ByteString& object) {
    auto r = check_registration({5, b64(kCredential), b64(object)}, "a.com");
    return r ? std::string("(passed)") : r.error().message;
  };
  EXPECT_EQ(check(attestation(new_key_data(0x5D, key))), "(passed)");
  EXPECT_EQ(check(attestation(new_key_data(0x5D, key), true)), "Tovrel sent a new passkey that AutoFill cannot use.");
  ByteString trailing = attestation(new_key_data(0x5D, key));
  // This byte follows the whole attestation object; the key_and_more case below puts one inside
  // authData, after the key map, and so gets a different text.
  trailing.push_back(0);
  EXPECT_EQ(check(trailing), "Tovrel sent a new passkey that AutoFill cannot use.");
  // The data is 61 bytes long, while a declared length of 400 would need at least 455.
  EXPECT_EQ(check(attestation(new_key_data(0x5D, key, 400))), "Tovrel sent a new passkey for another website.");
  // 0xDD is 0x5D with the extension data bit 0x80 added.
  EXPECT_EQ(check(attestation(new_key_data(0xDD, key))), "Tovrel sent a new passkey that macOS would refuse.");
  ByteString key_and_more = key;
  key_and_more.push_back(0x00);
  EXPECT_EQ(check(attestation(new_key_data(0x5D, key_and_more))), "Tovrel sent a new passkey that macOS would refuse.");
}

TEST(PasskeyChecks, CodesAndListedPasskeysAreFiltered) {
  for (const char* good : {"123456", "Ab12"}) EXPECT_TRUE(check_code({SecretText(good)})) << good;
  // One character too few, one too many, and a space in a code of allowed length.
  for (const char* bad : {"123", "12345678901", "12 34"}) EXPECT_FALSE(check_code({SecretText(bad)})) << bad;
  PasskeyEntry entry{1, "t", "a.com", "u", "U", b64(kCredential), "dQ=="};
  EXPECT_EQ(*usable_passkey(entry, "a.com", {}), kCredential);
  // The site comparison is case-sensitive.
  EXPECT_FALSE(usable_passkey(entry, "A.com", {}));
  EXPECT_FALSE(usable_passkey(entry, "a.com", {{9}}));
}

// Several refusals concern heads longer than needed: 0x18 0x17 spends two bytes on 23, which fits
// in one, while 24 (0x18 0x18) does need them. Others are an indefinite length (0x5F), a reserved
// head (0x1C), cut-off input, a tag (0xC1) and a simple value (0xF5).
TEST(CborReader, OnlyShortestDefiniteHeadsAndBoundedNesting) {
  struct Case {
    ByteString bytes;
    bool skips;
  };
  const Case cases[] = {
      {{0x18, 0x17}, false}, {{0x17}, true}, {{0x18, 0x18}, true}, {{0x19, 0x00, 0xFF}, false},
      {{0x19, 0x01, 0x00}, true}, {{0x1B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {{0x1B, 0, 0, 0, 1, 0, 0, 0, 0}, true}, {{0x5F}, false}, {{0x1C}, false}, {{0x42, 0xAA}, false},
      {{0xA0}, true}, {{0xC1, 0x00}, false}, {{0xF5}, false}, {{0x81}, false},
      {{0xA1, 0x01, 0x81, 0x81, 0x81, 0x01}, false}, {{0xA1, 0x01, 0x81, 0x81, 0x80}, true},
  };
  for (const auto& c : cases) {
    CborReader reader(c.bytes);
    // An item counts as accepted when skip succeeds and also consumes every byte.
    EXPECT_EQ(reader.skip() && reader.at_end(), c.skips) << codec::hex_encode(c.bytes);
  }
  CborReader text(ByteString{0x63, 'f', 'm', 't'});
  EXPECT_TRUE(text.text("fmt"));
  CborReader bytes(ByteString{0x43, 'f', 'm', 't'});
  EXPECT_FALSE(bytes.text("fmt"));
  CborReader none(ByteString{});
  EXPECT_TRUE(none.at_end());
  EXPECT_FALSE(none.head());
}

}  // namespace
}  // namespace tovrel::helpers::autofill
