/*
 * Pins the signed texts to literal strings, since a change of one byte would break agreement with
 * the signing device, and checks what the verifiers refuse. The text tests compare whole results
 * or expect none. The signature tests start from one valid input and alter one thing per case, so
 * a failure points to a single rule.
 */
#include "companion/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::companion::crypto {
namespace {

const std::string kDevice = "0123456789abcdef0123456789abcdef";
// Has the length of a SHA-256 digest in hex, 64 characters.
const std::string kDigest(64, 'a');

TEST(CompanionTexts, TheApprovalTextIsItsLinesInOrder) {
  EXPECT_EQ(approve_string(kDevice, false, 42, kDigest, 1700000000),
            "tovrel-companion-approve-v1\n" + kDevice + "\napprove\n42\n" + kDigest + "\n1700000000");
  // The largest 64-bit run id and time 0 show that numbers are printed unsigned, in full and
  // without padding.
  EXPECT_EQ(approve_string(kDevice, true, 18446744073709551615ULL, kDigest, 0),
            "tovrel-companion-approve-v1\n" + kDevice + "\napprove_and_remember\n18446744073709551615\n" + kDigest +
                "\n0");
}

// Each case spoils one field and keeps the others valid, so the missing text can be due to that
// field alone.
TEST(CompanionTexts, AFieldWithAControlCharacterGivesNoText) {
  const std::array<std::uint8_t, kNonceLength> nonce{};
  const std::vector<std::uint8_t> key(65, 4);
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"a line feed in the device id", approve_string(kDevice + "\n", false, 1, kDigest, 1)},
      {"a DEL in the digest", approve_string(kDevice, false, 1, kDigest + "\x7F", 1)},
      {"a C1 control in the digest", approve_string(kDevice, false, 1, kDigest + "\xC2\x85", 1)},
      {"a tab in the device name", pair_string(kDevice, "Anna\tiPhone", key, key)},
      {"a line feed in the target", request_string("GET", "/v1/inbox\nx", kDevice, 1, nonce, {})},
      {"a carriage return in the method", request_string("GET\r", "/v1/inbox", kDevice, 1, nonce, {})},
  };
  for (const auto& [label, text] : cases) EXPECT_FALSE(text) << label;
}

TEST(CompanionTexts, PairingAndRequestTextsCarryKeysNonceAndBodyHash) {
  const std::vector<std::uint8_t> request_key(65, 0x04), approval_key(65, 0xFB);
  EXPECT_EQ(pair_string(kDevice, "Anna’s iPhone", request_key, approval_key),
            "tovrel-companion-pair-v1\n" + kDevice + "\nAnna’s iPhone\n" + codec::base64url_encode(request_key) +
                "\n" + codec::base64url_encode(approval_key));
  std::array<std::uint8_t, kNonceLength> nonce{};
  nonce.fill(0xFF);
  // The nonce is 128 one bits: 21 groups of six give "_" each, and the last two bits, filled up
  // with zeros to 48, give "w", without padding. The final line is the SHA-256 of an empty body.
  EXPECT_EQ(request_string("GET", "/v1/inbox", kDevice, 1700000000, nonce, {}),
            "tovrel-companion-request-v1\nGET\n/v1/inbox\n" + kDevice + "\n1700000000\n_____________________w\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string body = R"({"digest":"x"})";
  const auto text = request_string("POST", "/v1/runs/7/approve", kDevice, 5, nonce, codec::as_bytes(body));
  ASSERT_TRUE(text);
  // The hash is the last line, so checking the end of the text is enough to show that the body
  // went in.
  EXPECT_TRUE(text->ends_with(codec::hex_encode(tovrel::crypto::sha256(codec::as_bytes(body)))));
}

TEST(CompanionSignatures, OnlyAValidSignatureByAnUncompressedKeyVerifies) {
  auto key = tovrel::crypto::P256Key::generate();
  ASSERT_TRUE(key);
  const auto text = approve_string(kDevice, false, 9, kDigest, 1700000000);
  ASSERT_TRUE(text);
  auto signature = key->sign_der(codec::as_bytes(*text));
  auto raw = key->sign_raw(codec::as_bytes(*text));
  ASSERT_TRUE(signature && raw);
  const std::vector<std::uint8_t> public_key = key->public_key();
  ASSERT_EQ(public_key.size(), 65u);

  auto other = tovrel::crypto::P256Key::generate();
  ASSERT_TRUE(other);
  std::vector<std::uint8_t> compressed(public_key.begin(), public_key.begin() + 33);
  // Builds the real compressed form of the same point: the prefix is 2 or 3 by the lowest bit of
  // Y, whose last byte is at index 64. Its refusal is therefore about the form, not a wrong key.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (public_key[64] & 1));
  std::vector<std::uint8_t> prefix_two = public_key, prefix_three = public_key;
  prefix_two[0] = 0x02;
  prefix_three[0] = 0x03;
  const std::vector<std::uint8_t> short_key(public_key.begin() + 1, public_key.end());  // 64 bytes
  std::vector<std::uint8_t> padded = *signature;
  // One byte over the limit of 72, with the valid signature intact at the front.
  padded.resize(73, 0);
  std::vector<std::uint8_t> flipped = *signature;
  // Changes the last byte of the signature's second integer, so the DER structure stays whole and
  // the check must fail on the value.
  flipped.back() ^= 1;

  struct Case {
    const char* label;
    std::vector<std::uint8_t> key;
    std::string message;
    std::vector<std::uint8_t> signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the signed approval", public_key, *text, *signature, true},
      {"another message", public_key, *text + "0", *signature, false},
      {"another key", other->public_key(), *text, *signature, false},
      {"a 64-byte key", short_key, *text, *signature, false},
      {"a 65-byte key starting 2", prefix_two, *text, *signature, false},
      {"a 65-byte key starting 3", prefix_three, *text, *signature, false},
      {"a 33-byte compressed key", compressed, *text, *signature, false},
      {"a 73-byte signature", public_key, *text, padded, false},
      {"a 64-byte raw signature", public_key, *text, *raw, false},
      {"a changed signature", public_key, *text, flipped, false},
      {"no signature", public_key, *text, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_ecdsa(c.key, c.message, c.signature), c.valid) << c.label;
}

TEST(CompanionSignatures, ThePairingProofIsAnHmacComparedWhole) {
  const std::vector<std::uint8_t> secret(32, 0x5A);
  const std::string message = "tovrel-companion-pair-v1\nx";
  const auto tag = tovrel::crypto::hmac_sha256(secret, codec::as_bytes(message));
  auto changed = tag;
  // Alters the last of the 32 bytes, which a comparison that stopped early would miss.
  changed[31] ^= 0x80;
  EXPECT_TRUE(verify_hmac(secret, message, tag));
  EXPECT_FALSE(verify_hmac(secret, message, changed));
  EXPECT_FALSE(verify_hmac(secret, message + "y", tag));
  // The first 31 bytes are correct; the length alone must cause the refusal.
  EXPECT_FALSE(verify_hmac(secret, message, std::span(tag).first(31)));
  EXPECT_FALSE(verify_hmac(std::vector<std::uint8_t>(32, 0x5B), message, tag));
}

}  // namespace
}  // namespace tovrel::companion::crypto
