/*
 * Checks two separate things: the form rules of RequestBinding, and which characters
 * wire::hides_text and wire::has_hidden_text report.
 */
#include "browser/request_binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/hidden_text.hpp"

namespace tovrel::browser {
namespace {

TEST(RequestBinding, NonceIsALowerCaseRequestIdAndConnectionDigitsOrDashes) {
  const std::string nonce = "0123abcd-4567-89ef-0123-456789abcdef";
  struct Case {
    bypass::RequestBinding binding;
    bool valid;
  };
  // 100 and 101 digits sit on either side of the connection limit. The bad nonces each break one
  // rule: upper case, a dash one place late, 35 characters, a "g", and no text.
  const std::vector<Case> cases = {
      {{nonce, "4242-1734567890123456789"}, true},
      {{nonce, std::string(100, '7')}, true},
      {{nonce, std::string(101, '7')}, false},
      {{nonce, ""}, false},
      {{nonce, "42 17"}, false},
      {{"0123ABCD-4567-89EF-0123-456789ABCDEF", "1"}, false},
      {{"0123abcd4-567-89ef-0123-456789abcdef", "1"}, false},
      {{"0123abcd-4567-89ef-0123-456789abcde", "1"}, false},
      {{"0123abcd-4567-89ef-0123-456789abcdeg", "1"}, false},
      {{"", "1"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.binding.valid(), c.valid) << c.binding.bypass_nonce << " " << c.binding.host_connection;
}

TEST(HiddenText, ControlsMarksAndInvisibleCharactersHide) {
  for (char32_t c : {U'\0', U'\n', U'\x1F', U'\x7F', U'\x9F', U'\u061C', U'\u200B', U'\u200F', U'\u202A', U'\u202E',
                     U'\u2060', U'\u2069', U'\uFEFF'})
    EXPECT_TRUE(wire::hides_text(c)) << static_cast<unsigned>(c);
  // Mostly direct neighbours of the hidden ranges, such as U+200A before U+200B and U+206A after
  // U+2069, so a range that is one too wide fails here.
  for (char32_t c : {U' ', U'a', U'\xA0', U'\u200A', U'\u2010', U'\u2029', U'\u206A', U'\uFEFE'})
    EXPECT_FALSE(wire::hides_text(c)) << static_cast<unsigned>(c);
  EXPECT_FALSE(wire::has_hidden_text("caf\xC3\xA9 \xE2\x80\x94 ok"));
  // The bytes are U+202E. The literal is split because "b" would otherwise be read as another
  // digit of the hex escape.
  EXPECT_TRUE(wire::has_hidden_text("a\xE2\x80\xAE" "b"));
  // 0xFF never occurs in valid UTF-8, so malformed text counts as hidden.
  EXPECT_TRUE(wire::has_hidden_text("a\xFF"));
}

}  // namespace
}  // namespace tovrel::browser
