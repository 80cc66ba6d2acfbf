// The Decisions list's footer in the headless window: with a notification centre whose
// notifier cannot be reached, the list says notifications are off and opens their settings.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/access_texts.hpp"
#include "native/notify_center.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_texts.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;

// The app's native helpers looked for in an empty folder: the notifier is not there, so the
// notification channel fails.
DesktopDeps without_notifier(const testing::TempDir& no_helpers) {
  DesktopDeps deps;
  deps.locate_native_helpers = [&no_helpers] { return native::NativeHelper::for_executable(no_helpers / "tovrel"); };
  return deps;
}

// A new unlocked vault on the Decisions place, drawn until the footer shows (false when it
// does not within `frames`).
bool decisions_until_footer(testing::DesktopHarness& h, int frames) {
  if (!h.app().session().create_file((h.home() / "v.db").string(), kPassphrase)) return false;
  if (!h.app().session().unlock_checked(kPassphrase, false, 0, 2)) return false;
  h.app().place() = Decisions{};
  for (int i = 0; i < frames; ++i) {
    h.ui_frame();
    if (h.find("Open Settings")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DecisionsFooter, NotificationsThatDoNotWorkShowTheFooterAndItOpensTheirSettings) {
  testing::TempDir no_helpers;
  testing::DesktopHarness h(without_notifier(no_helpers));
  ASSERT_TRUE(h.app().notifications);
  ASSERT_TRUE(decisions_until_footer(h, 400));
  EXPECT_EQ(h.app().notifications->view().channel.kind, notify::ChannelState::Kind::Failed);
  ASSERT_TRUE(h.press("Open Settings"));
  h.ui_frames(2);
  EXPECT_TRUE(std::holds_alternative<Settings>(h.app().place()));
  EXPECT_EQ(h.app().ui_state().settings.section, ui::settings::SettingsSection::Devices);
}

// As the window shows the column: the footer's sentence stands on the line of its button,
// whole, and the scope bar and the empty list's heading are inset as the title is, not set
// against the column's edge. A hand's click on the button opens the settings.
TEST(DecisionsFooter, TheFooterSentenceStandsBesideItsButtonAndTheColumnIsInsetAsItsTitle) {
  testing::TempDir no_helpers;
  testing::DesktopHarness h(without_notifier(no_helpers));
  testing::WindowTexts texts;
  ASSERT_TRUE(decisions_until_footer(h, 2000));
  h.ui_frames(2);
  const auto text = [](std::string_view label) -> std::optional<ImRect> {
    for (const auto& n : ui::kit::detail::access_list_with_texts()) {
      if (n.label == label) return n.rect;
    }
    return std::nullopt;
  };
  const auto sentence = text("Desktop notifications are off");
  const auto* button = h.find("Open Settings");
  ASSERT_TRUE(sentence && button);
  EXPECT_NEAR(sentence->GetCenter().y, button->rect.GetCenter().y, 2.0f) << "the sentence stands off its button's line";
  EXPECT_LE(button->rect.Max.y, ImGui::GetMainViewport()->WorkPos.y + ImGui::GetMainViewport()->WorkSize.y)
      << "the footer's button is cut by the window's edge";
  // The column's left edge: the sentence stands the footer's inset, the icon and one spacing
  // (16 + 12 + 6 points) in from it.
  const float column_left = sentence->Min.x - (16 + 12 + 6);
  const auto showing = text("Showing");
  const auto empty = text("No decisions yet");
  ASSERT_TRUE(showing && empty);
  EXPECT_GE(showing->Min.x, column_left + 12) << "the scope bar stands against the column's edge at " << column_left;
  EXPECT_GE(empty->Min.x, column_left + 12) << "the empty list's heading stands against the column's edge at " << column_left;
  ASSERT_TRUE(h.click("Open Settings"));
  h.ui_frames(2);
  EXPECT_TRUE(std::holds_alternative<Settings>(h.app().place()));
}

// In the window's smallest size the column is narrow: the sentence gives way, and the
// button stays whole inside the footer.
TEST(DecisionsFooter, AtTheSmallestWindowTheButtonKeepsItsWholeWidth) {
  testing::TempDir no_helpers;
  testing::DesktopHarness h(without_notifier(no_helpers));
  h.ui_frame();
  ImGui::GetIO().DisplaySize = ImVec2(1024, 700);
  ASSERT_TRUE(decisions_until_footer(h, 2000));
  h.ui_frames(3);
  const auto* button = h.find("Open Settings");
  ASSERT_TRUE(button);
  const std::string suffix = fmt::format("/{:08X}", ui::kit::id_of("decisions-footer"));
  const ImGuiWindow* footer = nullptr;
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (std::string_view(w->Name).ends_with(suffix)) footer = w;
  }
  ASSERT_TRUE(footer);
  EXPECT_LE(button->rect.Max.x, footer->Pos.x + footer->Size.x - 8 + 0.5f) << "the button is cut at the footer's edge";
  EXPECT_GE(button->rect.GetWidth(), ui::kit::button_width("Open Settings", ui::kit::ButtonRole::Secondary) - 0.5f);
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
