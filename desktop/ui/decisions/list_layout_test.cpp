#include "desktop/ui/decisions/list_layout.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::decisions {
namespace {

TEST(DecisionsListLayout, TheGroupAcrossTheTopKeepsItsHeaderThereUntilItsEndPushesItUp) {
  // Two groups: 0..200 and 200..500, the list's top edge at `view`.
  const std::vector<std::pair<float, float>> groups{{0, 200}, {200, 500}};
  struct Case {
    float view;
    std::optional<std::pair<std::size_t, float>> pinned;
  };
  const Case cases[] = {
      {0, std::nullopt},                 // every header in its own place
      {-10, std::nullopt},               // scrolled back above the list: nothing spans the top
      {50, std::pair<std::size_t, float>{0, 50}},
      {180, std::pair<std::size_t, float>{0, 172}},  // the first group's end pushes its header up
      {200, std::nullopt},               // the second header is exactly at the top, in its own place
      {201, std::pair<std::size_t, float>{1, 201}},
      {490, std::pair<std::size_t, float>{1, 472}},
      {500, std::nullopt},               // past the last group: the history is at the top
  };
  for (const auto& c : cases) EXPECT_EQ(pinned_header(groups, c.view), c.pinned) << c.view;
  EXPECT_EQ(pinned_header({}, 10), std::nullopt);
}

}  // namespace
}  // namespace tovrel::desktop::ui::decisions
