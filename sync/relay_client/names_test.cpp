/*
 * Runs `clean_name` over a table of raw names and compares each result exactly with the name that
 * may be sent. The rows cover trimming, control characters, the cut at 64 bytes and the fallback.
 * A failing row prints its reason.
 */
#include "sync/relay_client/names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel::sync::relay {
namespace {

TEST(CleanName, TrimsDropsEveryControlAndCutsBetweenCharactersAtSixtyFourBytes) {
  const std::string e_acute = "\u00e9";  // two bytes
  const std::string euro = "\u20ac";     // three bytes
  std::string two_byte_letters;
  // Makes 80 bytes; the cut keeps 64 of them, which is 32 whole letters.
  for (int i = 0; i < 40; ++i) two_byte_letters += e_acute;
  std::string tabbed;
  // Makes 128 bytes, half of them tabs. All 64 letters survive only if controls are dropped before
  // the length is counted.
  for (int i = 0; i < 64; ++i) tabbed += "a\t";
  struct Case {
    std::string_view why;
    std::string name;
    std::string cleaned;
  };
  // Around the cut, 61 letters and a three-byte character make exactly 64 bytes and stay whole;
  // with 62 letters it would be 65, so the character goes, and so does the "b" after it.
  const std::vector<Case> cases = {
      {"spaces around", "  Ada's Mac \n", "Ada's Mac"},
      {"C0 controls and DEL", "Ada\x01's\x7f Mac\x1f", "Ada's Mac"},
      {"C1 controls, as UTF-8", "Ada\u0085's\u009f Mac\u0080", "Ada's Mac"},
      {"U+00A0 is no control", "Mac\u00a0Pro", "Mac\u00a0Pro"},
      {"blanks that a dropped control uncovers", "\x01 Studio Mac \x02", "Studio Mac"},
      {"70 ASCII letters", std::string(70, 'a'), std::string(64, 'a')},
      {"40 two-byte letters", two_byte_letters, two_byte_letters.substr(0, 64)},
      {"a three-byte letter that ends on byte 64", std::string(61, 'a') + euro, std::string(61, 'a') + euro},
      {"a three-byte letter over byte 64", std::string(62, 'a') + euro + "b", std::string(62, 'a')},
      {"a four-byte letter over byte 64", std::string(61, 'a') + "\U0001F600", std::string(61, 'a')},
      {"dropped controls take no room", tabbed, std::string(64, 'a')},
      {"a blank at the cut", std::string(63, 'a') + " b", std::string(63, 'a')},
      {"nothing", "", "Mac"},
      {"only blanks and controls", " \t\x01\x7f\u0085\u009f \n", "Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.name, "Mac"), c.cleaned) << c.why;
  // A second fallback shows that the word comes from the caller.
  EXPECT_EQ(clean_name("\x07", "Vault"), "Vault");
}

}  // namespace
}  // namespace tovrel::sync::relay
