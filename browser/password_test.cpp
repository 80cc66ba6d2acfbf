/*
 * Drives generate() with the real entropy source to check lengths and character classes, and with
 * scripted bytes to check which byte becomes which character. The scripted tests state the exact
 * password, so they depend on the alphabet's order (lower case, upper case, digits, symbols), on
 * the modulo mapping and on the redraw rule. They also count calls to the source, which shows when
 * bytes were asked for.
 */
#include "browser/password.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace tovrel::browser::password {
namespace {

constexpr std::string_view kLettersAndDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kSymbols = "!#$%&*+-.:;=?@^_~";

// Hands out scripted draws in order; the rest of each 128-byte draw is 255, which every
// alphabet discards.
struct ScriptedRandom {
  // One entry is used up per call, whatever its length; once none is left, the source fails.
  std::deque<std::vector<std::uint8_t>> draws;
  int calls = 0;

  RandomSource source() {
    // The lambda holds a pointer to this object, so the object must outlive the function it
    // returns. Failed calls are counted too.
    return [this](std::span<std::uint8_t> out) -> Status {
      ++calls;
      if (draws.empty()) return fail("io", "The random source failed.");
      std::fill(out.begin(), out.end(), std::uint8_t{255});
      std::copy_n(draws.front().begin(), std::min(out.size(), draws.front().size()), out.begin());
      draws.pop_front();
      return {};
    };
  }
};

TEST(PasswordGenerate, LengthsAtTheLimitsAndBeyond) {
  for (std::uint32_t length : {12u, 20u, 64u}) {
    auto password = generate(length, true);
    ASSERT_TRUE(password) << length;
    EXPECT_EQ(password->size(), length);
  }
  // 11 and 65 lie just outside the limits of 12 and 64.
  for (std::uint32_t length : {0u, 11u, 65u}) {
    ScriptedRandom random;
    auto password = generate(length, false, random.source());
    ASSERT_FALSE(password) << length;
    EXPECT_EQ(password.error().code, "invalid_length");
    EXPECT_EQ(random.calls, 0) << "no random bytes are drawn for a refused length";
  }
}

TEST(PasswordGenerate, EveryPasswordHoldsEachClassInUseAndNothingElse) {
  // Without the redraw, about 12% of 12-character passwords from 62 characters would lack a digit
  // ((52/62)^12), so 200 rounds would almost surely expose a missing class check.
  for (int i = 0; i < 200; ++i) {
    auto plain = generate(12, false);
    ASSERT_TRUE(plain);
    const std::string_view p = plain->view();
    EXPECT_EQ(p.find_first_not_of(kLettersAndDigits), std::string_view::npos) << p;
    EXPECT_NE(p.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << p;
    EXPECT_NE(p.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos) << p;
    EXPECT_NE(p.find_first_of("0123456789"), std::string_view::npos) << p;

    auto with_symbols = generate(12, true);
    ASSERT_TRUE(with_symbols);
    const std::string_view s = with_symbols->view();
    EXPECT_NE(s.find_first_of(kSymbols), std::string_view::npos) << s;
    EXPECT_EQ(s.find_first_not_of(std::string(kLettersAndDigits) + std::string(kSymbols)), std::string_view::npos);
  }
}

TEST(PasswordGenerate, BytesPastTheLastWholeAlphabetAreDiscarded) {
  // 62 characters: bytes 248 and above are dropped, the rest taken modulo 62.
  ScriptedRandom random;
  // 248 and 250 are dropped. 0, 26 and 52 start the three classes, 62 wraps to "a", and 247 % 62 =
  // 61 gives "9". Bytes 1 to 7 complete the twelve characters, so 8 and 9 go unused.
  random.draws.push_back({248, 0, 250, 26, 52, 62, 247, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto password = generate(12, false, random.source());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->view(), "aA0a9bcdefgh");

  // 79 characters with symbols: the limit is 237, and 78 is the last symbol.
  ScriptedRandom with_symbols;
  // 256 / 79 * 79 = 237, so 237 is the first byte dropped and 236 the last kept: 236 % 79 = 78,
  // again "~".
  with_symbols.draws.push_back({237, 0, 26, 52, 78, 236, 1, 2, 3, 4, 5, 6, 7});
  password = generate(12, true, with_symbols.source());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->view(), "aA0~~bcdefgh");
}

TEST(PasswordGenerate, KeepsDrawingUntilFullAndRedrawsAPasswordShortOfAClass) {
  ScriptedRandom random;
  random.draws.push_back({0, 1, 2, 3, 4, 5});             // half a password, all lower case
  random.draws.push_back({6, 7, 8, 9, 10, 11});           // full, but no capital or digit: drawn again
  random.draws.push_back({26, 52, 0, 0, 0, 0, 0, 0, 0});  // too short: one more draw
  random.draws.push_back({0, 0, 0, 0, 0, 0, 0});
  auto password = generate(12, false, random.source());
  ASSERT_TRUE(password);
  // The first two draws make "abcdefghijkl", which is thrown away whole. The third gives nine
  // characters and the fourth supplies the last three, its other zeros being ignored.
  EXPECT_EQ(password->view(), "A0aaaaaaaaaa");
  EXPECT_EQ(random.calls, 4);
}

TEST(PasswordGenerate, AFailingRandomSourceFails) {
  ScriptedRandom random;
  random.draws.push_back({26, 52, 0});
  // The first draw yields three characters, so a second is needed and fails. The source's own code
  // "io" is replaced by "random_unavailable", and the partial password is not returned.
  auto password = generate(12, false, random.source());
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().code, "random_unavailable");
  EXPECT_EQ(random.calls, 2);
}

}  // namespace
}  // namespace tovrel::browser::password
