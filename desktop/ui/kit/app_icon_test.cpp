/*
 * Samples the painted icon at chosen points of the unit square and checks ranges of colour, not
 * exact bytes, so that small changes of shade pass. A second test checks the clamping through the
 * buffer's length.
 */
#include "desktop/ui/kit/app_icon.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tovrel::desktop::ui::kit {
namespace {

TEST(AppIcon, ATransparentCornerABlueTileAndAWhiteKeyAtEverySize) {
  for (int size : {32, 48, 256}) {
    const auto px = paint_app_icon(size);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(size * size * 4));
    auto at = [&](double x, double y) {
      // Rows come first, four bytes a pixel: (0.36, 0.5) at size 32 is column 11, row 16, so byte
      // (16 * 32 + 11) * 4 = 2092.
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
  // Size 0 becomes 1: a single RGBA pixel.
  EXPECT_EQ(paint_app_icon(0).size(), 4u);
  EXPECT_EQ(paint_app_icon(5000).size(), 1024u * 1024u * 4u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
