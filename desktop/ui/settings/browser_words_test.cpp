/*
 * Checks the row of one browser for several install states, and the wording of the last request at
 * the edges of its time units.
 */
#include "desktop/ui/settings/browser_words.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::browser_settings {
namespace {
namespace in = browser::install;

TEST(BrowserWords, EachInstallStateGivesItsRowAndAnUnsupportedOneOffersRemovalOnlyWithAManifest) {
  const in::Browser& chrome = in::browsers()[1];
  EXPECT_FALSE(row_view(chrome, in::NoBrowser{}, false));
  // The arrow reads the optional without a check, so this line and those below rely on a state
  // other than NoBrowser giving a row.
  EXPECT_EQ(row_view(chrome, in::NotConnected{}, false)->actions, std::vector{BrowserAction::Connect});
  const auto connected = row_view(chrome, in::Connected{}, true);
  EXPECT_EQ(connected->status, "Connected");
  EXPECT_EQ(connected->actions, (std::vector{BrowserAction::Disconnect, BrowserAction::GetExtension}));
  EXPECT_EQ(row_view(chrome, in::OtherHost{"/opt/other/tovrel-browser-host"}, true)->status,
            "Connected to another Tovrel");
  const in::Unsupported snap{in::UnsupportedKind::Snap};
  const auto without = row_view(chrome, snap, false);
  EXPECT_EQ(without->status, "Not supported");
  EXPECT_EQ(without->detail, in::Unsupported::explain(in::UnsupportedKind::Snap, chrome));
  EXPECT_TRUE(without->actions.empty());
  // Only the manifest flag differs from the call above, and it alone brings the Disconnect button
  // back.
  EXPECT_EQ(row_view(chrome, snap, true)->actions, std::vector{BrowserAction::Disconnect});
}

TEST(BrowserWords, TheLastRequestIsSaidInMinutesFromSixtySecondsAndInHoursFromAnHour) {
  EXPECT_EQ(last_seen_text(std::nullopt), "No request yet");
  // The values sit on both sides of a change of unit. 3599 seconds is 59.98 minutes and must read
  // 59, so minutes round down.
  EXPECT_EQ(last_seen_text(59), "Last request just now");
  EXPECT_EQ(last_seen_text(60), "Last request 1 min ago");
  EXPECT_EQ(last_seen_text(3599), "Last request 59 min ago");
  EXPECT_EQ(last_seen_text(3600), "Last request 1 h ago");
}

}  // namespace
}  // namespace tovrel::desktop::ui::browser_settings
