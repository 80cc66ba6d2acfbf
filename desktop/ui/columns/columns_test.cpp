/*
 * Drives the column frames, the detail rows and the settings rows through a headless UI, and
 * checks scroll offsets, presses, titles and line breaks. A UI test usually keeps its drawing in a
 * closure, runs it so that the widgets exist, sends a key or a press, and draws again before it
 * looks at the captured variables. The tests of place titles and of `pair_fits` call plain
 * functions and need no UI.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui {
namespace {

using kit::testing::HeadlessUi;

// The scroll offset is kept by ImGui under the child's id, which is made from `shown`. Switching
// from record 1 to 2 must therefore start at 0, and switching back must find record 1 where End
// left it.
TEST(Columns, EachRecordKeepsItsOwnScrollPositionAndEndJumpsToTheBottom) {
  HeadlessUi ui;
  std::uint64_t shown = 1;
  float scroll = -1;
  auto draw = [&] {
    columns::detail_body(kit::id_of("item", shown), [&] {
      for (int i = 0; i < 80; ++i) {
        // Gives each row an id scope of its own within the list.
        ImGui::PushID(i);
        kit::button_named(std::nullopt, "Row " + std::to_string(i), std::nullopt, kit::ButtonRole::Secondary, 0,
                          kit::ButtonSize::Regular);
        ImGui::PopID();
      }
      // Read inside the body, while the scrolling child is the current window; outside it the call
      // would report another window's offset.
      scroll = ImGui::GetScrollY();
    });
  };
  ui.frames(2, draw);
  ui.events.tap(kit::Key::End);
  ui.frames(3, draw);
  const float bottom = scroll;
  EXPECT_GT(bottom, 100);
  shown = 2;
  ui.frames(2, draw);
  EXPECT_EQ(scroll, 0);
  ui.events.tap(kit::Key::PageDown, kit::shift_mod);  // with a modifier the page keys do nothing
  ui.frames(2, draw);
  EXPECT_EQ(scroll, 0);
  shown = 1;
  ui.frames(2, draw);
  EXPECT_EQ(scroll, bottom);
  ui.events.tap(kit::Key::Home);
  ui.frames(3, draw);
  EXPECT_EQ(scroll, 0);
}

// The drag region covers the whole strip, the button included. The click must still reach the
// button, which holds because the region is registered after the controls.
TEST(Columns, ToolbarControlsStayPressableOverTheDragStrip) {
  HeadlessUi ui;
  int adds = 0;
  auto draw = [&] {
    columns::list_toolbar("All credentials", "", [&] {
      if (kit::toolbar_button(kit::Icon::Plus, "", "New credential").clicked) ++adds;
    });
    columns::list_note("No credentials yet.");
  };
  ui.frame(draw);
  ui.click("New credential");
  ui.frames(2, draw);
  EXPECT_EQ(adds, 1);
}

TEST(Columns, PlaceTitlesNameThePlaceAndFallBackWhenTheRecordIsGone) {
  using Kind = columns::PlaceFacts::Kind;
  columns::PlaceFacts p;
  EXPECT_EQ(columns::place_title(p), "All credentials");
  p.folder = "f1";
  p.folder_name = [](std::string_view uuid) -> std::optional<std::string> {
    if (uuid == "f1") return "Work";
    return std::nullopt;
  };
  EXPECT_EQ(columns::place_title(p), "Work");
  // The lookup is set but does not know this uuid, so the title is the generic one and not "All
  // credentials", which stands for no folder at all.
  p.folder = "deleted";
  EXPECT_EQ(columns::place_title(p), "Folder");
  p.kind = Kind::SharedVault;
  EXPECT_EQ(columns::place_title(p), "Shared vault");
  p.shared_vault_name = [](std::string_view) -> std::optional<std::string> { return "Team"; };
  EXPECT_EQ(columns::place_title(p), "Team");
  const std::pair<Kind, const char*> fixed[] = {{Kind::Overview, "Overview"}, {Kind::Decisions, "Decisions"},
                                                {Kind::Agents, "Agents"},     {Kind::Logs, "Logs"},
                                                {Kind::Settings, "Settings"}};
  for (auto [kind, title] : fixed) {
    p.kind = kind;
    EXPECT_EQ(columns::place_title(p), title);
  }
}

TEST(DetailRows, APairStaysOnOneLineOnlyWhenLabelValueAndReserveFit) {
  // The limit is not one fixed reserve on top of both widths. The first pair measures 140 and
  // needs 258, which is 118 more; the second measures 160 and needs 208, which is 48 more.
  EXPECT_FALSE(detail_rows::pair_fits(40, 100, 257));
  EXPECT_TRUE(detail_rows::pair_fits(40, 100, 258));
  EXPECT_TRUE(detail_rows::pair_fits(150, 10, 208));
  EXPECT_FALSE(detail_rows::pair_fits(150, 10, 207));
}

TEST(DetailRows, ChevronRowsAndHeadingActionsAreNamedAndPressable) {
  HeadlessUi ui;
  int opens = 0, edits = 0;
  int kind = 1;
  auto draw = [&] {
    if (detail_rows::group_label("Fields", std::pair<std::string_view, std::string_view>{"Edit", "Edit the fields"})) ++edits;
    EXPECT_FALSE(detail_rows::group_label("Plain", std::nullopt));
    detail_rows::group([&](detail_rows::Group& g) {
      g.pair("User", kit::text("ada", kit::Type::Body));
      if (g.chevron("History", "").clicked) ++opens;
      g.line([] { detail_rows::mask(); });
      detail_rows::pop_menu_styled("Kind", kind == 1 ? "Login" : "Note", {{1, "Login"}, {2, "Note"}}, kind);
    });
  };
  ui.frame(draw);
  // The row's name joins its label and its value with a comma, so an empty value leaves "History,
  // " with the trailing space.
  ui.press_label("History, ");
  // The heading's action is found by the second text of its pair, not by the "Edit" that comes
  // first.
  ui.press_label("Edit the fields");
  ui.frame(draw);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(edits, 1);
  ui.press_label("Kind");
  // The menu has to be drawn open before its "Note" entry can be pressed.
  ui.frames(2, draw);
  ui.press_label("Note");
  ui.frames(2, draw);
  EXPECT_EQ(kind, 2);
}

TEST(SettingsRows, TextButtonsStackOnceTheTextLosesItsTwoHundredPoints) {
  HeadlessUi ui;
  const std::vector<std::pair<std::string_view, kit::ButtonRole>> buttons{{"Turn on", kit::ButtonRole::Primary},
                                                                          {"Later", kit::ButtonRole::Secondary}};
  // Both buttons with 8 points after each. If they were 70 and 50 wide, this would be 136, and the
  // row would stay on one line from a width of 336.
  const float needed = kit::button_width("Turn on", kit::ButtonRole::Primary) + 8 +
                       kit::button_width("Later", kit::ButtonRole::Secondary) + 8;
  auto top_of_button = [&](float width) {
    float start = 0;
    ui.frame([&] {
      start = ImGui::GetCursorScreenPos().y;
      kit::with_width(width, [&] { settings::rows::text_buttons(kit::text("Sync is off.", kit::Type::Body), buttons); });
    });
    return ui.get("Later").rect.Min.y - start;
  };
  // A small offset means the buttons sit beside the text. One point less leaves the text 199, and
  // they move below it.
  EXPECT_LT(top_of_button(needed + 200), 12);
  EXPECT_GT(top_of_button(needed + 199), 12);
  std::optional<std::size_t> none;
  ui.frame([&] { none = settings::rows::text_buttons(kit::text("Only text.", kit::Type::Body), {}); });
  // Tests for the absence of a value: an index of 0 would still count as true here.
  EXPECT_FALSE(none);
}

TEST(SettingsRows, GroupRowsToggleAndLinkThroughTheirNames) {
  HeadlessUi ui;
  bool on = false;
  int links = 0;
  auto draw = [&] {
    settings::rows::section(std::string_view("Security"), std::string_view("Applies to this computer."), [&](settings::rows::Group& g) {
      g.labeled("Auto-lock", kit::text("Never", kit::Type::Body));
      g.toggle("Require Touch ID", on);
      if (g.link("Change passphrase").clicked) ++links;
      g.note_row("A note.");
      g.tone_icon_row("Careful.", kit::Tone::Warn);
    });
  };
  ui.frame(draw);
  ui.press_label("Require Touch ID");
  ui.press_label("Change passphrase");
  ui.frame(draw);
  EXPECT_TRUE(on);
  EXPECT_EQ(links, 1);
}

}  // namespace
}  // namespace tovrel::desktop::ui
