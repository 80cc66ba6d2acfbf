// The window's menu bar, driven headless through the real app: a command chosen there
// arrives after the frame's input was read and after its menu closed, and must still act
// as its key would.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"

namespace tovrel::desktop {
namespace {

using ui::kit::InputEvent;

struct MenuBar : ::testing::Test {
  testing::DesktopHarness h;

  void SetUp() override {
    DesktopApp& app = h.app();
    ASSERT_TRUE(testing::open_new_vault(h, "Personal"));
    // The list shows its search field once the vault holds a credential.
    auto added = app.session().add_detected("sk-ant-api03-menuexamplesexamplesexamples", std::nullopt);
    ASSERT_TRUE(added && added->size() == 1);
    h.ui_frames(2);  // the toolkit's state exists from the first frame on
    ui::kit::set_clipboard_reader([] { return std::optional(SecretText(std::string_view("pasted words"))); });
    ui::kit::request_focus(ui::kit::text_field_id("credential-search"));
    h.ui_frames(2);
    h.events().type("find ");
    h.ui_frames(2);
    ASSERT_EQ(app.search_text(), "find ");
  }
  void TearDown() override { ui::kit::set_clipboard_reader(nullptr); }

  void move_to(ImVec2 at) {
    h.events().push(InputEvent::pointer_move(at.x, at.y));
    h.ui_frame();
  }
  void click_at(ImVec2 at) {
    move_to(at);
    h.events().push(InputEvent::pointer_button(0, true, at.x, at.y));
    h.ui_frame();
    h.events().push(InputEvent::pointer_button(0, false, at.x, at.y));
    h.ui_frames(3);
  }

  // The centres of the items the pointer finds hoverable along a line through the window
  // whose name starts with `window`, in order.
  std::vector<ImVec2> items_along(std::string_view window, ImVec2 from, ImVec2 step, int count) {
    std::vector<ImVec2> centres;
    ImGuiID last = 0;
    ImVec2 first{};
    ImVec2 at = from;
    auto close_run = [&](ImVec2 end) {
      if (last != 0) centres.push_back(ImVec2((first.x + end.x) / 2, (first.y + end.y) / 2));
    };
    for (int i = 0; i < count; ++i, at = ImVec2(at.x + step.x, at.y + step.y)) {
      move_to(at);
      const ImGuiContext& g = *ImGui::GetCurrentContext();
      const bool inside = g.HoveredWindow && std::string_view(g.HoveredWindow->Name).starts_with(window);
      const ImGuiID id = inside ? g.HoveredId : 0;
      if (id != last) {
        close_run(ImVec2(at.x - step.x, at.y - step.y));
        last = id;
        first = at;
      }
    }
    close_run(at);
    return centres;
  }

  // Opens the bar's Edit menu with the pointer.
  void open_edit_menu() {
    const auto menus = items_along("##MainMenuBar", ImVec2(1, 8), ImVec2(3, 0), 150);
    ASSERT_GE(menus.size(), 3u);
    click_at(menus[2]);
  }

