// The Decisions list's footer in the headless window: with a notification centre whose
// notifier cannot be reached, the list says notifications are off and opens their settings.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/ui/decisions/controls.hpp"
#include "native/notify_center.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;

TEST(DecisionsFooter, NotificationsThatDoNotWorkShowTheFooterAndItOpensTheirSettings) {
  testing::TempDir no_helpers;  // the notifier is not there, so the channel fails
  DesktopDeps deps;
  deps.locate_native_helpers = [&] { return native::NativeHelper::for_executable(no_helpers / "tovrel"); };
  testing::DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().notifications);
  ASSERT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
  h.app().place() = Decisions{};
  bool shown = false;
  for (int i = 0; i < 400 && !shown; ++i) {
    h.ui_frame();
    shown = h.find("Open Settings") != nullptr;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shown);
  EXPECT_EQ(h.app().notifications->view().channel.kind, notify::ChannelState::Kind::Failed);
  ASSERT_TRUE(h.press("Open Settings"));
  h.ui_frames(2);
  EXPECT_TRUE(std::holds_alternative<Settings>(h.app().place()));
  EXPECT_EQ(h.app().ui_state().settings.section, ui::settings::SettingsSection::Devices);
}

TEST(DecisionsFooter, OnlyAChannelThatDoesNotReachTheOwnerCountsAsOff) {
  using notify::ChannelState;
  using native::NotifyAuthorization;
  using native::NotifySetting;
  native::NotifyStatus banners;
  banners.authorization = NotifyAuthorization::Authorized;
  banners.alert = NotifySetting::Enabled;
  native::NotifyStatus centre_only = banners;
  centre_only.alert = NotifySetting::Disabled;
  centre_only.notification_center = NotifySetting::Enabled;
  native::NotifyStatus silent = centre_only;
  silent.notification_center = NotifySetting::Disabled;
  native::NotifyStatus denied;
  denied.authorization = NotifyAuthorization::Denied;
  EXPECT_FALSE(ui::decisions::off_summary(ChannelState::checking()));
  EXPECT_FALSE(ui::decisions::off_summary(ChannelState::settings(banners)));
  EXPECT_FALSE(ui::decisions::off_summary(ChannelState::settings(centre_only)));
  EXPECT_EQ(ui::decisions::off_summary(ChannelState::settings(silent)), ChannelState::settings(silent).summary());
  EXPECT_EQ(ui::decisions::off_summary(ChannelState::settings(denied)), ChannelState::settings(denied).summary());
  EXPECT_TRUE(ui::decisions::off_summary(ChannelState::asking()));
  EXPECT_EQ(ui::decisions::off_summary(ChannelState::failed("no notifier")),
            "Notifications do not work: no notifier Questions still wait in Decisions.");
}

}  // namespace
}  // namespace tovrel::desktop
