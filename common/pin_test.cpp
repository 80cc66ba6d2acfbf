/*
 * These tests hold the pin's two printed forms steady, since people and stored texts depend on
 * them, and check that parsing and matching accept nothing but the exact pin or certificate.
 */
#include "common/pin.hpp"

#include <gtest/gtest.h>

namespace tovrel::net::pin {
namespace {

TEST(Pin, EmptyInputHasItsKnownTextAndWords) {
  auto pin = Pin::of_certificate({});
  EXPECT_EQ(pin.text(), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(pin.words(), "robin melon owl carpet jacket tulip");
  EXPECT_EQ(certificate_pin({}), pin.text());
}

TEST(Pin, WordsCoverTheListsEnds) {
  Pin::Digest zero{};
  Pin::Digest full;
  full.fill(255);
  EXPECT_EQ(Pin(zero).words(), "acid acid acid acid acid acid");
  EXPECT_EQ(Pin(full).words(), "zebra zebra zebra zebra zebra zebra");
  // Strictly rising order also rules out duplicates, so two different bytes never show the same
  // word.
  for (std::size_t i = 1; i < kPinWords.size(); ++i) EXPECT_LT(kPinWords[i - 1], kPinWords[i]);
}

TEST(Pin, ParseTakesOnlyCanonicalTexts) {
  auto good = Pin::of_certificate({}).text();
  EXPECT_EQ(parse(good), Pin::of_certificate({}));
  Pin::Digest zero{};
  auto zero_text = Pin(zero).text();
  ASSERT_EQ(zero_text.back(), 'A');
  std::string spare_bits = zero_text;
  // 43 characters carry 258 bits for a 256-bit digest; "B" sets one of the two left over, so a
  // lenient decoder would still yield the zero digest.
  spare_bits.back() = 'B';
  std::string standard_alphabet = good;
  // Positions 12 and 13 hold "-" and "_", whose standard base64 counterparts are "+" and "/".
  standard_alphabet[12] = '+';
  std::string slash = good;
  slash[13] = '/';
  std::string spaced = good;
  spaced[0] = ' ';
  for (const auto& bad : {good + "=", spare_bits, standard_alphabet, slash, spaced, good.substr(1), std::string()}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  for (std::uint8_t b : {0, 1, 127, 254, 255}) {
    Pin::Digest d;
    d.fill(b);
    d[31] = static_cast<std::uint8_t>(b ^ 0x5a);
    EXPECT_EQ(parse(Pin(d).text()), Pin(d));
  }
}

TEST(Pin, MatchesOnlyTheExactBytes) {
  std::vector<std::uint8_t> der(300, 0x30);
  auto pin = Pin::of_certificate(der);
  EXPECT_TRUE(pin.matches(der));
  // One flipped bit at the start, middle or end must be enough to break the match.
  for (std::size_t i : {std::size_t{0}, std::size_t{150}, std::size_t{299}}) {
    auto other = der;
    other[i] ^= 1;
    EXPECT_FALSE(pin.matches(other));
  }
  der.pop_back();
  EXPECT_FALSE(pin.matches(der));
}

}  // namespace
}  // namespace tovrel::net::pin
