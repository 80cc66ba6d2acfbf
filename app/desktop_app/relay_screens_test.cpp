// The relay setup sheet and the relay open screen driven headless through the real app:
// the sheet opens from the vault's settings, and a team code or link typed into them is
// gone from memory after use and on every way out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/screen_steps.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop {
namespace {

using ui::kit::Key;

using testing::all_zero;
using testing::kMarker;
using testing::setup_open;

// The secure field `name` has the keyboard focus, as a click into it would give.
void focus(testing::DesktopHarness& h, std::string_view name) {
  const auto id = ui::kit::secret_field_id(name);
  if (!ui::kit::has_focus(id)) {
    ui::kit::request_focus(id);
    h.ui_frames(2);
  }
  ASSERT_TRUE(ui::kit::has_focus(id)) << name;
}

TEST(RelaySetupSheet, ATypedTeamCodeIsWipedAfterATurnOnAndOnEveryWayOut) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  // A code of the wrong form: the turn-on refuses it before any relay is asked.
  const std::string code = fmt::format("tovrel_tcd_{}", kMarker);
  testing::FreedMarkerScan scan(kMarker);
  for (std::string_view way : {"Turn on", "Cancel", "Escape"}) {
    SCOPED_TRACE(way);
    h.events().tap(Key::Comma, ui::kit::ctrl_mod);
    h.ui_frames(2);
    ASSERT_TRUE(h.press("Off"));  // the vault's sync picker
    h.ui_frames(2);
    ASSERT_TRUE(h.press("Tovrel relay"));
    h.ui_frames(3);
    ASSERT_TRUE(setup_open(app));
    // The default relay makes teams without a code; the owner says that there is one.
    if (!h.find("tovrel_tcd_\u2026")) {
      ASSERT_TRUE(h.press("Relay with a team code"));
      h.ui_frames(2);
    }
    focus(h, "sync-relay-team-code");
    h.events().push(ui::kit::InputEvent::paste(code));
    h.ui_frames(2);
    ASSERT_EQ(ui::kit::secret_field_text(app.sync.team_code), code);
    if (way == "Escape") {
      h.events().tap(Key::Escape);
    } else {
      ASSERT_TRUE(h.press(way));
    }
    h.ui_frames(2);
    EXPECT_TRUE(all_zero(app.sync.team_code));
    if (way == "Turn on") {
      EXPECT_TRUE(setup_open(app)) << "the sheet stays for another code";
      EXPECT_EQ(app.status_text, "Type the team code from the operator of the relay. It starts with tovrel_tcd_.");
      EXPECT_TRUE(app.sync.running.empty());
      ui::close_sheet(app);
    }
    EXPECT_FALSE(setup_open(app));
    EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the typed code";
  }
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the typed code";
}

TEST(RelayOpenScreen, APastedLinkThatCannotJoinShowsWhyAndLeavingThePageWipesIt) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Use a vault from another computer\u2026"));
  h.ui_frames(2);
  // The source control, as the keyboard moves it: from "Synced folder" to "Tovrel relay".
  const auto* source = h.find("Synced folder");
  ASSERT_TRUE(source);
  ui::kit::request_focus(source->id);
  h.ui_frames(2);
  h.events().tap(Key::ArrowRight);
  h.ui_frames(3);
  const std::string link = fmt::format("tovrel_lnk_{}", kMarker);
  testing::FreedMarkerScan scan(kMarker);
  EXPECT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id("sync-relay-link"))) << "the link field takes the focus";
  focus(h, "sync-relay-link");
  h.events().push(ui::kit::InputEvent::paste(link));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Connect"));
  h.ui_frames(2);
  ASSERT_TRUE(app.sync.setup_error);
  EXPECT_TRUE(h.find(*app.sync.setup_error)) << *app.sync.setup_error;
  EXPECT_FALSE(app.sync.joining.join);
  EXPECT_EQ(ui::kit::secret_field_text(app.sync.joining.link), link) << "kept to be mended";
  ASSERT_TRUE(h.press("Back"));
  h.ui_frames(2);
  EXPECT_TRUE(all_zero(app.sync.joining.link));
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the pasted link";
}

}  // namespace
}  // namespace tovrel::desktop
