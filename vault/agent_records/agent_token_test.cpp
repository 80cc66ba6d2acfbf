/*
 * Checks the token text form, the inputs that parse_token refuses, and the byte comparison, all on
 * one fixed byte pattern.
 */
#include "vault/agent_records/agent_token.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tovrel::vault::agents {
namespace {

// Distinct, repeatable bytes that start a0, a7, ae, b5. The cast wraps larger sums: the last is
// 217 + 160 = 377, stored as 121.
std::array<std::uint8_t, kTokenBytes> sample_bytes() {
  std::array<std::uint8_t, kTokenBytes> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 0xa0);
  return b;
}

TEST(AgentToken, TextIsPrefixAndLowerHex) {
  const auto bytes = sample_bytes();
  const SecretText text = format_token(bytes);
  ASSERT_EQ(text.size(), kTokenTextLength);
  EXPECT_TRUE(text.view().starts_with("tovrel_agt_a0a7aeb5"));
  auto back = parse_token(text.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(bytes));
}

TEST(AgentToken, PresentedTextsThatAreRefused) {
  const std::string good(format_token(sample_bytes()).view());
  std::string upper = good;
  // Index 20 lies past the 11-character prefix, so this puts an upper-case letter among the hex
  // digits.
  upper[20] = 'A';
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {good, true},
      {"  " + good + "\n", true},
      {upper, false},
      {good.substr(0, 74), false},
      {good + "0", false},
      {"tovrel_agx_" + good.substr(11), false},
      {"tovrel_agt_" + std::string(63, '0') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_token(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(AgentToken, ConstantTimeCompareNeedsThirtyTwoEqualBytes) {
  const auto a = sample_bytes();
  auto b = a;
  EXPECT_TRUE(constant_time_eq(a, b));
  // Flips one bit in the last byte, so a comparison that stopped early would miss it.
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_eq(a, b));
  EXPECT_FALSE(constant_time_eq(std::span(a).first(31), a));
  EXPECT_FALSE(constant_time_eq({}, a));
}

}  // namespace
}  // namespace tovrel::vault::agents
