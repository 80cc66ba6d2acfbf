/*
 * Tests that text for owner dialogs loses its hidden characters and outer white space and is cut
 * by characters, not bytes.
 */
#include "browser/page_text.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::owner_check {
namespace {

TEST(PageText, RemovesHiddenCharactersTrimsAndCutsAtSixtyFourCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Used as it is and with one more letter, to show that the ellipsis appears only from the 65th
  // character on.
  const std::string sixty_four(64, 'a');
  const Case cases[] = {
      {"  example.com \t", "example.com"},
      {"ex\x01" "am\x7Fple", "example"},
      {"pay\u200Bpal\u202E.com\uFEFF", "paypal.com"},
      {"a\u061Cb\u2066c\u2069d", "abcd"},
      {"\u00A0 spaced \u3000", "spaced"},
      {"caf\u00E9", "caf\u00E9"},
      {sixty_four, sixty_four},
      {sixty_four + "b", sixty_four + "…"},
      {"a\xC3", "a\uFFFD"},  // a stray byte is shown as the replacement character
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_text(c.in), c.out) << c.in;
  }
}

TEST(PageText, CountsCharactersNotBytes) {
  // Each of the 65 letters takes two bytes, so a limit counted in bytes would cut after 32.
  std::string accented;
  for (int i = 0; i < 65; ++i) accented += "\u00E9";
  const auto shown = page_text(accented);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "\u00E9";
  EXPECT_EQ(shown, expected + "…");
}

}  // namespace
}  // namespace tovrel::desktop::owner_check
