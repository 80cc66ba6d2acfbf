/*
 * Checks the kit's text styles, colours, icon sizes, painted pixels and time phrases against fixed
 * expected values. Functions that only compute are called directly; tests that read the ImGui
 * style, measure text or draw first create a HeadlessUi, because those calls need a live ImGui
 * context. Table and size loops stream their input into the failure message, so a failing case can
 * be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "desktop/ui/kit/app_icon.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/time_words.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// Optical size is not simply the text size: the caption is 11 in size but 17 in optical size,
// while the title has 22 for both. Plain carries neither a weight nor an optical size.
TEST(Theme, TextStylesCarryTheirSizeWeightOpticalSizeAndSpacing) {
  const Styled caption = text("x", Type::Caption);
  EXPECT_EQ(caption.size, 11);
  EXPECT_EQ(caption.weight, 400);
  EXPECT_EQ(caption.optical, 17);
  EXPECT_EQ(caption.spacing, 0);
  const Styled title = text("x", Type::Title);
  EXPECT_EQ(title.size, 22);
  EXPECT_EQ(title.weight, 700);
  EXPECT_EQ(title.optical, 22);
  EXPECT_FLOAT_EQ(title.spacing, -0.3f);
  const Styled plain = text("x", Type::Plain);
  EXPECT_EQ(plain.size, 12);
  EXPECT_FALSE(plain.weight);
  EXPECT_FALSE(plain.optical);
  EXPECT_EQ(text("x", Type::Heading).weight, 600);
  EXPECT_EQ(text("x", Type::Heading).optical, 17);
}

// The order of the agent checks matters: "codex claude" must get the colour of "Claude Code"
// although codex comes first in the name. For other names the bytes are summed: "abc" gives 97 +
// 98 + 99 = 294 and shares the colour of the empty name, while "abd", at 295, gets a different
// one.
TEST(Theme, AgentColoursFollowTheNamedAgentsThenTheByteSum) {
  struct Case {
    const char* name;
    ImU32 colour;
  };
  const Case cases[] = {
      {"Claude Code", rgb(0xD97757)},   {"My Codex", rgb(0x10A37F)},     {"GitHub Copilot", rgb(0x24292F)},
      {"codex claude", rgb(0xD97757)},  {"T3 Code", rgb(0x6E5AE6)},      {"abc", rgb(0x007AFF)},
      {"", rgb(0x007AFF)},              {"!!!", rgb(0x007AFF)},          {"abd", rgb(0x5856D6)},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_color(c.name), c.colour) << c.name;
  // Accented letters count with the UTF-8 bytes of their lower-case form: "É" -> "é".
  EXPECT_EQ(agent_color("\xC3\x89"), agent_color("\xC3\xA9"));
}

TEST(Theme, ApplyingTheThemeTwiceLeavesTheSameStyle) {
  testing::HeadlessUi ui;
  apply_theme();
  // This has to be a copy. GetStyle returns a reference to the live style, so a reference here
  // would compare the second result with itself.
  const ImGuiStyle first = ImGui::GetStyle();
  apply_theme();
  const ImGuiStyle& second = ImGui::GetStyle();
  EXPECT_EQ(first.ItemSpacing.x, second.ItemSpacing.x);
  EXPECT_EQ(first.WindowRounding, 12);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(second.Colors[ImGuiCol_Text]), colour::text);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(second.Colors[ImGuiCol_TextSelectedBg]), colour::selection);
}

TEST(Theme, LetterSpacingWidensTheTextBetweenItsCharacters) {
  testing::HeadlessUi ui;
  const float plain = galley(text("abcd", Type::Body)).width();
  // Spacing goes between characters, not after the last: four letters have three gaps, and 3 * 2 =
  // 6.
  EXPECT_FLOAT_EQ(galley(text("abcd", Type::Body).spaced(2)).width(), plain + 6);
  // The title's own spacing is negative, so setting it to 0 must make the text wider.
  EXPECT_LT(galley(text("abcd", Type::Title)).width(), galley(text("abcd", Type::Title).spaced(0)).width());
}

TEST(Theme, PremultipliedColoursBecomeStraightAlpha) {
  EXPECT_EQ(premul(0, 0, 0, 36), IM_COL32(0, 0, 0, 36));
  // Each channel is divided by the alpha and rounded: 40 * 255 / 71 = 143.7 gives 144, and 41 *
  // 255 / 71 = 147.3 gives 147.
  EXPECT_EQ(premul(40, 40, 41, 71), IM_COL32(144, 144, 147, 71));  // #8E8E93 at 71
  EXPECT_EQ(tone_colours(Tone::Bad).badge_fill, rgb(0xE0352B));
  EXPECT_EQ(tone_colours(Tone::Bad).mark, rgb(0xFF3B30));
}

TEST(TimeWords, AgesInWordsAtEachBoundary) {
  constexpr std::uint64_t now = 1'800'000'000;
  struct Case {
    std::uint64_t age;
    const char* words;
  };
  const Case cases[] = {{0, "just now"},        {59, "just now"},       {60, "1 min ago"},   {3'599, "59 min ago"},
                        {3'600, "1 h ago"},     {86'399, "23 h ago"},   {86'400, "yesterday"}, {172'799, "yesterday"},
                        {172'800, "2 days ago"}, {604'799, "6 days ago"}};
  for (const auto& c : cases) EXPECT_EQ(relative_time(now - c.age, now), c.words) << c.age;
  // A moment after `now` counts as age zero.
  EXPECT_EQ(relative_time(now + 500, now), "just now");
  // A week after 2026-12-08 10:00 UTC: the date of then.
  EXPECT_EQ(relative_time(1'796'724'000, 1'796'724'000 + 604'800), "8 Dec 2026");
}

TEST(TimeWords, DatesAreUtcDayMonthYear) {
  EXPECT_EQ(day_month_year(0), "1 Jan 1970");
  EXPECT_EQ(day_month_year(1'709'164'800), "29 Feb 2024");
  EXPECT_EQ(day_month_year(1'741'132'800), "5 Mar 2025");
  EXPECT_EQ(day_month_year(1'797'292'800 + 23 * 3600 + 1800), "15 Dec 2026");  // 23:30 UTC is still the 15th
}

// The sides 11 and 22 give 1 and 2 exactly. Side 44 would give 4 and is held at 2.6; side 8 would
// give 0.73 and is raised to 1.
TEST(Icons, StrokeWidthIsAnEleventhOfTheSideWithinBounds) {
  EXPECT_FLOAT_EQ(icon_stroke(11), 1.0f);
  EXPECT_FLOAT_EQ(icon_stroke(44), 2.6f);
  EXPECT_FLOAT_EQ(icon_stroke(8), 1.0f);
  EXPECT_FLOAT_EQ(icon_stroke(22), 2.0f);
}

TEST(Icons, LetterTilesTakeTheFirstLetterOrDigitUpperCased) {
  EXPECT_EQ(*Tile::letter_of(colour::accent, " 42 things").letter, "4");
  EXPECT_EQ(*Tile::letter_of(colour::accent, "\xC3\xA9t\xC3\xA9").letter, "\xC3\x89");
  // The upper case of one letter can be two: the sharp s becomes "SS", so a tile's letter is a
  // string and not a single character.
  EXPECT_EQ(*Tile::letter_of(colour::accent, "\xC3\x9F").letter, "SS");
  EXPECT_EQ(*Tile::letter_of(colour::accent, "...").letter, "?");
  EXPECT_EQ(*Tile::letter_of(colour::accent, "").letter, "?");
  EXPECT_EQ(initial_of("--", "V"), "V");
}

TEST(Icons, EveryIconAndMarkPaintsAtAnySize) {
  testing::HeadlessUi ui;
  ui.frame([] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < icon_count; ++i) {
      // A box that is not square, then a larger square one, for each value below icon_count.
      paint_icon(dl, ImRect(0, 0, 22, 11), static_cast<Icon>(i), colour::text);
      paint_icon(dl, ImRect(0, 0, 44, 44), static_cast<Icon>(i), colour::text);
    }
    paint_app_logo(dl, ImRect(0, 0, 64, 64));
    const ImRect b = paint_badge(7, Tone::Bad, false, 100, 50);
    EXPECT_EQ(b.GetHeight(), 16);
    EXPECT_GE(b.GetWidth(), 18);
    const ImRect wide = paint_badge(12345, Tone::Info, false, 100, 50);
    EXPECT_GT(wide.GetWidth(), 18);
    EXPECT_EQ(paint_badge(3, Tone::Good, true, 100, 50).GetHeight(), 14);
  });
}

TEST(AppIcon, ATransparentCornerABlueTileAndAWhiteKeyAtEverySize) {
  for (int size : {32, 48, 256}) {
    const auto px = paint_app_icon(size);
    // An assertion that stops the test, because at() below indexes into the buffer on the strength
    // of this size.
    ASSERT_EQ(px.size(), static_cast<std::size_t>(size * size * 4));
    // Takes x and y as fractions of the side and returns the red, green, blue and alpha of that
    // pixel. At size 32, (0.5, 0.15) is column 16 of row 4, so its bytes start at (4 * 32 + 16) *
    // 4 = 576.
    auto at = [&](double x, double y) {
      const auto i = static_cast<std::size_t>(static_cast<int>(y * size) * size + static_cast<int>(x * size)) * 4;
      return std::array<int, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]};
    };
    EXPECT_EQ(at(0.01, 0.01)[3], 0) << size;  // outside the rounded tile
    for (auto p : {at(0.5, 0.15), at(0.36, 0.5)}) {  // the tile, and the hole of the key's bow
      EXPECT_EQ(p[3], 255) << size;
      EXPECT_GT(p[2], 180) << size;
      EXPECT_LT(p[0], 40) << size;
    }
    const auto shaft = at(0.6, 0.5);
    EXPECT_GT(shaft[0], 230) << size;
    EXPECT_GT(shaft[1], 230) << size;
  }
}

TEST(AppIcon, SizesOutsideTheRangeAreClamped) {
  // Size 0 becomes one pixel of four bytes, and 5000 becomes a side of 1024.
  EXPECT_EQ(paint_app_icon(0).size(), 4u);
  EXPECT_EQ(paint_app_icon(5000).size(), 1024u * 1024u * 4u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
