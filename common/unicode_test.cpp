#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace tovrel::unicode {
namespace {

TEST(Unicode, TrimUsesWhiteSpacePropertyNotJustAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // U+00A0 and U+3000
      {"\xC2\x85x\xE2\x80\xA8", "x"},          // U+0085 and U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not White_Space
      {"   ", ""},
      {"\xFFx ", "\xFFx"},                     // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, ControlsIncludeC1AndInvalidBytesAreNotControls) {
  EXPECT_EQ(replace_controls("a\tb\xC2\x85" "c\x7F"), "a b c ");
  EXPECT_EQ(remove_controls("a\nb\xC2\x9F" "c"), "abc");
  // A lone 0x85 byte is not U+0085 and survives.
  EXPECT_EQ(remove_controls("a\x85" "b"), "a\x85" "b");
  EXPECT_TRUE(has_control("x\xC2\x80"));
  EXPECT_FALSE(has_control("caf\xC3\xA9"));
}

TEST(Unicode, CutBacksUpToCharacterStart) {
  const std::string text = "ab\xC3\xA9" "c";  // a b é c
  EXPECT_EQ(cut_to(text, 3), "ab");
  EXPECT_EQ(cut_to(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(cut_to(text, 100), text);
  EXPECT_EQ(cut_to(text, 0), "");
}

TEST(Unicode, LowerCaseIsFullUnicode) {
  EXPECT_EQ(to_lower("\xC3\x84RGER Api"), "\xC3\xA4rger api");
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x99"), "\xCF\x83\xCE\xB9");  // ΣΙ -> σι
}

}  // namespace
}  // namespace tovrel::unicode
