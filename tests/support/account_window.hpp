// The owner makes a hosted account in Settings › Connect of the window, as every window test
// of accounts, moves, sharing and the hosted open begins.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/settings/place.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::testing {

// Frames until `done`, for the slower account and relay calls of a loaded machine.
template <class F>
bool frames_until_slow(DesktopHarness& h, F&& done) {
  for (int i = 0; i < 15; ++i)
    if (h.frames_until([&] {
          h.ui_frame();
          return done();
        }))
      return true;
  return false;
}

// Presses "Create a Connect Account…", names the account `name`, creates it and saves the
// recovery code; returns once the account is open and idle.
inline void make_account_in_window(DesktopHarness& h, std::string_view name) {
  namespace cn = desktop::ui::connect;
  cn::Screen& screen = *h.app().account_screen();
  desktop::ui::settings::open(h.app(), desktop::ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Create a Connect Account\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(screen.sheet && screen.sheet->is<cn::Sheet::Create>());
  screen.sheet->get<cn::Sheet::Create>()->name = std::string(name);
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Create Account"));
  ASSERT_TRUE(frames_until_slow(h, [&] { return screen.sheet && screen.sheet->is<cn::Sheet::RecoveryCode>(); }))
      << screen.live.message_line.value_or("no message");
  ASSERT_TRUE(h.press("I Saved It"));
  ASSERT_TRUE(frames_until_slow(h, [&] { return screen.live.account.has_value() && screen.live.idle(); }));
}

}  // namespace tovrel::testing
