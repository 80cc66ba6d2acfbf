/*
 * Runs device keys, recovery keys and nonces through round trips with freshly made values, then
 * changes one property at a time and expects a refusal. Since the device keys are random, the
 * altered texts are derived from the key at hand and not written out as constants.
 */
#include "relay/device/keys.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel_relay::device {
namespace {

using tovrel::codec::as_bytes;

TEST(DeviceKeys, AKeyTextDecodesOnlyAsAnUncompressedPointOnTheCurve) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  const std::string text = key->public_key_b64();
  // 65 bytes are 520 bits: 86 characters carry 516 of them and the 87th the last 4.
  ASSERT_EQ(text.size(), 87u);
  ASSERT_EQ(decode_public_key(text), key->public_key());

  Bytes compressed = key->public_key();
  // Still 65 bytes long, so the first byte alone causes the refusal.
  compressed[0] = 0x02;
  Bytes hybrid = key->public_key();
  hybrid[0] = 0x03;
  Bytes off_curve = key->public_key();
  // Flips the lowest bit of Y. An X on the curve has at most two Y values, so the neighbouring
  // value is, for practical purposes, off it.
  off_curve[64] ^= 0x01;
  const std::string refused[] = {
      text + "=",  // padding
      text.substr(0, 86),
      encode_b64(compressed),
      encode_b64(hybrid),
      encode_b64(off_curve),
      std::string(91, 'A'),
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(decode_public_key(t)) << t;
}

// The form check lets a point off the curve through, and verify must then refuse it. Callers that
// skip the curve check rely on this pair of results.
TEST(DeviceKeys, TheKeyFormLeavesOnlyTheCurveToVerify) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  const std::string text = key->public_key_b64();
  const auto message = as_bytes("statement");
  auto signature = key->sign(message);
  ASSERT_TRUE(signature);
  std::string off_curve = text;
  // The last character holds four key bits and two unused ones. 'A' is 000000 and 'E' is 000100,
  // so both leave the unused bits clear: the text still decodes strictly, but to a changed Y.
  off_curve.back() = off_curve.back() == 'A' ? 'E' : 'A';

  EXPECT_EQ(decode_public_key_form(text), key->public_key());
  const auto point = decode_public_key_form(off_curve);
  ASSERT_TRUE(point);
  EXPECT_FALSE(decode_public_key(off_curve));
  EXPECT_FALSE(verify(*point, message, *signature));
  // An uncompressed key's text starts with 'B', the six bits 000001 of 0x04. 'C' turns the first
  // byte into 0x08, so the form check refuses it.
  const std::string refused[] = {text + "=", text.substr(0, 86), "C" + text.substr(1), std::string(91, 'A'), ""};
  for (const auto& t : refused) EXPECT_FALSE(decode_public_key_form(t)) << t;
}

TEST(DeviceKeys, VerifyChecksSizesAndTheSignature) {
  auto key = DeviceKey::generate();
  auto other = DeviceKey::generate();
  ASSERT_TRUE(key && other);
  const auto message = as_bytes("statement");
  auto signature = key->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_LE(signature->size(), kMaxSignatureBytes);
  EXPECT_TRUE(verify(key->public_key(), message, *signature));
  EXPECT_FALSE(verify(other->public_key(), message, *signature));
  EXPECT_FALSE(verify(key->public_key(), as_bytes("statemenT"), *signature));

  Bytes long_signature = *signature;
  // 73 bytes is one over the limit, so this is refused for its size before any parsing.
  long_signature.resize(73, 0);
  EXPECT_FALSE(verify(key->public_key(), message, long_signature));
  Bytes short_key(key->public_key().begin(), key->public_key().end() - 1);
  EXPECT_FALSE(verify(short_key, message, *signature));

  // Loading the saved document must give the same public key, or a stored device would lose its
  // identity.
  auto again = DeviceKey::from_pkcs8(key->pkcs8().bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key->public_key());
}

TEST(RecoveryKeys, TheSameCodeGivesTheSameKeyAndSignaturesCheck) {
  auto a = RecoveryKey::from_code(as_bytes("code one"));
  auto b = RecoveryKey::from_code(as_bytes("code one"));
  auto c = RecoveryKey::from_code(as_bytes("code two"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_NE(a->public_key(), c->public_key());

  const std::string text = a->public_key_b64();
  ASSERT_EQ(text.size(), kRecoveryKeyText);
  auto decoded = decode_recovery_key(text);
  ASSERT_TRUE(decoded);
  const auto signature = a->sign(as_bytes("recover"));
  EXPECT_TRUE(verify_recovery(*decoded, as_bytes("recover"), signature));
  EXPECT_FALSE(verify_recovery(*decoded, as_bytes("recovers"), signature));
  const auto c_key = c->public_key();
  // A good signature checked under another code's key must fail.
  EXPECT_FALSE(verify_recovery(c_key, as_bytes("recover"), signature));
}

TEST(RecoveryKeys, KeyTextsOfOtherLengthsOrWithLooseBitsAreRefused) {
  const std::string text = RecoveryKey::from_code(as_bytes("x"))->public_key_b64();
  // 43 characters carry 258 bits: the last character's two low bits must be zero.
  std::string loose = text;
  // Rounds the index down to a multiple of 4 and adds 1: 'Q' at 16 becomes 'R' at 17. The four
  // data bits stay, so only a strict decoder refuses the text.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto at = alphabet.find(loose.back());
  loose.back() = alphabet[(at & ~std::size_t{3}) | 1];
  // The last text has the right 43 characters and passes the length check; the decoder refuses its
  // padding.
  for (const std::string& t : {text.substr(0, 42), text + "A", loose, text.substr(0, 42) + "="}) {
    EXPECT_FALSE(decode_recovery_key(t)) << t;
  }
}

TEST(Nonces, AreFortyThreeCharactersOfThirtyTwoFreshBytes) {
  auto a = new_nonce();
  auto b = new_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decode_b64(*a)->size(), kNonceBytes);
}

}  // namespace
}  // namespace tovrel_relay::device
