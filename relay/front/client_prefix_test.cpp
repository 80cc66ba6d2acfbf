/*
 * Signs a sample prefix with a local helper that builds the same message as the code under test,
 * then changes one input at a time to show which differences still verify.
 */
#include "relay/front/client_prefix.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel_relay::connect {
namespace {

// The MAC that the edge proxy sends, in lower-case hex.
std::string prefix_mac(std::span<const std::uint8_t> secret, std::string_view prefix) {
  std::string message(kPrefixLabel);
  message.push_back('\0');
  message.append(prefix);
  return tovrel::codec::hex_encode(tovrel::crypto::hmac_sha256(secret, tovrel::crypto::view(message)));
}

TEST(VerifiedPrefix, OnlyTheEdgeProxysMacOfTheExactPrefixVerifies) {
  const std::string secret_text = "edge secret of this relay";
  const auto secret = tovrel::crypto::view(secret_text);
  const std::string prefix = "198.51.100.0/24";
  const std::string mac = prefix_mac(secret, prefix);
  // Later cases rely on this length: cutting one digit gives 63 and adding one gives 65.
  ASSERT_EQ(mac.size(), 64u);
  std::string upper = mac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(verified_prefix(secret, prefix, mac), prefix);
  // Upper-case digits and outer spaces both pass, since the MAC is trimmed and decoded before the
  // comparison.
  EXPECT_EQ(verified_prefix(secret, prefix, " " + upper + " "), prefix);
  EXPECT_EQ(verified_prefix(secret, prefix + " ", mac), std::nullopt) << "the prefix is signed as received";
  EXPECT_EQ(verified_prefix(secret, prefix, mac.substr(1)), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, prefix, mac + "0"), std::nullopt);
  // Still 64 characters, so this gets past the length check and fails because z is no hex digit.
  EXPECT_EQ(verified_prefix(secret, prefix, "zz" + mac.substr(2)), std::nullopt);
  EXPECT_EQ(verified_prefix(tovrel::crypto::view("another secret"), prefix, mac), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, std::nullopt, mac), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, prefix, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovrel_relay::connect
