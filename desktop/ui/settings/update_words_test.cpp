/*
 * Checks the wording functions against hand-built updater views, with no window and no running
 * updater. One test walks the status row through phases and their variants, and the other covers
 * when the banner appears and when a remembered identity hides it.
 */
#include "desktop/ui/settings/update_words.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::updates {
namespace {
using V = settings::UpdateView;
using settings::UpdateAction;

// Builds a view from a phase and the two flags that change the wording. The defaults describe an
// update that Tovrel installs by itself, so a test names a flag only where it matters.
V with(V::Phase phase, bool manual = false, bool auto_install = true) {
  V v;
  v.phase = std::move(phase);
  v.manual = manual;
  v.auto_install = auto_install;
  return v;
}

TEST(UpdateWords, TheStatusRowFollowsThePhase) {
  EXPECT_EQ(status_words(with(V::Idle{})).text, "Tovrel has not checked for updates yet.");
  const auto available = status_words(with(V::Available{"0.6.0", std::nullopt}));
  EXPECT_EQ(available.text, "Tovrel 0.6.0 is available.");
  EXPECT_EQ(available.button->action, UpdateAction::DownloadNow);
  const auto noted = status_words(with(V::Available{"0.6.0", std::string("This computer cannot take it.")}));
  EXPECT_EQ(noted.button->action, UpdateAction::OpenDownloadPage);
  EXPECT_EQ(noted.amber, "This computer cannot take it.");
  // The second number is the total: with 0 the text still shows a percentage, but there must be no
  // progress value.
  const auto unsized = status_words(with(V::Downloading{"0.6.0", 500, 0}));
  EXPECT_EQ(unsized.text, "Downloading Tovrel 0.6.0\u2026 0%");
  EXPECT_FALSE(unsized.progress);
  // 99.9% must read as 99%, which pins the rounding down.
  const auto sized = status_words(with(V::Downloading{"0.6.0", 999, 1000}));
  EXPECT_EQ(sized.text, "Downloading Tovrel 0.6.0\u2026 99%");
  EXPECT_TRUE(sized.progress);
  const auto ready = status_words(with(V::Ready{"0.6.0", "id"}));
  EXPECT_EQ(ready.text, "Tovrel 0.6.0 is ready.");
  EXPECT_EQ(ready.button->action, UpdateAction::RestartToUpdate);
  EXPECT_EQ(ready.grey, "It installs when the vault locks or you quit Tovrel.");
  const auto manual = status_words(with(V::Ready{"0.6.0", "id"}, true));
  EXPECT_EQ(manual.text, "Tovrel 0.6.0 is downloaded.");
  EXPECT_EQ(manual.button->action, UpdateAction::OpenDiskImage);
  const auto failed = status_words(with(V::Failed{"The signature is not valid."}));
  EXPECT_EQ(failed.text, "The last check failed.");
  EXPECT_EQ(failed.red, "The signature is not valid.");
}

TEST(UpdateWords, TheManualBannerStaysHiddenForTheUpdateThatLaterRemembered) {
  EXPECT_FALSE(banner_words(with(V::Idle{}), std::nullopt));
  // With auto_install off the banner must ask for a restart and not promise an install at lock or
  // quit.
  const auto off = banner_words(with(V::Ready{"0.6.0", "a"}, false, false), std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->text, "Restart Tovrel to install it.");
  const V manual = with(V::Ready{"0.6.0", "a"}, true);
  ASSERT_TRUE(banner_words(manual, std::nullopt));
  EXPECT_EQ(banner_words(manual, std::nullopt)->buttons.size(), 2u);
  EXPECT_FALSE(banner_words(manual, std::string("a")));
  // A newer update with another identity must bring the banner back although "a" was put off.
  EXPECT_TRUE(banner_words(with(V::Ready{"0.6.1", "b"}, true), std::string("a")));
}

}  // namespace
}  // namespace tovrel::desktop::ui::updates
