/*
 * Pins down the rules of a hosting draft: which addresses and tokens it accepts, how it trims
 * them, and where the token may show. The tests build their drafts with one helper that fills in a
 * generated token of 64 'a' characters, so that token is easy to tell from a pasted one. The
 * pasted token counts only with `use_own`.
 */
#include "desktop/ui/settings/hosting_sheet.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tovrel::desktop::ui::brain_hosting_ui {
namespace {

HostingDraft draft(std::string_view address, std::string_view token, bool use_own = false) {
  HostingDraft d;
  d.address = std::string(address);
  d.token = SecretText(std::string(64, 'a'));
  d.use_own = use_own;
  // Only the token's own bytes are copied, and only with `use_own`; otherwise the `token` argument
  // has no effect on the draft.
  if (use_own) std::memcpy(d.own_token.data(), token.data(), token.size());
  return d;
}

TEST(HostingDraft, TheAddressMustBeHttpsWithAHostAndNothingAfterIt) {
  const struct {
    std::string_view address;
    bool valid;
  } cases[] = {
      {"https://brain.tail1234.ts.net", true},
      {"https://brain.tail1234.ts.net/", true},
      {"  https://brain.example:8770///  ", true},  // white space and every trailing "/" go first
      {"https://brain.example/v1", false},
      {"https://brain.example?key=1", false},
      {"https://owner@brain.example", false},
      {"http://brain.example", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(draft(c.address, "").address_valid(), c.valid) << c.address;
  EXPECT_EQ(draft("  https://brain.example:8770///  ", "").normalized_address(), "https://brain.example:8770");
}

TEST(HostingDraft, APastedTokenIsTrimmedAndNeedsSixteenVisibleCharacters) {
  constexpr std::string_view kAddress = "https://brain.example";
  EXPECT_FALSE(draft(kAddress, std::string(15, 'x'), true).valid());
  EXPECT_TRUE(draft(kAddress, std::string(16, 'x'), true).valid());
  auto padded = draft(kAddress, "  0123456789abcdef \t", true);
  EXPECT_TRUE(padded.valid());
  EXPECT_EQ(padded.chosen_token().view(), "0123456789abcdef");
  // This token has 17 characters, so the inner space makes it invalid, not its length.
  EXPECT_FALSE(draft(kAddress, "0123456789 abcdef", true).valid());
  // 512 characters is the longest token accepted, and '~' is the last visible ASCII character.
  EXPECT_TRUE(valid_token(std::string(512, '~')));
  EXPECT_FALSE(valid_token(std::string(513, '~')));
  // Without `use_own` the generated token counts, whatever the own field holds.
  EXPECT_EQ(draft(kAddress, "short", false).chosen_token().view(), std::string(64, 'a'));
}

TEST(HostingDraft, TheTokenShowsOnlyWhenAskedAndNeverInTheServerCommands) {
  auto d = draft("https://brain.example", "");
  EXPECT_EQ(d.shown_token(), kHiddenToken);
  d.token_shown = true;
  EXPECT_EQ(d.shown_token(), std::string(64, 'a'));
  const std::string commands = server_commands();
  EXPECT_EQ(commands.find(std::string(64, 'a')), std::string::npos);
  // The commands fill the token file through `cat`, which reads standard input, so the text needs
  // no token in it.
  EXPECT_TRUE(commands.starts_with("install -d -m 0700 ~/tovrel-brain\ncat > ~/tovrel-brain/token\n"));
  EXPECT_TRUE(commands.ends_with(":0.5.20"));
}

}  // namespace
}  // namespace tovrel::desktop::ui::brain_hosting_ui
