#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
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
  for (std::size_t i = 0; i < order.size() * 2; ++i) {
    ui.tab();
    ui.frames(2, draw);
    EXPECT_EQ(ui.focused_label(), order[i % order.size()]) << "after " << i + 1 << " tabs";
  }
  ui.tab(true);
  ui.frames(2, draw);
  EXPECT_EQ(ui.focused_label(), "Notes");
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
  ui.events.tap(Key::Space);
  ui.frame(draw);
  EXPECT_EQ(page.saves, 1);
  ui.events.tap(Key::Enter);
  ui.frame(draw);
  EXPECT_EQ(page.saves, 2);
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
  EXPECT_EQ(ImGui::GetActiveID(), text_field_id("page-name"));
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

TEST(FocusChain, AMatchingShortcutIsConsumedBeforeTheFocusedFieldSeesIt) {
  HeadlessUi ui;
  std::string text = "abc";
  int hits = 0;
  bool take_select_all = true;
  auto draw = [&] {
    if (take_select_all && shortcut(ctrl_mod, Key::A)) ++hits;
    text_input(text, "field", "");
  };
  ui.frame(draw);
  press(text_field_id("field"));
  ui.frames(3, draw);
  ASSERT_EQ(ImGui::GetActiveID(), text_field_id("field"));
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
  EXPECT_EQ(text, "y");
}

TEST(FocusChain, ClippedWidgetsStillReportAndTakeKeyboardFocus) {
  HeadlessUi ui;
  auto draw = [&] {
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
  for (int i = 0; i < 20; ++i) ui.tab();
  ui.frames(3, draw);
  EXPECT_EQ(ui.focused_label(), "Row 19");
}

TEST(FocusChain, KeyboardModeFollowsTheLastKindOfInput) {
  HeadlessUi ui;
  focus::FocusState fs;
  KindsPage page;
  auto draw = [&] {
    focus::begin_frame(fs);
    page.draw();
    focus::end_frame(fs);
  };
  ui.frame(draw);
  EXPECT_FALSE(keyboard_mode());
  ui.tab();
  ui.frame(draw);
  EXPECT_TRUE(keyboard_mode());
  ui.click_at(ImVec2(1000, 700));
  ui.frame(draw);
  EXPECT_FALSE(keyboard_mode());
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
