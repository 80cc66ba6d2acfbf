/*
 * Runs the kit's widgets without a window and checks where keyboard focus and typed input end up.
 * A test describes its page as a `draw` closure, draws it once so that the widgets are registered,
 * queues input events, draws more frames and then reads the focused label or the bound values.
 * Events take effect only when a frame is drawn, which is why nearly all checks follow one or more
 * `frames` calls. Most tests exercise the kit alone; the last one wraps its page in the focus
 * bookkeeping's `begin_frame` and `end_frame`.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

using testing::HeadlessUi;

// A page with one widget of every focusable kind, in this drawing order.
struct KindsPage {
  std::string name = "Ada", search, notes = "line";
  SecretBytes secret;
  bool on = false, open = false;
  int saves = 0;

  // The order of these calls is the expected Tab order, so a widget added or moved here needs the
  // same change in the `order` list of the Tab test. The code block has no label and appears there
  // as the empty string.
  void draw() {
    if (button_named(std::nullopt, "Save", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) ++saves;
    text_input(name, "page-name", "Name");
    secure_input(secret, "page-secret", "Passphrase");
    toggle(on, "Sync");
    disclosure(open, "Details");
    plain_icon_toggle(Icon::Sidebar, "Sidebar", false);
    search_field(search, "page-search", "Search");
    text_area(notes, "page-notes", "Notes", 2);
    code_block("tovrel status", 1);
  }
};

TEST(FocusChain, TabVisitsEveryWidgetKindInDrawingOrderAndWraps) {
  HeadlessUi ui;
  KindsPage page;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  const std::vector<std::string> order = {"Save", "Name", "Passphrase", "Sync", "Details", "Sidebar", "Search", "Notes", ""};
  // Two full rounds of the nine widgets: the tenth Tab has i = 9, and 9 % 9 = 0 expects "Save"
  // again, which proves the wrap. The last Tab leaves focus on the code block, where the backward
  // walk starts.
  for (std::size_t i = 0; i < order.size() * 2; ++i) {
    ui.tab();
    ui.frames(2, draw);
    EXPECT_EQ(ui.focused_label(), order[i % order.size()]) << "after " << i + 1 << " tabs";
  }
  ui.tab(true);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Notes");
  // Seven backward Tabs are queued before a single drawing pass and must be counted one by one:
  // from "Notes" at index 7 they lead to "Save" at index 0.
  for (int i = 0; i < 7; ++i) ui.tab(true);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Save");
  ui.tab(true);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "");  // wrapped round to the code block, last in the chain
}

TEST(FocusChain, SpaceAndReturnPressTheFocusedButtonAndTheAccessiblePressClicks) {
  HeadlessUi ui;
  KindsPage page;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  ui.tab();
  ui.frame(draw);
  // Space and Return must each count as exactly one click, so `saves` goes from 1 to 2 and a key
  // that repeated or was dropped would show.
  ui.events.tap(Key::Space);
  ui.frame(draw);
  EXPECT_EQ(page.saves, 1);
  ui.events.tap(Key::Enter);
  ui.frame(draw);
  EXPECT_EQ(page.saves, 2);
  // Presses the toggle by its label, with no pointer position and without moving focus there
  // first. Both the bound value and the state reported to accessibility must follow.
  ui.press_label("Sync");
  ui.frame(draw);
  EXPECT_TRUE(page.on);
  EXPECT_EQ(ui.get("Sync").selected, true);
}

TEST(FocusChain, AFocusedTextFieldHoldsImGuisActiveIdAndTakesTypedText) {
  HeadlessUi ui;
  KindsPage page;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  ui.tab();
  ui.tab();
  ui.frames(3, draw);
  ASSERT_EQ(ui.focused_label(), "Name");
  // ImGui sends characters to its active item, so the kit's focus and ImGui's active id have to
  // agree, or typing would miss the field that looks focused.
  EXPECT_EQ(ImGui::GetActiveID(), text_field_id("page-name"));
  // Without End, the selected "Ada" would be replaced by the typed " L" instead of extended to
  // "Ada L".
  ui.events.tap(Key::End);  // a field entered from the keyboard starts with its text selected
  ui.frames(2, draw);
  ui.events.type(" L");
  ui.frames(2, draw);
  EXPECT_EQ(page.name, "Ada L");
  ui.tab();
  ui.frames(3, draw);
  EXPECT_EQ(ui.focused_label(), "Passphrase");
  EXPECT_EQ(ImGui::GetActiveID(), secret_field_id("page-secret"));
}

TEST(FocusChain, TextTypedRightAfterTabGoesToTheFieldTabReached) {
  // How many frames the window draws between the Tab and the next characters; a quick
  // typist lands in the Tab's own frame or in the frame the next field starts its edit.
  for (const int frames_between : {0, 1, 2}) {
    SCOPED_TRACE(frames_between);
    HeadlessUi ui;
    std::string name;
    SecretBytes secret;
    auto draw = [&] {
      text_input(name, "tab-name", "Name");
      secure_input(secret, "tab-secret", "Value");
    };
    ui.frame(draw);
    press(text_field_id("tab-name"));
    ui.frames(3, draw);
    ui.events.type("ab");
    ui.tab();
    // With 0 frames between, "ab", the Tab and "xyz" wait in one queue, so the text has to be
    // split at the Tab by event order alone.
    if (frames_between > 0) ui.frames(frames_between, draw);
    ui.events.type("xyz");
    ui.frames(4, draw);
    // Both values are checked, because a late focus change would put "xyz" into the first field
    // and an early one would lose characters or send "ab" on to the second.
    EXPECT_EQ(name, "ab");
    EXPECT_EQ(secret_field_text(secret), "xyz");
    EXPECT_EQ(ui.focused_label(), "Value");
  }
}

TEST(FocusChain, TextTypedRightAfterAClickGoesToTheClickedField) {
  HeadlessUi ui;
  std::string first, second;
  auto draw = [&] {
    text_input(first, "click-first", "First");
    text_input(second, "click-second", "Second");
  };
  ui.frame(draw);
  press(text_field_id("click-first"));
  ui.frames(3, draw);
  // The rectangle comes from an earlier frame and still holds, because the layout doesn't change
  // between the frames.
  const ImVec2 at = ui.get("Second").rect.GetCenter();
  ui.events.push(InputEvent::pointer_move(at.x, at.y));
  ui.events.push(InputEvent::pointer_button(0, true, at.x, at.y));
  // Typed while the button is still down and in the same frame as the press, with the first field
  // still active: the "q" must wait for the clicked field. The release follows a frame later.
  ui.events.type("q");
  ui.frame(draw);
  ui.events.push(InputEvent::pointer_button(0, false, at.x, at.y));
  ui.frames(3, draw);
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "q");
}

TEST(FocusChain, AMatchingShortcutIsConsumedBeforeTheFocusedFieldSeesIt) {
  HeadlessUi ui;
  std::string text = "abc";
  int hits = 0;
  bool take_select_all = true;
  auto draw = [&] {
    // `shortcut` has to run before `text_input`, since it takes the key out of the frame's input
    // before the field can read it.
    if (take_select_all && shortcut(ctrl_mod, Key::A)) ++hits;
    text_input(text, "field", "");
  };
  ui.frame(draw);
  press(text_field_id("field"));
  ui.frames(3, draw);
  ASSERT_EQ(ImGui::GetActiveID(), text_field_id("field"));
  // Puts the caret behind "abc" and drops the initial selection, so the later "x" shows whether
  // the field selected its text: "abcx" if it did not, "x" if it did.
  ui.events.push(InputEvent::key_event(Key::End, true));
  ui.events.push(InputEvent::key_event(Key::End, false));
  ui.frames(2, draw);
  ui.events.tap(Key::A, ctrl_mod);
  ui.frames(2, draw);
  ui.events.type("x");
  ui.frames(2, draw);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(text, "abcx");  // not replaced: the field never selected all

  take_select_all = false;  // without the shortcut the field gets the key
  ui.events.tap(Key::A, ctrl_mod);
  ui.frames(2, draw);
  ui.events.type("y");
  ui.frames(2, draw);
  // Now the same keys reach the field, which selects "abcx", and the "y" replaces it. This shows
  // that the first half passed because of the shortcut and not because the field ignores the keys.
  EXPECT_EQ(text, "y");
}

TEST(FocusChain, ClippedWidgetsStillReportAndTakeKeyboardFocus) {
  HeadlessUi ui;
  auto draw = [&] {
    // The child is only 60 high, far too short for 20 buttons, so the last rows lie outside the
    // visible area and must still be reported.
    ImGui::BeginChild("short", ImVec2(200, 60));
    for (int i = 0; i < 20; ++i) {
      ImGui::PushID(i);
      button_named(std::nullopt, "Row " + std::to_string(i), std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
      ImGui::PopID();
    }
    follow_focus();
    ImGui::EndChild();
  };
  ui.frame(draw);
  EXPECT_NE(ui.find("Row 19"), nullptr);
  ui.press_label("Row 19");
  // Twenty Tabs end on "Row 19" whether the walk starts with nothing focused or, after the press,
  // on that row itself, since the chain has 20 buttons.
  for (int i = 0; i < 20; ++i) ui.tab();
  ui.frames(3, draw);
  EXPECT_EQ(ui.focused_label(), "Row 19");
}

// Buttons in a two-by-two grid with a field beside it: an arrow moves to the nearest
// control that way, a text field keeps the arrows for its caret, and nothing lies past
// the edges.
TEST(FocusChain, ArrowsMoveToTheNearestControlInTheirDirection) {
  HeadlessUi ui;
  std::string text = "abc";
  auto draw = [&] {
    for (const char* row : {"Top", "Bottom"}) {
      // Scopes the ids of the two lines by their name, so items in one line can't collide with
      // those in the other.
      ImGui::PushID(row);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      begin_line(28, false, 40, p.x, p.x + 600);
      button_named(std::nullopt, std::string(row) + " left", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
      button_named(std::nullopt, std::string(row) + " right", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
      end_line();
      ImGui::PopID();
    }
    text_input(text, "grid-field", "Field");
  };
  struct Step {
    Key key;
    const char* focused;
  };
  // The steps form one path, each starting where the one before ended. A repeated label means that
  // the arrow found nothing that way, and the final Up stays in the field because the caret takes
  // it.
  const Step steps[] = {{Key::ArrowRight, "Top right"}, {Key::ArrowRight, "Top right"}, {Key::ArrowDown, "Bottom right"},
                        {Key::ArrowLeft, "Bottom left"}, {Key::ArrowUp, "Top left"},    {Key::ArrowUp, "Top left"},
                        {Key::ArrowDown, "Bottom left"}, {Key::ArrowDown, "Field"},     {Key::ArrowUp, "Field"}};
  ui.frame(draw);
  // The id can be looked up only because the page was drawn once before.
  request_focus(ui.get("Top left").id);
  ui.frames(2, draw);
  for (const auto& step : steps) {
    ui.events.tap(step.key);
    ui.frames(2, draw);
    EXPECT_EQ(ui.focused_label(), step.focused) << "after " << static_cast<int>(step.key);
  }
  EXPECT_EQ(text, "abc");
}

// Up and Down walk the rows of a list, also inside a sheet (where the arrows otherwise stay
// with the focused widget), and Return opens the focused row.
TEST(FocusChain, UpAndDownWalkAListInASheetAndReturnChoosesTheRow) {
  HeadlessUi ui;
  std::string chosen;
  bool done = false;
  auto draw = [&] {
    (void)sheet("rows", 320, [&] {
      section(std::nullopt, std::nullopt, [&](Section& s) {
        for (const char* name : {"Work", "Home", "Shared"}) {
          if (s.clickable_row(name, [&] { label(text(name, Type::Body)); }).clicked) chosen = name;
        }
      });
      if (button_named(std::nullopt, "Done", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) done = true;
    });
  };
  ui.frames(3, draw);
  request_focus(ui.get("Work").id);
  ui.frames(2, draw);
  // The third Down must stay on "Shared": the walk neither wraps to "Work" nor leaves the list for
  // the "Done" button below it.
  for (const auto& [key, focused] : std::vector<std::pair<Key, std::string>>{
           {Key::ArrowDown, "Home"}, {Key::ArrowDown, "Shared"}, {Key::ArrowDown, "Shared"}, {Key::ArrowUp, "Home"}}) {
    ui.events.tap(key);
    ui.frames(2, draw);
    EXPECT_EQ(ui.focused_label(), focused);
  }
  // The sheet's other widgets keep the arrows to themselves.
  request_focus(ui.get("Done").id);
  ui.frames(2, draw);
  ui.events.tap(Key::ArrowUp);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Done");
  request_focus(ui.get("Home").id);
  ui.frames(2, draw);
  ui.events.tap(Key::Enter);
  ui.frames(2, draw);
  EXPECT_EQ(chosen, "Home");
  // "Done" is the sheet's primary button, yet Return belongs to the focused row and must not press
  // it as well.
  EXPECT_FALSE(done);
}

// An open menu takes Down to its first row and Up to its last; Return chooses the focused
// row and closes the menu.
TEST(FocusChain, AnOpenMenuIsWalkedWithTheArrowsAndChosenWithReturn) {
  HeadlessUi ui;
  std::optional<std::size_t> picked;
  Response opener;
  auto draw = [&] {
    if (begin_menu(id_of("menu-test"), "Vaults", 200, &opener)) {
      const char* rows[] = {"Personal", "Work", "Lock"};
      for (std::size_t i = 0; i < 3; ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (menu_item(rows[i], false).clicked) picked = i;
        ImGui::PopID();
      }
      end_menu();
    }
  };
  ui.frame(draw);
  ui.click("Vaults");
  ui.frames(3, draw);
  ASSERT_TRUE(any_popup_open());
  // No arrow has been pressed in the menu yet, so Up enters from the bottom and lands on "Lock".
  ui.events.tap(Key::ArrowUp);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Lock");
  ui.events.tap(Key::ArrowDown);  // the last row stays
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Lock");
  ui.events.tap(Key::ArrowUp);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Work");
  ui.events.tap(Key::Enter);
  ui.frames(3, draw);
  // Index 1 is "Work", the row focused when Return was pressed.
  EXPECT_EQ(picked, 1u);
  EXPECT_FALSE(any_popup_open());
}

// Escape first empties a search field that holds a query and keeps it focused; the next
// Escape leaves the field.
TEST(FocusChain, EscapeEmptiesASearchFieldThenLeavesIt) {
  HeadlessUi ui;
  std::string query;
  auto draw = [&] { search_field(query, "esc-search", "Search"); };
  ui.frame(draw);
  press(text_field_id("esc-search"));
  ui.frames(3, draw);
  ui.events.type("api.openai");
  ui.frames(2, draw);
  ASSERT_EQ(query, "api.openai");
  ui.events.tap(Key::Escape);
  ui.frames(2, draw);
  EXPECT_EQ(query, "");
  EXPECT_EQ(ui.focused_label(), "Search");
  ui.events.type("x");
  ui.frames(2, draw);
  EXPECT_EQ(query, "x") << "the emptied field still takes typing";
  // The field holds "x" again, so two Escapes are needed: the first empties it, the second finds
  // it empty and gives up the focus. The frames between let the first one take effect.
  ui.events.tap(Key::Escape);
  ui.frames(2, draw);
  ui.events.tap(Key::Escape);
  ui.frames(2, draw);
  EXPECT_EQ(query, "");
  EXPECT_EQ(ui.focused_label(), "");
}

TEST(FocusChain, KeyboardModeFollowsTheLastKindOfInput) {
  HeadlessUi ui;
  focus::FocusState fs;
  KindsPage page;
  auto draw = [&] {
    // Mirrors the window's frame: the input mode is settled before the page is drawn, and focus is
    // recorded after it.
    focus::begin_frame(fs);
    page.draw();
    focus::end_frame(fs);
  };
  ui.frame(draw);
  EXPECT_FALSE(keyboard_mode());
  ui.tab();
  ui.frame(draw);
  EXPECT_TRUE(keyboard_mode());
  // A pointer press alone must switch the mode back, although the Tab before it had turned it on.
  ui.click_at(ImVec2(1000, 700));
  ui.frame(draw);
  EXPECT_FALSE(keyboard_mode());
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