  // Opens the Edit menu and clicks its item `title`.
  void choose_from_edit_menu(std::string_view title) {
    open_edit_menu();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_GT(g.OpenPopupStack.Size, 0) << "the Edit menu did not open";
    const ImGuiWindow* popup = g.OpenPopupStack.back().Window;
    ASSERT_TRUE(popup);
    const ImGuiID wanted = ImHashStr(std::string(title).c_str(), 0, popup->ID);
    std::optional<ImVec2> at;
    for (float y = popup->Pos.y + 2; y < popup->Pos.y + popup->Size.y && !at; y += 2) {
      move_to(ImVec2(popup->Pos.x + 30, y));
      if (ImGui::GetCurrentContext()->HoveredId == wanted) at = ImVec2(popup->Pos.x + 30, y + 3);
    }
    ASSERT_TRUE(at) << title << " is not an enabled item of the Edit menu";
    click_at(*at);
    h.ui_frames(3);
  }
};

TEST_F(MenuBar, EditCommandsChosenWithThePointerActOnTheFieldThatWasBeingEdited) {
  std::vector<std::string> copied;
  ui::kit::set_clipboard_writer([&](std::string_view t) { copied.emplace_back(t); });
  choose_from_edit_menu("Paste");
  EXPECT_EQ(h.app().search_text(), "find pasted words");
  // The field has its focus back, and the cursor stayed where typing left it.
  EXPECT_EQ(ui::kit::focused(), ui::kit::text_field_id("credential-search"));
  h.events().type("!");
  h.ui_frames(2);
  EXPECT_EQ(h.app().search_text(), "find pasted words!");
  choose_from_edit_menu("Undo");
  EXPECT_EQ(h.app().search_text(), "find pasted words");
  choose_from_edit_menu("Select All");
  choose_from_edit_menu("Cut");
  EXPECT_EQ(h.app().search_text(), "");
  EXPECT_EQ(copied, std::vector<std::string>{"find pasted words"});
  ui::kit::set_clipboard_writer(nullptr);
}

TEST_F(MenuBar, AClickElsewhereWhileTheMenuIsOpenLetsTheFieldGoAndWipesItsEditState) {
  open_edit_menu();
  ASSERT_TRUE(ui::kit::menu_open());
  EXPECT_EQ(ui::kit::edit_target(), ui::kit::text_field_id("credential-search"));
  click_at(ImVec2(900, 700));  // the empty detail column
  EXPECT_FALSE(ui::kit::menu_open());
  EXPECT_EQ(ui::kit::edit_target(), 0u);
  const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
  EXPECT_NE(state.ID, ui::kit::text_field_id("credential-search"));
  auto holds = [](const auto& v, std::string_view needle) {
    return v.Data && std::string_view(reinterpret_cast<const char*>(v.Data), static_cast<std::size_t>(v.Capacity) *
                                                                              sizeof(*v.Data))
                             .find(needle) != std::string_view::npos;
  };
  EXPECT_FALSE(holds(state.TextA, "find"));
  EXPECT_FALSE(holds(state.InitialTextA, "find"));
  // A command chosen later acts on no field.
  h.app().native_menu->click(native_menu::Command::Paste, [] {});
  h.ui_frames(3);
  EXPECT_EQ(h.app().search_text(), "find ");
}

TEST_F(MenuBar, OnASecretFieldThePointersCopyLeavesTheClipboardAloneAndPasteFillsTheField) {
  h.app().lock_vault(h.ctx());
  h.ui_frames(3);
  const ui::kit::WidgetId field = ui::kit::secret_field_id("vault-passphrase");
  ui::kit::request_focus(field);
  h.ui_frames(2);
  h.events().type("typed words");
  h.ui_frames(2);
  SecretBytes& typed = h.app().start().passphrase_input;
  ASSERT_EQ(ui::kit::secret_field_text(typed), "typed words");
  std::vector<std::string> copied;
  ui::kit::set_clipboard_writer([&](std::string_view t) { copied.emplace_back(t); });
  choose_from_edit_menu("Select All");
  choose_from_edit_menu("Copy");
  choose_from_edit_menu("Cut");
  EXPECT_TRUE(copied.empty());
  EXPECT_EQ(ui::kit::secret_field_text(typed), "typed words");
  choose_from_edit_menu("Paste");
  EXPECT_EQ(ui::kit::secret_field_text(typed), "pasted words");
  EXPECT_EQ(ui::kit::focused(), field);
  ui::kit::set_clipboard_writer(nullptr);
}

TEST_F(MenuBar, AnEditCommandOfTheMenuPastesIntoTheFocusedFieldAsCtrlVWould) {
  h.app().native_menu->click(native_menu::Command::Paste, [] {});
  h.ui_frames(3);
  EXPECT_EQ(h.app().search_text(), "find pasted words");
}

TEST_F(MenuBar, ACommandChosenWithThePointerInTheBarIsCarriedOutAfterItsMenuCloses) {
  // Tovrel, File, Edit, Item, Folder along the bar.
  const auto menus = items_along("##MainMenuBar", ImVec2(1, 8), ImVec2(3, 0), 150);
  ASSERT_GE(menus.size(), 2u);
  click_at(menus[1]);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  ASSERT_GT(g.OpenPopupStack.Size, 0) << "the File menu did not open";
  const ImGuiWindow* popup = g.OpenPopupStack.back().Window;
  ASSERT_TRUE(popup);
  // "New Credential…" and "New Folder…".
  const auto entries = items_along(popup->Name, ImVec2(popup->Pos.x + 30, popup->Pos.y + 2), ImVec2(0, 2),
                                   static_cast<int>(popup->Size.y / 2) - 1);
  ASSERT_EQ(entries.size(), 2u);
  click_at(entries[0]);
  h.ui_frames(2);
  ASSERT_TRUE(h.app().ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::NewCredential>(*h.app().ui_state().sheet));
}

}  // namespace
}  // namespace tovrel::desktop
