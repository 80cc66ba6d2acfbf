/*
 * Checks the size arithmetic of the QR code.
 */
#include "desktop/ui/settings/companion.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::companion {
namespace {

TEST(CompanionQr, ModulesKeepAFourModuleQuietZoneAndNeverShrinkBelowOnePoint) {
  // 25 modules and 4 on each side make 33; 200 / 33 rounds down to 6 points, and 33 * 6 is 198.
  EXPECT_EQ(qr_geometry(25, 200), std::pair(6.0f, 198.0f));
  EXPECT_EQ(qr_geometry(25, 20), std::pair(1.0f, 33.0f));
}

}  // namespace
}  // namespace tovrel::desktop::ui::companion
