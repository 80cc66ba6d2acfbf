/*
 * Checks the text helpers on short literals, with the weight on malformed UTF-8, multi-byte
 * characters and cuts that fall inside a character.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tovrel::text {
namespace {

TEST(Text, LowerAndUpperFollowFullUnicodeMapping) {
  EXPECT_EQ(to_lower("ÄRGER Git"), "ärger git");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  // The literals are split because a hex escape takes every hex digit that follows, so "\xffB"
  // would be read as one escape.
  EXPECT_EQ(to_lower("a\xff" "B"), "a\xff" "b");  // bytes that are not UTF-8 stay as they are
}

TEST(Text, WhiteSpaceAndTrimming) {
  EXPECT_TRUE(is_white_space(U'\u00a0'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200b'));  // zero-width space is not White_Space
  // ASCII and multi-byte white space are mixed at both ends, so trimming has to go on by decoding
  // after its ASCII loops stop.
  EXPECT_EQ(trim_white_space("\u00a0 x y \t\u2003"), "x y");
  EXPECT_EQ(trim_end_white_space("  x \n"), "  x");
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(Text, ControlCharactersIncludeC1) {
  EXPECT_TRUE(has_control("a\x1b[31m"));
  EXPECT_TRUE(has_control("a\u0085b"));  // NEL, a C1 control
  EXPECT_FALSE(has_control("tab-free ä"));
  EXPECT_EQ(replace_controls("a\nb\u0090c"), "a b c");
  EXPECT_EQ(remove_controls("a\r\nb\x7f"), "ab");
  EXPECT_EQ(remove_controls("\xc2"), "\xc2");  // a broken sequence is not a control character
}

TEST(Text, Utf8ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("aé€😀"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a byte that can start nothing, a sequence cut off by the end, a surrogate and an
  // overlong form.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(to_valid_utf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("é"), "é");
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(cut_to(s, 0), "");
  EXPECT_EQ(cut_to(s, 2), "a");
  EXPECT_EQ(cut_to(s, 3), "aé");
  // The third byte of "€" is at index 5, so the cut moves back to 3.
  EXPECT_EQ(cut_to(s, 5), "aé");
  EXPECT_EQ(cut_to(s, 6), "aé€");
  EXPECT_EQ(cut_to(s, 9), "aé€");
  EXPECT_EQ(cut_to(s, 100), s);
  const Decoded d = decode_utf8("😀", 0);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.length, 4u);
  EXPECT_EQ(d.code_point, U'😀');
  EXPECT_FALSE(decode_utf8("\xed\xa0\x80", 0).valid);  // a surrogate is not UTF-8
}

}  // namespace
}  // namespace tovrel::text
