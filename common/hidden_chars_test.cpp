/*
 * Checks stripping, the limits of the hidden set and escaping with tables of input and expected
 * output. The characters are mostly written as escapes, since many of them would not show in the
 * source.
 */
#include "common/hidden_chars.hpp"

#include <gtest/gtest.h>

namespace tovrel::text {
namespace {

// The cases take characters at the ends of several ranges and their visible neighbours. U+2028 and
// U+2029 stay here, although escape_hidden does spell them out.
TEST(HiddenChars, HiddenCharactersGoAndEverythingElseStaysInOrder) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\u200B\u202E\uFEFF\t", ""},
      {"a\u200Bb", "ab"},
      {"invoice\u202Egpj.exe", "invoicegpj.exe"},
      {"line one\nline\rtwo\t!", "line onelinetwo!"},
      {"\u2065x\U000E0000\U000E007F", "x"},
      {"\u00AD\u0600\u0605\u061C\u06DD\u070F\u0890\u0891\u08E2\u180E\u2060\u206F\uFFF9\uFFFB", ""},
      {"\U000110BD\U000110CD\U00013430\U0001343F\U0001BCA0\U0001BCA3\U0001D173\U0001D17A\u0085\u007F", ""},
      {"\u00A0\u2028\u2029\u034F\uFE00\uFE0F\U0001D172", "\u00A0\u2028\u2029\u034F\uFE00\uFE0F\U0001D172"},
      {"Été 東京 مرحبا 🙂 e\u0301", "Été 東京 مرحبا 🙂 e\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_hidden(c.in), c.out) << c.in;
}

// Each value lies just outside a range, such as 0x20 after 0x1F, or 0x7E and 0xA0 around 0x7F to
// 0x9F, so widening a range by one fails here.
TEST(HiddenChars, TheSetEndsExactlyAtItsRanges) {
  for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0x5FFu, 0x606u, 0x200Au, 0x2010u, 0x2029u, 0x202Fu, 0x205Fu, 0x2070u,
                     0xFFF8u, 0xFFFCu, 0x1D172u, 0x1D17Bu, 0xDFFFFu, 0xE0080u}) {
    EXPECT_FALSE(is_hidden_char(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(HiddenChars, EscapedTextShowsEveryHiddenCharacterAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes its length of 3, because a string built from the pointer alone would end
  // after "a".
  const std::vector<Case> cases = {
      {"", ""},
      {"ls -la /tmp", "ls -la /tmp"},
      {"grep 'a\\|b' \\u{1b}", "grep 'a\\|b' \\u{1b}"},
      {"x\rls -la", "x\\rls -la"},
      {"\x1b[31mred\x1b[0m\b\x7f", "\\u{1b}[31mred\\u{1b}[0m\\u{8}\\u{7f}"},
      {"a\tb\nc", "a\\tb\\nc"},
      {"invoice\u202Egpj.exe\u2066\u2069", "invoice\\u{202e}gpj.exe\\u{2066}\\u{2069}"},
      {"rm\u200B -rf\uFEFF \u2028\u2029", "rm\\u{200b} -rf\\u{feff} \\u{2028}\\u{2029}"},
      {"\u0085\U000E0041", "\\u{85}\\u{e0041}"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"bad \xff\xc3 end", "bad \\x{ff}\\x{c3} end"},
      {"Été 東京 مرحبا 🙂 e\u0301", "Été 東京 مرحبا 🙂 e\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_hidden(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrel::text
