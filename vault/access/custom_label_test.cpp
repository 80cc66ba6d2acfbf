/*
 * Checks label decoding through a table of names, then both routes by which a field counts as a
 * setup key.
 */
#include "vault/access/custom_label.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::access {
namespace {

TEST(CustomLabel, DecodesOnlyEvenHexOfValidUtf8) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
  };
  // "x_c3a9" is two bytes forming one character; "x_ff" is good hex, but that byte never occurs in
  // UTF-8.
  const Case cases[] = {
      {"x_4f5450", "OTP"}, {"x_41", "A"},          {"x_c3a9", "\u00e9"}, {"x_4", std::nullopt},
      {"x_zz", std::nullopt}, {"x_", std::nullopt}, {"x_ff", std::nullopt}, {"password", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(custom_detail_label(c.name), c.label) << c.name;
}

TEST(CustomLabel, SetupKeyFields) {
  EXPECT_TRUE(is_setup_key_field("x_4f5450", "JBSWY3DPEHPK3PXP"));
  EXPECT_TRUE(is_setup_key_field("seed", " otpauth://totp/acme?secret=JBSWY3DP"));
  EXPECT_FALSE(is_setup_key_field("x_41", "JBSWY3DPEHPK3PXP"));
}

}  // namespace
}  // namespace tovrel::vault::access
