/*
 * Drives sheets, buttons and text fields through a headless UI and checks where the keyboard focus
 * goes while sheets open, stack and close. Each test keeps its state in plain variables and hands
 * a draw lambda to the harness; input is fed in between frames, and a few frames are run before
 * the focused label or the flags are read. Every draw puts its widgets between begin_frame and
 * end_frame on one FocusState that outlives the frames, with the page's widgets drawn before any
 * sheet.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

using testing::HeadlessUi;

// A page with two buttons; "Open" opens sheet A, whose "Deeper" opens sheet B over it.
struct Window {
  // Must outlive the single frame: each draw passes the same object to begin_frame, page_start and
  // end_frame.
  focus::FocusState fs;
  // Whether each sheet is up. Tests also set these directly, to open a sheet with no press on its
  // opener.
  bool a = false, b = false;
  // Counters rather than flags, so that one press answered twice shows as 2. `behind` counts the
  // clicks that reach "Other" on the page under the sheets.
  int a_enters = 0, b_saves = 0, b_cancels = 0, behind = 0;
  std::string a_field;

  // An opener only raises a flag, and the flag is tested further down in the same draw. B is a
  // separate call after A's, not part of A's body, and comes on top of it.
  void draw() {
    focus::begin_frame(fs);
    focus::page_start(fs);
    if (button_named(std::nullopt, "Other", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular).clicked) ++behind;
    if (button_named(std::nullopt, "Open", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) a = true;
    // A true result means that Escape asked to close the sheet. The sheet does not clear the
    // caller's flag, so the branch below has to do it.
    if (a && sheet("sheet-a", 300, [&] {
          sheet_title("First", std::nullopt);
          text_input(a_field, "a-field", "A field");
          if (button_named(std::nullopt, "Deeper", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular).clicked) b = true;
          sheet_buttons(nullptr, [&] {
            if (button_named(std::nullopt, "Done", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) a = false;
          });
        })) {
      a = false;
    }
    // Counts the Return presses that A receives as its confirm. While B lies over A the count must
    // stand still.
    if (a && take_sheet_enter()) ++a_enters;
    if (b && sheet("sheet-b", 260, [&] {
          sheet_title("Second", std::string_view("Over the first"));
          sheet_buttons(nullptr, [&] {
            if (button_named(std::nullopt, "Save", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) ++b_saves;
            // Drawn after "Save", yet this is the button that answers Return when nothing is
            // focused and that takes the focus when B is opened from the keyboard.
            if (alert_default_button("Cancel").clicked) {
              ++b_cancels;
              b = false;
            }
          });
        })) {
      b = false;
    }
    focus::end_frame(fs);
  }
};

// Six tabs go twice round A's three widgets and four go twice round B's two, so a step past the
// last widget onto the page or the lower sheet would be met.
TEST(Sheet, TabStaysInsideTheTopSheetAndEscapeClosesOnlyIt) {
  HeadlessUi ui;
  Window w;
  auto draw = [&] { w.draw(); };
  ui.frame(draw);
  ui.press_label("Open");
  ui.frames(3, draw);
  ASSERT_TRUE(w.a);
  for (int i = 0; i < 6; ++i) {
    ui.tab();
    ui.frames(2, draw);
    const std::string f = ui.focused_label();
    EXPECT_TRUE(f == "A field" || f == "Deeper" || f == "Done") << f;
  }
  ui.press_label("Deeper");
  ui.frames(3, draw);
  ASSERT_TRUE(w.b);
  for (int i = 0; i < 4; ++i) {
    ui.tab();
    ui.frames(2, draw);
    const std::string f = ui.focused_label();
    EXPECT_TRUE(f == "Save" || f == "Cancel") << f;
  }
  // Both sheets are up here, and one Escape may clear only `b`. The second Escape then finds A on
  // top.
  ui.events.tap(Key::Escape);
  ui.frames(2, draw);
  EXPECT_FALSE(w.b);
  EXPECT_TRUE(w.a);
  ui.events.tap(Key::Escape);
  ui.frames(2, draw);
  EXPECT_FALSE(w.a);
  EXPECT_EQ(w.behind, 0);
}

// The focus goes Open, A field, Deeper, Cancel on the way in, and two Escapes take it back to
// Deeper and then Open. One opener is pressed with Space and the other with Return, so both keys
// are covered.
TEST(Sheet, ClosingNestedSheetsFromTheKeyboardHandsFocusBackToEachOpener) {
  HeadlessUi ui;
  Window w;
  auto draw = [&] { w.draw(); };
  ui.frame(draw);
  // Two tabs, because "Other" is drawn before "Open".
  ui.tab();
  ui.tab();
  ui.frames(2, draw);
  ASSERT_EQ(ui.focused_label(), "Open");
  ui.events.tap(Key::Space);
  ui.frames(3, draw);
  ASSERT_TRUE(w.a);
  EXPECT_EQ(ui.focused_label(), "A field");  // keyboard users land on the sheet's first widget
  ui.tab();
  ui.frames(2, draw);
  ASSERT_EQ(ui.focused_label(), "Deeper");
  ui.events.tap(Key::Enter);
  ui.frames(3, draw);
  ASSERT_TRUE(w.b);
  EXPECT_EQ(ui.focused_label(), "Cancel");  // an alert puts keyboard users on its safe choice
  ui.events.tap(Key::Escape);
  ui.frames(4, draw);
  ASSERT_FALSE(w.b);
  EXPECT_EQ(ui.focused_label(), "Deeper");
  ui.events.tap(Key::Escape);
  ui.frames(4, draw);
  ASSERT_FALSE(w.a);
  EXPECT_EQ(ui.focused_label(), "Open");
}

// Follows single Return presses: the first raises a_enters to 1, the one with Shift leaves it
// there, and the one with B on top raises only b_cancels. The last check on a_enters shows that
// the press was not also passed down to A.
TEST(Sheet, ReturnWithNothingFocusedConfirmsAndTheAlertDefaultTakesItOnce) {
  HeadlessUi ui;
  Window w;
  auto draw = [&] { w.draw(); };
  ui.frame(draw);
  ui.press_label("Open");
  ui.frames(3, draw);
  // The confirm is for a Return that no focused widget takes, so whatever focus the opening left
  // is given up first.
  surrender_focus();
  ui.click_at(ImVec2(5, 790));  // a click on the backdrop: mouse mode, nothing focused
  ui.frames(2, draw);
  EXPECT_TRUE(w.a);             // the backdrop does not close the sheet
  EXPECT_EQ(w.behind, 0);       // nor reach the page
  ui.events.tap(Key::Enter);
  ui.frames(2, draw);
  EXPECT_EQ(w.a_enters, 1);
  ui.events.tap(Key::Enter, shift_mod);
  ui.frames(2, draw);
  EXPECT_EQ(w.a_enters, 1);  // with a modifier held Return is not the confirm

  w.b = true;
  ui.frames(3, draw);
  ui.click_at(ImVec2(5, 790));
  ui.frames(2, draw);
  // 0 means that nothing has the focus. Without this check a focused "Cancel" could be what Return
  // pressed, and the test would say nothing about the alert's default.
  ASSERT_EQ(focused(), 0u);
  ui.events.tap(Key::Enter);
  ui.frames(2, draw);
  EXPECT_EQ(w.b_cancels, 1);
  EXPECT_EQ(w.b_saves, 0);
  EXPECT_EQ(w.a_enters, 1);
}

TEST(Sheet, AFreshSheetUsedWithTheMouseFocusesItsFirstField) {
  HeadlessUi ui;
  Window w;
  auto draw = [&] { w.draw(); };
  ui.frame(draw);
  ui.click("Open");
  ui.frames(4, draw);
  ASSERT_TRUE(w.a);
  EXPECT_EQ(ui.focused_label(), "A field");
  // The label tells which widget has the focus; the active id shows that ImGui also has the field
  // in editing, so typing would land in it.
  EXPECT_EQ(ImGui::GetActiveID(), text_field_id("a-field"));
}

// The press arrives in the same frame in which B is first asked for. "Save" must be missing from
// that frame and there after the next, in which the pointer is released.
TEST(Sheet, ASheetOpeningUnderAPointerPressOverAnotherSheetWaitsOneFrame) {
  HeadlessUi ui;
  Window w;
  auto draw = [&] { w.draw(); };
  ui.frame(draw);
  w.a = true;
  ui.frames(3, draw);
  w.b = true;
  // Press and release are pushed separately so that exactly one frame is drawn with the button
  // down.
  ui.events.push(InputEvent::pointer_button(0, true, 5, 790));
  ui.frame(draw);
  EXPECT_EQ(ui.find("Save"), nullptr);
  ui.events.push(InputEvent::pointer_button(0, false, 5, 790));
  ui.frame(draw);
  EXPECT_NE(ui.find("Save"), nullptr);
}

// A field of a sheet that takes the focus as the sheet opens keeps it when the sheet comes
// on top, from the keyboard and with the mouse alike, and what is typed at once lands in it
// rather than in the sheet's first field.
TEST(Sheet, AFieldThatTookTheFocusAsItsSheetOpenedKeepsItWhenTheSheetComesOnTop) {
  // The rows differ only in how the opener is pressed; the checks after that are shared.
  const struct {
    std::string_view how;
    bool keyboard;
  } cases[] = {{"a click on the opener", false}, {"Space on the focused opener", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    HeadlessUi ui;
    focus::FocusState fs;
    bool open = false, ask = false;
    std::string name, code;
    auto draw = [&] {
      focus::begin_frame(fs);
      focus::page_start(fs);
      if (button_named(std::nullopt, "Open", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) {
        open = ask = true;
      }
      if (open && sheet("asks", 300, [&] {
            text_input(name, "asks-name", "Name");
            // The exchange clears the request as it reads it, so the focus is asked for once.
            // Asking in every frame would pull the focus back each time and hide its loss to
            // "Name".
            if (std::exchange(ask, false)) request_focus(text_field_id("asks-code"));
            text_input(code, "asks-code", "Code");
          })) {
        open = false;
      }
      focus::end_frame(fs);
    };
    ui.frame(draw);
    if (c.keyboard) {
      ui.tab();
      ui.frames(2, draw);
      ASSERT_EQ(ui.focused_label(), "Open");
      ui.events.tap(Key::Space);
    } else {
      // The click is spelled out in moves, press and release so that the release is still waiting
      // when the single frame below is drawn. Both cases therefore open the sheet in that same
      // frame.
      const ImVec2 at = ui.get("Open").rect.GetCenter();
      ui.events.push(InputEvent::pointer_move(at.x, at.y));
      ui.events.push(InputEvent::pointer_button(0, true, at.x, at.y));
      ui.frames(2, draw);
      ui.events.push(InputEvent::pointer_button(0, false, at.x, at.y));
    }
    // Exactly one frame: the press is taken, the sheet's body runs and the request is made. The
    // focus has to be on "Code" already now, and still there after the next frame.
    ui.frame(draw);
    ASSERT_TRUE(open);
    EXPECT_EQ(focused(), text_field_id("asks-code"));
    ui.frame(draw);
    ui.events.type("123456");
    ui.frames(2, draw);
    EXPECT_EQ(code, "123456");
    // An empty name shows that not even the first digit went to the sheet's first field.
    EXPECT_EQ(name, "");
    EXPECT_EQ(ui.focused_label(), "Code");
  }
}

// A sheet closed from the keyboard hands the focus back to its opener, unless the page that
// shows then gives it to a field of its own: that field keeps it and what is typed, whether
// the opener is still there or gone.
TEST(Sheet, APageFieldThatAsksForTheFocusAsTheSheetClosesKeepsIt) {
  // Run once with the opener still drawn and once without, as the focus would be handed back
  // differently in each.
  for (const bool opener_stays : {true, false}) {
    SCOPED_TRACE(opener_stays ? "the opener stays" : "the opener is gone");
    HeadlessUi ui;
    focus::FocusState fs;
    bool open = false, opener = true, field = false, ask = false;
    std::string code;
    auto draw = [&] {
      focus::begin_frame(fs);
      focus::page_start(fs);
      button_named(std::nullopt, "First", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
      if (opener && button_named(std::nullopt, "Opener", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular).clicked) {
        open = true;
      }
      // Drawn before the sheet, so the flags that "Done" sets are first seen here in the next
      // frame. That is also the first frame without the sheet, and the field asks for the focus at
      // once.
      if (field) claim_start_focus(ask, text_input(code, "page-code", "Code"));
      if (open && sheet("hands-over", 240, [&] {
            if (button_named(std::nullopt, "Done", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) {
              open = false;
              opener = opener_stays;
              field = ask = true;
            }
          })) {
        open = false;
      }
      focus::end_frame(fs);
    };
    ui.frame(draw);
    ui.tab();
    ui.tab();
    ui.frames(2, draw);
    ASSERT_EQ(ui.focused_label(), "Opener");
    ui.events.tap(Key::Enter);
    ui.frames(3, draw);
    ASSERT_EQ(ui.focused_label(), "Done");
    ui.events.tap(Key::Enter);
    ui.frames(6, draw);  // past the frames in which a missing opener is looked for
    ASSERT_FALSE(open);
    EXPECT_EQ(ui.focused_label(), "Code");
    ui.events.type("123456");
    ui.frames(2, draw);
    EXPECT_EQ(code, "123456");
  }
}

// "Delete" drops the sheet and its opener in one press, so the next frame has neither. The focus
// must then end on "First" and not stay nowhere.
TEST(Sheet, FocusFallsToThePagesFirstWidgetWhenTheOpenerIsGone) {
  HeadlessUi ui;
  focus::FocusState fs;
  bool open = false, opener = true;
  auto draw = [&] {
    focus::begin_frame(fs);
    focus::page_start(fs);
    button_named(std::nullopt, "First", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
    if (opener && button_named(std::nullopt, "Opener", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular).clicked) {
      open = true;
    }
    if (open && sheet("gone", 240, [&] {
          if (button_named(std::nullopt, "Delete", std::nullopt, ButtonRole::Danger, 0, ButtonSize::Regular).clicked) {
            opener = false;
            open = false;
          }
        })) {
      open = false;
    }
    focus::end_frame(fs);
  };
  ui.frame(draw);
  ui.tab();
  ui.tab();
  ui.frames(2, draw);
  ASSERT_EQ(ui.focused_label(), "Opener");
  ui.events.tap(Key::Enter);
  ui.frames(3, draw);
  ASSERT_EQ(ui.focused_label(), "Delete");
  ui.events.tap(Key::Enter);
  ui.frames(8, draw);  // the lost opener is looked for in three more frames, then the page starts
  EXPECT_FALSE(open);
  EXPECT_EQ(ui.focused_label(), "First");
}

// The counterpart of a lost opener: here the user let go of the focus, so the page start must not
// claim it. Four frames are drawn so that a late claim would show too.
TEST(Sheet, EscapeThatDropsFocusOnThePageDoesNotMakeThePageTakeItAgain) {
  HeadlessUi ui;
  focus::FocusState fs;
  auto draw = [&] {
    focus::begin_frame(fs);
    focus::page_start(fs);
    button_named(std::nullopt, "First", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
    focus::end_frame(fs);
  };
  ui.frame(draw);
  ui.tab();
  ui.frames(2, draw);
  ASSERT_EQ(ui.focused_label(), "First");
  ui.events.tap(Key::Escape);
  ui.frames(4, draw);
  EXPECT_EQ(ui.focused_label(), "");
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
