#include "vault/records_usage/usage_text.hpp"

#include <gtest/gtest.h>

#include "vault/learning_store/mask.hpp"

namespace tovrel::vault::usage {
namespace {

CommandMask mask_of(std::initializer_list<std::string_view> values) {
  std::vector<SecretText> v;
  for (auto s : values) v.emplace_back(s);
  learning::sort_unique_values(v);
  return CommandMask(std::move(v));
}

TEST(UsageClean, ReplacesControlsTrimsAndCutsAtCharacterBoundary) {
  struct Case {
    std::string in;
    std::optional<std::size_t> limit;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\tgit\npush\x7F", std::nullopt, "git push"},
      {"  a  b  ", std::nullopt, "a  b"},
      {"ab\xC3\xA9", 3, "ab"},  // é would be split
      {"abcdef", 3, "abc"},
      {"\xC2\x85 x", std::nullopt, "x"},  // C1 control becomes a space and is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.limit), c.out) << c.in;
}

TEST(UsageCutOutsideMask, NeverCutsIntoMarkerOrCharacter) {
  const std::string marked = "echo [tovrel:secret] done";
  EXPECT_EQ(cut_outside_mask(marked, 10), "echo ");  // inside the marker
  EXPECT_EQ(cut_outside_mask(marked, 20), "echo [tovrel:secret]");  // right after it
  EXPECT_EQ(cut_outside_mask(marked, 5), "echo ");
  EXPECT_EQ(cut_outside_mask("x\xE2\x82\xAC", 3), "x");  // inside the euro sign
  EXPECT_EQ(cut_outside_mask("abc", 10), "abc");
}

TEST(CommandMaskSummary, MasksStoredSecretsAndKeepsShortTextsAsIs) {
  const auto mask = mask_of({"hunter2-password"});
  EXPECT_EQ(mask.summary("curl -u me:hunter2-password x", 256), "curl -u me:[tovrel:secret] x");
  EXPECT_EQ(mask.summary("a\tb", 256), "a b");
}

TEST(CommandMaskSummary, LongTextIsCutWithDots) {
  const CommandMask mask;
  const std::string command(400, 'a');
  EXPECT_EQ(mask.summary(command, 256), std::string(253, 'a') + "...");
}

TEST(CommandMaskSummary, TextEndingInDotsThatFitsIsUnchanged) {
  const CommandMask mask;
  EXPECT_EQ(mask.summary("wait for it...", 256), "wait for it...");
}

TEST(CommandMaskSummary, PartialSecretAtTheCutBecomesMarker) {
  // The cut at 253 bytes would leave the first 10 bytes of the secret at the end.
  const std::string secret = "sk_live_0123456789abcdef";
  const auto mask = mask_of({secret});
  const std::string command = std::string(243, 'x') + secret.substr(0, 10) + "... and more text after";
  const std::string out = mask.summary(command, 256);
  EXPECT_EQ(out, std::string(238, 'x') + "[tovrel:secret]...");
  EXPECT_LE(out.size(), 256u);
  EXPECT_EQ(out.find("sk_live"), std::string::npos);
}

TEST(CommandMaskSummary, CutInsideAMarkerMovesBeforeIt) {
  const std::string secret = "correct-horse-battery";
  const auto mask = mask_of({secret});
  // After masking, the marker spans bytes 245..259, so the cut at 253 falls inside it.
  const std::string command = std::string(245, 'y') + secret + std::string(50, 'z');
  EXPECT_EQ(mask.summary(command, 256), std::string(245, 'y') + "...");
}

TEST(CommandMaskSummary, SmallBudgetsDropEverythingButTheMarks) {
  const auto mask = mask_of({"abcdefghij"});
  EXPECT_EQ(mask.summary("abcdefgh", 2), "...");
  // The cut leaves a partial value, and below 18 bytes there is no room before the marker.
  EXPECT_EQ(mask.summary("zzabcdefgh tail", 13), "[tovrel:secret]...");
}

}  // namespace
}  // namespace tovrel::vault::usage
