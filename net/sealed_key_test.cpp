/*
 * Checks sealing and opening through the public functions: the round trip and its byte layout, the
 * refusal of altered input, the shortest master key accepted, and one derived key pinned to a
 * known value.
 */
#include "net/sealed_key.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovrel::net::sealed_key {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::uint8_t> kMaster(32, 0x42);

TEST(SealedKey, RoundTripsAndHasTheFixedLayout) {
  auto plain = bytes("a private key");
  auto sealed = seal(kMaster, "label", bytes("aad"), plain);
  ASSERT_TRUE(sealed);
  // 13 bytes of text plus 29 of overhead make 42.
  ASSERT_EQ(sealed->size(), plain.size() + kSealOverhead);
  EXPECT_EQ((*sealed)[0], 1);
  auto opened = open(kMaster, "label", bytes("aad"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(std::string_view("a private key")));
  auto again = seal(kMaster, "label", bytes("aad"), plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);  // a fresh nonce every time
}

TEST(SealedKey, EmptyPlaintextSealsTo29Bytes) {
  auto sealed = seal(kMaster, "label", {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 29u);
  auto opened = open(kMaster, "label", {}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// The 6-byte secret seals to 35 bytes, and one bit is flipped in each byte in turn: the version at
// 0, the nonce at 1 to 12, the ciphertext at 13 to 18 and the tag at 19 to 34.
TEST(SealedKey, EveryChangeDoesNotOpen) {
  auto sealed = *seal(kMaster, "label", bytes("aad"), bytes("secret"));
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto flipped = sealed;
    flipped[i] ^= 0x01;
    inputs.push_back(flipped);
  }
  // One byte below the overhead, so the length check refuses it before any decryption.
  inputs.emplace_back(sealed.begin(), sealed.begin() + 28);
  for (const auto& input : inputs) EXPECT_EQ(open(kMaster, "label", bytes("aad"), input).error(), SealError::DoesNotOpen);
  EXPECT_EQ(open(kMaster, "other", bytes("aad"), sealed).error(), SealError::DoesNotOpen);
  EXPECT_EQ(open(kMaster, "label", bytes("aae"), sealed).error(), SealError::DoesNotOpen);
  std::vector<std::uint8_t> other_master(32, 0x43);
  EXPECT_EQ(open(other_master, "label", bytes("aad"), sealed).error(), SealError::DoesNotOpen);
}

TEST(SealedKey, MasterKeyOfFifteenBytesIsTooShort) {
  std::vector<std::uint8_t> fifteen(15, 1);
  std::vector<std::uint8_t> sixteen(16, 1);
  EXPECT_FALSE(SealKey::derive(fifteen, "label"));
  EXPECT_EQ(seal(fifteen, "label", {}, {}).error(), SealError::ShortKey);
  // The key is derived before the sealed bytes are looked at, so the error is ShortKey although
  // these 29 zero bytes carry the wrong version too.
  EXPECT_EQ(open(fifteen, "label", {}, std::vector<std::uint8_t>(29)).error(), SealError::ShortKey);
  EXPECT_EQ(message(SealError::ShortKey), "the node master key is too short");
  EXPECT_TRUE(seal(sixteen, "label", {}, {}));
}

TEST(SealedKey, DerivationIsFixedForAMasterKeyAndLabel) {
  // A changed derivation would make every stored sealed file unreadable after an update.
  auto key = SealKey::derive(kMaster, "tovrel node cert key");
  ASSERT_TRUE(key);
  std::string hex;
  // Two digits per byte keep leading zeros, so a 32-byte key gives 64 characters.
  for (auto b : key->bytes()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "d0766a5e36b0a31f4a3ec02538b94265d67cb435c22941b9426b496a7652f799");
}

}  // namespace
}  // namespace tovrel::net::sealed_key
