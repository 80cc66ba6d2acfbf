/*
 * Checks code_at against published vectors for several hash algorithms, then once with the
 * setting's defaults.
 */
#include "broker/run/codes.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::run {
namespace {

// The test vectors of RFC 6238, appendix B.
TEST(TotpCodes, MatchTheStandardVectors) {
  struct Case {
    vault::otp::OtpAlgorithm algorithm;
    std::string_view secret;
    std::uint64_t time;
    std::string_view code;
  };
  // The secrets are plain ASCII bytes, not base32, each as long as its hash's output: 20, 32 and
  // 64 bytes.
  const std::string_view sha1 = "12345678901234567890";
  const std::string_view sha256 = "12345678901234567890123456789012";
  const std::string_view sha512 = "1234567890123456789012345678901234567890123456789012345678901234";
  const Case cases[] = {
      {vault::otp::OtpAlgorithm::Sha1, sha1, 59, "94287082"},
      {vault::otp::OtpAlgorithm::Sha1, sha1, 1111111109, "07081804"},
      {vault::otp::OtpAlgorithm::Sha256, sha256, 59, "46119246"},
      {vault::otp::OtpAlgorithm::Sha512, sha512, 20000000000, "47863826"},
  };
  for (const auto& c : cases) {
    vault::otp::Totp totp;
    totp.secret = SecretBytes(c.secret);
    totp.algorithm = c.algorithm;
    totp.digits = 8;
    totp.period = 30;
    EXPECT_EQ(code_at(totp, c.time).view(), c.code) << c.time;
  }
  // Only the secret is set, so the defaults must give six digits: the last six of 94287082, the
  // eight-digit code for the same time.
  vault::otp::Totp six;
  six.secret = SecretBytes(sha1);
  EXPECT_EQ(code_at(six, 59).view(), "287082");
}

}  // namespace
}  // namespace tovrel::broker::run
