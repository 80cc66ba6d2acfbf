/*
 * Checks that the words depend on the team, the code and the key, and that comparing them forgives
 * spacing and case but not order or count.
 */
#include "relay/device/safety_words.hpp"

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/pin.hpp"

namespace tovrel_relay::device {
namespace {

using tovrel::codec::as_bytes;

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(SafetyWords, AreSixListWordsThatChangeWithEveryInput) {
  // Not a real key pair's point: the words are made from the raw bytes, without a curve check.
  const Bytes key(65, 0x04);
  Bytes other_key = key;
  other_key[64] = 1;
  const std::string base = safety_words("t_abcdefgh23", as_bytes("code"), key);
  const std::set<std::string_view> list(tovrel::net::pin::kPinWords.begin(), tovrel::net::pin::kPinWords.end());
  const auto words = split(base);
  ASSERT_EQ(words.size(), kSafetyWordCount);
  for (const auto& w : words) EXPECT_TRUE(list.contains(w)) << w;
  EXPECT_EQ(safety_words("t_abcdefgh23", as_bytes("code"), key), base);
  // Each of the next three lines changes a single character or byte of one input, so an input left
  // out of the digest would show up as equal words.
  EXPECT_NE(safety_words("t_abcdefgh24", as_bytes("code"), key), base);
  EXPECT_NE(safety_words("t_abcdefgh23", as_bytes("codf"), key), base);
  EXPECT_NE(safety_words("t_abcdefgh23", as_bytes("code"), other_key), base);
}

TEST(SafetyWords, CompareIgnoringCaseAndBlanksButNeverWithOtherCounts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Equal texts of one, two or seven words, or none, are still no match: equality counts only at
  // exactly six words.
  const Case cases[] = {
      {"acid acorn actor adult agent alarm", "acid acorn actor adult agent alarm", true},
      {"acid acorn actor adult agent alarm", "  ACID  Acorn actor\tadult agent   alarm ", true},
      {"acid acorn actor adult agent alarm", "acorn acid actor adult agent alarm", false},
      {"acid acorn", "acid acorn", false},
      {"acid", "acid", false},
      {"acid acorn actor adult agent alarm album", "acid acorn actor adult agent alarm album", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_safety(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace tovrel_relay::device
