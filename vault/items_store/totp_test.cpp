/*
 * Checks the decoding of secrets, the reading of whole settings and the codes computed from them.
 * The parse tests work from tables of texts with the setting or error each must give. The code
 * tests build a Totp directly, so a failure there points to the computation and not to the
 * parsing.
 */
#include "vault/items_store/totp.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::vault::otp {
namespace {

// Sixteen characters, exactly the shortest secret accepted, so taking one away must already fail.
constexpr const char* kSecret = "JBFHX9CSUMMI2IFV";  // 10 bytes

std::string bytes_of(const SecretBytes& b) { return std::string(b.view()); }

TEST(TotpBase32, LenientFormsDecodeLikeThePlainForm) {
  const auto plain = base32(kSecret);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 10u);
  const auto lenient = base32("jbsw y3dp-ehpk 3pxp====");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(bytes_of(*lenient), bytes_of(*plain));

  // In order: 15 characters, which give only 9 bytes; nothing; padding alone; "0", which is not in
  // the alphabet; "=" before the end; a tab, which is not skipped as a space is; and 17
  // characters, a length that leaves one over.
  for (const char* bad : {"JBSWY3DPEHPK3PX", "", "====", "JBSWY3DPEHPK3PX0", "JBSWY3DP=EHPK3PXP", "JBSWY3DP\tEHPK3PXP",
                          "JBFHX9CSUMMI2IFVA"}) {
    EXPECT_FALSE(base32(bad)) << bad;
  }
}

// The defaults are those of a bare secret, so a case names only what differs. No error means that
// the text must parse.
struct ParseCase {
  std::string text;
  std::optional<OtpError> error;
  std::uint32_t digits = 6;
  std::uint64_t period = 30;
  OtpAlgorithm algorithm = OtpAlgorithm::Sha1;
};

TEST(TotpParse, SettingsAndTheirErrors) {
  const std::string s = std::string("secret=") + kSecret;
  // The "digits=9" after "#" must be ignored, while the same text as a parameter is an error.
  // "%2B8" is a valid number, but "+6" is not, because its plus sign decodes to a space.
  const std::vector<ParseCase> cases = {
      {std::string("  ") + kSecret + "\n", std::nullopt},
      {"otpauth://totp/Issuer:alice?" + s + "&issuer=Issuer", std::nullopt},
      {std::string("OTPAUTH://TOTP?SECRET=") + kSecret, std::nullopt},
      {"otpauth://totp/x?" + s + "&digits=%2B8&period=60&algorithm=sha256&image=x", std::nullopt, 8, 60,
       OtpAlgorithm::Sha256},
      {"otpauth://totp/x?" + s + "&algorithm=SHA512#digits=9", std::nullopt, 6, 30, OtpAlgorithm::Sha512},
      {"otpauth://hotp/x?" + s + "&counter=1", OtpError::CounterBased},
      {"otpauth://totp", OtpError::Unreadable},
      {"otpauth://totpx/x?" + s, OtpError::Unreadable},
      {"otpauth:///x?" + s, OtpError::Unreadable},
      {"otpauth://totp/x?issuer=a", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&digits=9", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&digits=-6", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&digits=+6", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&period=0", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&period=121", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&algorithm=MD5", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&" + s, OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&period=3%", OtpError::Unreadable},
      {"otpauth://totp/x?" + s + "&algorithm=%ff", OtpError::Unreadable},
      {std::string(2049, 'A'), OtpError::Unreadable},
      {"not base32!", OtpError::Unreadable},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Totp::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed);
    // Every case that parses carries the same secret, so one length fits all.
    EXPECT_EQ(parsed->secret.size(), 10u);
    EXPECT_EQ(parsed->digits, c.digits);
    EXPECT_EQ(parsed->period, c.period);
    EXPECT_EQ(parsed->algorithm, c.algorithm);
  }
}

}  // namespace
}  // namespace tovrel::vault::otp

namespace tovrel::vault::otp {
namespace {

TEST(TotpCode, TheTestValuesOfTheStandard) {
  struct Case {
    OtpAlgorithm algorithm;
    std::string_view key;
    std::uint64_t time;
    std::string_view code;
  };
  // Time 59 is the last second of counter 1. The code "07081804" needs its leading zero kept, and
  // 20000000000 does not fit in 32 bits, so a narrowed time would fail.
  const Case cases[] = {
      {OtpAlgorithm::Sha1, "12345678901234567890", 59, "94287082"},
      {OtpAlgorithm::Sha1, "12345678901234567890", 1111111109, "07081804"},
      {OtpAlgorithm::Sha1, "12345678901234567890", 20000000000, "65353130"},
      {OtpAlgorithm::Sha256, "12345678901234567890123456789012", 59, "46119246"},
      {OtpAlgorithm::Sha512, "1234567890123456789012345678901234567890123456789012345678901234", 59, "90693936"},
  };
  for (const auto& c : cases) {
    // Eight digits here, while the settings further down use the usual six.
    Totp totp{SecretBytes(c.key), c.algorithm, 8, 30};
    const auto code = totp.code_at(c.time);
    EXPECT_EQ(code.digits.view(), c.code) << c.time;
    EXPECT_EQ(code.seconds_left, 30 - c.time % 30);
  }
  Totp six{SecretBytes(std::string_view("12345678901234567890")), OtpAlgorithm::Sha1, 6, 30};
  EXPECT_EQ(six.code_at(0).digits.view(), "755224");
  EXPECT_EQ(six.code_at(0).seconds_left, 30u);
  EXPECT_EQ(six.code_at(60).seconds_left, 30u);
  // Second 89 is the last of the period that starts at 60, so one second is left.
  EXPECT_EQ(six.code_at(89).seconds_left, 1u);
}

// A period may end between the clock readings, which changes the code. The time used by code_now
// lies between the two readings, so its code is compared with that of both.
TEST(TotpCode, NowIsTheCodeOfTheSystemClock) {
  Totp totp{SecretBytes(std::string_view("12345678901234567890")), OtpAlgorithm::Sha1, 6, 30};
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = totp.code_now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  // Either second may be the one the code was made in.
  const bool matches = now.digits.equals(totp.code_at(before).digits.view()) ||
                       now.digits.equals(totp.code_at(after).digits.view());
  EXPECT_TRUE(matches);
  EXPECT_GE(now.seconds_left, 1u);
  EXPECT_LE(now.seconds_left, 30u);
}

}  // namespace
}  // namespace tovrel::vault::otp
