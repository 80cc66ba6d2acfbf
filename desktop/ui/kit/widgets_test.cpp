/*
 * Drives the kit's widgets through a headless UI and checks what they report, with no real window
 * or input device. A typical test keeps its state in locals, captures them in a draw lambda and
 * hands that lambda over once for each frame. The first frame registers the widgets, so that they
 * can be found by accessible name or rectangle; input is queued after it and acts while a later
 * frame is drawn, so asserts on the result follow that frame. Pure helpers, such as those for
 * names and column edges, are called directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/tables.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/kit/tiles.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

using testing::HeadlessUi;

// A badge is read as its number and then its word. A badge at zero is passed over and the plain
// count takes its place, while a plain count of zero is still announced; with neither, the name
// stands alone.
TEST(Rows, SidebarNamesAnnounceTheBadgeOrTheCount) {
  EXPECT_EQ(sidebar_name("Decisions", std::nullopt, Badge{"waiting", 3, Tone::Bad}), "Decisions, 3 waiting");
  EXPECT_EQ(sidebar_name("Decisions", 5, Badge{"waiting", 0, Tone::Bad}), "Decisions, 5");
  EXPECT_EQ(sidebar_name("Folder", 0, std::nullopt), "Folder, 0");
  EXPECT_EQ(sidebar_name("Folder", std::nullopt, Badge{"waiting", 0, Tone::Bad}), "Folder");
}

TEST(Rows, ASidebarRowTogglesOnItsTriangleAndActivatesElsewhereOrFromTheKeyboard) {
  HeadlessUi ui;
  SidebarEntry e;
  e.name = "Work";
  e.expanded = false;
  e.count = 2;
  SidebarAction last = SidebarAction::None;
  ImRect row;
  auto draw = [&] {
    auto [r, a] = sidebar_row(e);
    row = r.rect;
    if (a != SidebarAction::None) last = a;
  };
  ui.frame(draw);
  // The triangle's centre lies 7 points in from the row's left edge. The two clicks below
  // therefore land at Min.x + 14, still a toggle, and Min.x + 15, already the body of the row.
  const float dcx = row.Min.x + 8 - 1, cy = row.GetCenter().y;
  // Clearing `last` first means the returned action comes from the two frames drawn here, never
  // from an earlier click.
  auto click = [&](float x) {
    last = SidebarAction::None;
    ui.click_at(ImVec2(x, cy));
    ui.frames(2, draw);
    return last;
  };
  EXPECT_EQ(click(dcx + 7), SidebarAction::Toggled);  // the edge of the hit box counts
  EXPECT_EQ(click(dcx + 8), SidebarAction::Activated);
  ui.press_label("Work, 2");
  last = SidebarAction::None;
  ui.frame(draw);
  EXPECT_EQ(last, SidebarAction::Activated);
  // Arrow keys go to the focused row, so focus is requested and a frame drawn before any key is
  // tapped.
  request_focus(ui.get("Work, 2").id);
  ui.frame(draw);
  last = SidebarAction::None;
  ui.events.tap(Key::ArrowLeft);  // already collapsed: nothing
  ui.frame(draw);
  EXPECT_EQ(last, SidebarAction::None);
  ui.events.tap(Key::ArrowRight);
  ui.frame(draw);
  EXPECT_EQ(last, SidebarAction::Toggled);
  // The draw lambda only records the action. Nobody wrote to e.expanded, so the row still
  // registers as collapsed after reporting a toggle.
  EXPECT_EQ(ui.get("Work, 2").expanded, false);
}

TEST(Rows, TheSectionAddButtonWorksWhileInvisible) {
  HeadlessUi ui;
  int adds = 0;
  auto draw = [&] {
    if (auto b = sidebar_section("FOLDERS", std::string_view("New folder")); b && b->clicked) ++adds;
  };
  ui.frame(draw);
  // The press goes by accessible name and no pointer is moved over the heading, so the button has
  // to be registered even while it is not shown.
  ui.press_label("New folder");
  ui.frame(draw);
  EXPECT_EQ(adds, 1);
}

enum class Pick { A, B, C };

TEST(Segmented, ClicksArrowsAndKeyboardPressesPickSegments) {
  HeadlessUi ui;
  Pick value = Pick::A;
  const std::array<std::pair<Pick, std::string_view>, 3> choices{{{Pick::A, "Synced folder"}, {Pick::B, "Tovrel relay"}, {Pick::C, "Tovrel Connect"}}};
  ImRect rect;
  int changes = 0;
  auto draw = [&] {
    const Response r = segmented(id_of("sync-open-source"), value, std::span<const std::pair<Pick, std::string_view>>(choices));
    rect = r.rect;
    if (r.changed) ++changes;
  };
  ui.frame(draw);
  // Segments share the width left after a 2-point margin on each side. With a width of 304 each
  // would be 100 wide, the third would start at Min.x + 202, and the click below would land at
  // Min.x + 205.
  const float seg = (rect.GetWidth() - 4) / 3;
  ui.click_at(ImVec2(rect.Min.x + 2 + seg * 2 + 3, rect.GetCenter().y));
  ui.frames(2, draw);
  EXPECT_EQ(value, Pick::C);
  ui.click_at(ImVec2(rect.Min.x + 1, rect.GetCenter().y));  // the 2-pt margin selects nothing
  ui.frames(2, draw);
  EXPECT_EQ(value, Pick::C);
  request_focus(ui.get("Tovrel Connect").id);
  ui.frame(draw);
  // The count of changes is compared rather than the value, since picking C again would leave the
  // value equal and hide a false report.
  const int before = changes;
  ui.events.tap(Key::ArrowRight);  // the last segment stays
  ui.frame(draw);
  EXPECT_EQ(changes, before);
  // Arrows stop at the ends but a press does not: from C, the last segment, Space goes round to A.
  // The arrows then step to B and back.
  ui.events.tap(Key::Space);  // a keyboard press cycles and wraps
  ui.frame(draw);
  EXPECT_EQ(value, Pick::A);
  ui.events.tap(Key::ArrowRight);
  ui.frame(draw);
  EXPECT_EQ(value, Pick::B);
  ui.events.tap(Key::ArrowLeft);
  ui.frame(draw);
  EXPECT_EQ(value, Pick::A);
}

// With no segments to share the width, only the two 2-point margins remain, 2 + 2 = 4, and the
// height does not depend on the choices.
TEST(Segmented, WithNoChoicesIsFourByTwentyFour) {
  HeadlessUi ui;
  int v = 0;
  const std::array<std::pair<int, std::string_view>, 0> none{};
  ui.frame([&] {
    const Response r = segmented(id_of("empty"), v, std::span<const std::pair<int, std::string_view>>(none));
    EXPECT_EQ(r.rect.GetWidth(), 4);
    EXPECT_EQ(r.rect.GetHeight(), 24);
  });
}

TEST(Picker, APickReplacesTheValueAndFocusReturnsToTheButtonInKeyboardMode) {
  HeadlessUi ui;
  int value = 1;
  const std::array<std::pair<int, std::string_view>, 3> choices{{{1, "Never"}, {2, "After 5 minutes"}, {3, "After 1 hour"}}};
  auto draw = [&] { picker(id_of("lock-policy"), value, std::span<const std::pair<int, std::string_view>>(choices), "Never", 200); };
  ui.frame(draw);
  // Keyboard mode is set before the list opens, because the return of focus is expected in that
  // mode.
  set_keyboard_mode(true);
  ui.press_label("Never");
  ui.frames(2, draw);
  ASSERT_NE(ui.find("After 1 hour"), nullptr);
  EXPECT_EQ(ui.get("After 5 minutes").selected, false);
  ui.press_label("After 1 hour");
  ui.frames(3, draw);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(ui.find("After 1 hour"), nullptr);
  // The face text is an argument of its own, not derived from the value, so the button is still
  // called "Never" although the value is now 3. The list has closed by then, so its row of the
  // same name cannot be the one holding focus.
  EXPECT_EQ(ui.focused_label(), "Never");
}

// A settings row draws its picker in a right-to-left line; the list that opens is a window
// of its own, whose rows stack under the button and take the pointer's click.
TEST(Picker, TheListOfAPickerInALineStacksUnderTheButtonAndTakesAClick) {
  HeadlessUi ui;
  int value = 1;
  const std::array<std::pair<int, std::string_view>, 3> choices{{{1, "Never"}, {2, "After 5 minutes"}, {3, "After 1 hour"}}};
  auto draw = [&] {
    begin_line(32, true, 8, 400, 900);
    picker(id_of("lock-policy"), value, std::span<const std::pair<int, std::string_view>>(choices), "Never", 220);
    (void)end_line();
  };
  ui.frame(draw);
  ui.click("Never");
  ui.frames(3, draw);
  const ImRect button = ui.get("Never").rect;
  ASSERT_NE(ui.find("After 1 hour"), nullptr) << "the list did not open";
  // `above` starts at the button's bottom and moves to the bottom of each row in turn, so the
  // check fails both for a row that covers the button and for rows that overlap.
  float above = button.Max.y;
  // "Never" is left out because it names both the button's face and a row of the list, so a lookup
  // by label could not tell them apart.
  for (std::string_view label : {"After 5 minutes", "After 1 hour"}) {
    const ImRect row = ui.get(label).rect;
    EXPECT_GE(row.Min.y, above) << label;
    EXPECT_NEAR(row.Min.x, button.Min.x, 16) << label;
    above = row.Max.y;
  }
  ui.click("After 1 hour");
  ui.frames(3, draw);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(ui.find("After 1 hour"), nullptr);
}

TEST(Buttons, WidthsFollowIconLabelAndSize) {
  HeadlessUi ui;
  ui.frame([] {
    const Response icon_only = button_named(Icon::Close, "", std::string_view("Close"), ButtonRole::Secondary, 0, ButtonSize::Regular);
    EXPECT_FLOAT_EQ(icon_only.rect.GetWidth(), 37);
    EXPECT_FLOAT_EQ(icon_only.rect.GetHeight(), 28);
    // The 120 is far more than "Go" needs, so it shows that a requested width is honoured. The
    // icon button above passes 0 and gets its natural width.
    const Response wide = button_named(std::nullopt, "Go", std::nullopt, ButtonRole::Primary, 120, ButtonSize::Large);
    EXPECT_FLOAT_EQ(wide.rect.GetWidth(), 120);
    EXPECT_FLOAT_EQ(wide.rect.GetHeight(), 36);
    // An empty label leaves just the padding, which is 8 in total for a link and 16 for a
    // secondary button.
    EXPECT_FLOAT_EQ(button_width("", ButtonRole::Link), 8);
    EXPECT_FLOAT_EQ(button_width("", ButtonRole::Secondary), 16);
  });
  EXPECT_EQ(ui.get("Close").role, Role::Button);
}

TEST(Buttons, SmallButtonFitShortensWithOneEllipsisAndKeepsTheFullName) {
  HeadlessUi ui;
  std::string fitted_label;
  ui.frame([&] {
    small_button_fit("Remove", ButtonRole::Secondary, 500);
    // The limit is measured from a shortened label instead of being written as a number, so the
    // test holds whatever the font's metrics are. The full label is longer and cannot fit in it.
    const float cut_at = button_width("Disconn\xE2\x80\xA6", ButtonRole::Secondary);
    small_button_fit("Disconnect all\xE2\x80\xA6", ButtonRole::Secondary, cut_at);
    // One point is too narrow for any letter; the button must still register under its whole name.
    small_button_fit("Shorten", ButtonRole::Secondary, 1);
  });
  EXPECT_NE(ui.find("Remove"), nullptr);
  EXPECT_NE(ui.find("Disconnect all\xE2\x80\xA6"), nullptr);  // the accessible name is the whole label
  EXPECT_NE(ui.find("Shorten"), nullptr);
}

TEST(Notices, ToastAndSpinnerDrawAtAnyOpacity) {
  HeadlessUi ui;
  bool closed = false;
  // Results are gathered with |= so that a close reported at any of the three opacities would be
  // caught, not just one at the last.
  for (float o : {1.0f, 0.5f, 0.0f}) {
    ui.frame([&] { closed |= toast("Saved.", Tone::Good, false, o); }, false);
  }
  EXPECT_FALSE(closed);
  ui.frame([&] { toast("The vault is busy.", Tone::Bad, true, 1); }, false);
  ui.press_label("Close the message (Esc)");
  ui.frame([&] { closed = toast("The vault is busy.", Tone::Bad, true, 1); }, false);
  EXPECT_TRUE(closed);
  ui.frame([] {
    spinner(10);
    // The request is taken inside the frame, straight after the spinner, which needs another frame
    // in order to keep turning.
    EXPECT_TRUE(take_repaint_request());
  });
}

TEST(Sections, RowsAreSeparatedAndNavRowsNameTheirValue) {
  HeadlessUi ui;
  unsigned rows = 0;
  bool on = false;
  int opened = 0;
  auto draw = [&] {
    section(std::string_view("Vault"), std::string_view("Kept on this computer."), [&](Section& s) {
      s.labeled("Location", text("~/vaults", Type::Body));
      s.toggle("Sync", std::nullopt, on);
      if (s.nav("Passphrase", std::nullopt, std::pair{Icon::Key, colour::accent}, text("Set", Type::Body)).clicked) ++opened;
      // A value made only of spaces counts as none, so this row is named "Blank" with no trailing
      // comma.
      s.nav("Blank", std::nullopt, std::nullopt, text("   ", Type::Body));
      rows = s.rows();
    });
  };
  ui.frame(draw);
  EXPECT_EQ(rows, 4u);
  EXPECT_NE(ui.find("Passphrase, Set"), nullptr);
  EXPECT_NE(ui.find("Blank"), nullptr);
  // Both presses are queued before a single frame, which must deliver each to its own row.
  ui.press_label("Passphrase, Set");
  ui.press_label("Sync");
  ui.frame(draw);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(on);
}

TEST(Tables, ColumnsSplitTheRowByWeightAndLabelsSkipEmptyWords) {
  // Of the 424 points, 12 go to padding on each side and 10 to the gap, leaving 390. Weights 1 and
  // 3 split that into 97.5 and 292.5, so the second column runs from 119.5 to 412.
  const auto edges = column_edges({{1, false}, {3, true}}, 0, 424);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_FLOAT_EQ(edges[0].first, 12);
  EXPECT_FLOAT_EQ(edges[0].second, 12 + 97.5f);
  EXPECT_FLOAT_EQ(edges[1].first, 12 + 97.5f + 10);
  EXPECT_FLOAT_EQ(edges[1].second, 412);
  // Weights that add up to zero must give empty columns, not a division by zero.
  for (auto [l, r] : column_edges({{0, false}, {0, false}}, 0, 100)) EXPECT_FLOAT_EQ(r - l, 0);
  // Three columns in 30 points have 30 - 24 - 20 = -14 left to share, which is held at zero so
  // that no column ends before it starts.
  for (auto [l, r] : column_edges({{1, false}, {1, false}, {1, false}}, 0, 30)) EXPECT_FLOAT_EQ(r - l, 0);

  HeadlessUi ui;
  ui.frame([] {
    table_group([] {
      table_header({{1, false}, {1, false}}, {"Agent", "Status"});
      // The row's name joins its cells with commas: the agent's true flag adds "Remote", and the
      // cell with empty text adds neither a word nor a comma.
      paint_table_row({{1, false}, {1, false}, {1, false}},
                      {CellAgent{"claude", "Claude Code", true}, CellText{text("", Type::Body)}, CellStatus{"Allowed", Tone::Good}},
                      Sense::Click, false, 40, false);
    });
  });
  EXPECT_NE(ui.find("Claude Code, Remote, Allowed"), nullptr);
  EXPECT_EQ(ui.find("Agent, Status"), nullptr);  // a header row registers nothing
}

TEST(Tiles, TheChartAndFigureTilesDescribeThemselves) {
  EXPECT_EQ(day_chart_description({}), "Runs per day");
  // The two numbers of a day are added for its total, so 3 and 1 read as 4 runs, 1 of which asked.
  // A day of zeros is still listed.
  EXPECT_EQ(day_chart_description({{"Mon", 3, 1}, {"Tue", 0, 0}}), "Runs per day. Mon: 4 runs, 1 asked you. Tue: 0 runs, 0 asked you");
  HeadlessUi ui;
  int clicked = -1;
  auto draw = [&] {
    figure_tile("Runs", "12", std::nullopt, 160);
    figure_tile("Share", "40", std::string_view("%"), 160);
    day_chart({{"Mon", 0, 0}});
    // The block returns the number of the pressed action. "Learn more" is passed in the second
    // action's place, so it gives 2 even though there is no first action.
    clicked = empty_block("Nothing here", std::nullopt, std::nullopt, std::string_view("Learn more"));
    vault_header("...", "On this computer", Tone::Neutral, colour::accent, 200);
  };
  ui.frame(draw);
  EXPECT_NE(ui.find("Runs, 12"), nullptr);
  EXPECT_NE(ui.find("Share, 40, %"), nullptr);
  EXPECT_NE(ui.find("Vault ..., On this computer"), nullptr);
  ui.press_label("Learn more");
  ui.frame(draw);
  EXPECT_EQ(clicked, 2);
}

TEST(Inputs, WordChipsRowsOfThreeAndDisclosureReportsExpanded) {
  HeadlessUi ui;
  bool open = false;
  auto draw = [&] {
    // Seven words make rows of 3, 3 and 1, and each row registers as one label with its words
    // joined by spaces.
    word_chips("one two three four five six seven");
    disclosure(open, "Advanced");
  };
  ui.frame(draw);
  EXPECT_NE(ui.find("one two three"), nullptr);
  EXPECT_NE(ui.find("four five six"), nullptr);
  EXPECT_NE(ui.find("seven"), nullptr);
  EXPECT_EQ(ui.get("Advanced").expanded, false);
  ui.press_label("Advanced");
  ui.frames(2, draw);
  EXPECT_TRUE(open);
  EXPECT_EQ(ui.get("Advanced").expanded, true);
}

TEST(Inputs, ACodeBlockKeepsItsTextWhileTyped) {
  HeadlessUi ui;
  const std::string command = "tovrel status";
  auto draw = [&] { code_block(command, 1); };
  ui.frame(draw);
  // The block is looked up as the last widget registered, so it has to stay the only or final
  // thing that `draw` draws.
  const WidgetId id = access_list().back().id;
  press(id);
  ui.frames(3, draw);
  ui.events.type("xyz");
  ui.frames(2, draw);
  EXPECT_EQ(command, "tovrel status");
}

TEST(Frames, AThrownAwayFrameIsFollowedByOneThatIsAlwaysKept) {
  HeadlessUi ui;
  bool ask = false;
  auto draw = [&] {
    if (ask) request_discard("changed while drawn");
  };
  ui.frame(draw);
  EXPECT_FALSE(take_discard_request());
  (void)take_repaint_request();
  // From here `draw` asks for a discard in every frame. The first request is granted along with a
  // repaint, the next frame refuses it so that something is shown, and the one after grants it
  // again.
  ask = true;
  ui.frame(draw);
  EXPECT_EQ(take_discard_request().value_or(""), "changed while drawn");
  EXPECT_TRUE(take_repaint_request());
  // Drawing that asks every time still shows every other frame.
  ui.frame(draw);
  EXPECT_FALSE(take_discard_request());
  ui.frame(draw);
  EXPECT_TRUE(take_discard_request());
}

TEST(Events, DroppedItemsThatAreFilePathsAreFoundInOrder) {
  const char* const items[] = {"https://example.org/export.1pux", "/home/me/first.1pux", "/home/me/second.csv"};
  InputEvents events;
  // The span is cut to its first item, a web address, so this drop holds no file path at all.
  events.push(InputEvent::drop(std::span<const char* const>(items, 1)));
  EXPECT_FALSE(events.dropped_file());
  // Now all three items are dropped. The address is skipped and the first path wins over the
  // second.
  events.push(InputEvent::drop(items));
  EXPECT_EQ(events.dropped_file(), std::filesystem::path("/home/me/first.1pux"));
  // Index 1 is the second drop. Once it is consumed its paths no longer count, and the first drop
  // has none to offer.
  events.all()[1].consumed = true;
  EXPECT_FALSE(events.dropped_file());
  events.clear();
  EXPECT_FALSE(events.dropped_file());
}

// A hand holds the button down while the window draws several frames; the widget must
// still be the one pressed when the button comes up, on the first click as on later ones.
TEST(Pointer, APressHeldOverSeveralFramesClicksEveryKindOfWidgetOnce) {
  bool on = false, open = false;
  std::optional<std::size_t> segment = 0;
  const std::vector<std::string_view> segments = {"List", "Grid"};
  const struct {
    const char* label;
    std::function<bool()> draw;
  } widgets[] = {
      {"Save", [] { return button_named(std::nullopt, "Save", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked; }},
      {"Add item", [] { return toolbar_button(Icon::Plus, "", "Add item").clicked; }},
      {"Back", [] { return back_link("Back"); }},
      {"Stripe key", [] { return list_row(ListEntry{Tile{}, "Stripe key", "", std::nullopt, false, false}).clicked; }},
      {"Lock on sleep", [&] { return toggle(on, "Lock on sleep").clicked; }},
      {"Details", [&] { return disclosure(open, "Details").clicked; }},
      {"List", [&] {
         segment = 0;  // the face keeps its label from round to round
         return segmented_at(id_of("view"), segment, segments).first.clicked;
       }},
  };
  for (const auto& w : widgets) {
    SCOPED_TRACE(w.label);
    HeadlessUi ui;
    int clicks = 0;
    auto draw = [&] { clicks += w.draw() ? 1 : 0; };
    ui.frame(draw);
    // The second round presses the same widget in the same UI, so state left behind by the first
    // press would show up as a missing or an extra click.
    for (int round = 1; round <= 2; ++round) {
      const ImVec2 at = ui.get(w.label).rect.GetCenter();
      // The move comes before the button event, so the pointer is already over the widget when it
      // goes down.
      ui.events.push(InputEvent::pointer_move(at.x, at.y));
      ui.events.push(InputEvent::pointer_button(0, true, at.x, at.y));
      ui.frames(4, draw);
      // After four frames of holding, the count must still be that of the earlier rounds: 0 in the
      // first, 1 in the second.
      EXPECT_EQ(clicks, round - 1) << "pressed before the release";
      ui.events.push(InputEvent::pointer_button(0, false, at.x, at.y));
      ui.frames(2, draw);
      EXPECT_EQ(clicks, round);
    }
  }
}

TEST(Keyboard, TheDragStripMovesTheWindowOncePerDragAndZoomsOnADoubleClick) {
  HeadlessUi ui;
  int drags = 0;
  bool maximized = false;
  // The three commands start a window drag, set the maximized state and read it back. They write
  // to this test's locals, so no real window is touched.
  set_window_commands({[&] { ++drags; }, [&](bool m) { maximized = m; }, [&] { return maximized; }});
  auto draw = [&] { window_drag_region(ImRect(100, 0, 400, 40)); };
  ui.frame(draw);
  ui.events.push(InputEvent::pointer_move(200, 20));
  ui.events.push(InputEvent::pointer_button(0, true, 200, 20));
  ui.frame(draw);
  // Five moves, from 210 to 250, follow with the button held. They belong to one drag, so the
  // command must run once and not once for each move.
  for (int x = 210; x < 260; x += 10) {
    ui.events.push(InputEvent::pointer_move(static_cast<float>(x), 20));
    ui.frame(draw);
  }
  ui.events.push(InputEvent::pointer_button(0, false, 260, 20));
  ui.frames(2, draw);
  EXPECT_EQ(drags, 1);
  for (int i = 0; i < 2; ++i) {
    ui.click_at(ImVec2(150, 20));
    ui.frames(2, draw);
  }
  EXPECT_TRUE(maximized);
  // Without this pause ImGui would count the next clicks as the third and fourth of the same
  // series, and a double click is reported only on the second.
  ImGui::GetIO().DeltaTime = 1.0f;  // let the double-click window pass
  ui.frame(draw);
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  for (int i = 0; i < 2; ++i) {
    ui.click_at(ImVec2(150, 20));
    ui.frames(2, draw);
  }
  EXPECT_FALSE(maximized);
}

// A tooltip asked for inside a dimmed scope is opaque: at the scope's alpha its background
// would let the rows under it show through.
TEST(Widgets, ATooltipInsideADimmedScopeIsOpaque) {
  HeadlessUi ui;
  auto draw = [&] { with_alpha_scope(0.45f, [] { (void)title_bar_button(Icon::Sidebar, "Hide the sidebar"); }); };
  ui.frame(draw);
  const ImVec2 at = ui.get("Hide the sidebar").rect.GetCenter();
  ui.events.push(InputEvent::pointer_move(at.x, at.y));
  ui.frames(3, draw);
  const ImGuiWindow* tip = nullptr;
  // ImGui keeps windows in this list after they stop being drawn, so the Active test is needed to
  // find the tooltip of the current frame.
  for (const ImGuiWindow* w : GImGui->Windows) {
    if ((w->Flags & ImGuiWindowFlags_Tooltip) != 0 && w->Active) tip = w;
  }
  ASSERT_TRUE(tip);
  ASSERT_GT(tip->DrawList->VtxBuffer.Size, 0);
  // Had the scope's 0.45 been applied, the alpha of the first vertex would be about 115 instead of
  // 255.
  EXPECT_EQ((tip->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFF, 255u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
