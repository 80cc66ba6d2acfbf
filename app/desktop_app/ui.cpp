// The drawing slot of the desktop app: the menu bar over Dear ImGui, then the window's
// screens through `ui::draw`.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop {
namespace {

using native_menu::Command;
using native_menu::Menu;

std::string shortcut_label(Command c) {
  const auto s = native_menu::shortcut(c);
  if (!s.key) return {};
  return fmt::format("Ctrl+{}{}", s.shift ? "Shift+" : "", s.key);
}

}  // namespace

void DesktopApp::ui(WindowContext& ctx) {
  if (!native_menu) native_menu = native_menu::NativeMenu::install();
  if (!theme_applied) {
    ui::kit::apply_theme();
    theme_applied = true;
  }
  ui_state_.file_states.set_wake(wake());

  // The menu's waiting clicks run first in the frame's drawing.
  const FrameInput input = ctx.input();
  const ui::MenuFocus focus = ui::menu_focus();
  native_menu->process({input.focus_lost, input.pointer_pressed || ui::fresh_user_input(), input.escape_or_tab},
                       [&] { return ui::native_menu_context(*this, focus); },
                       [&](Command c, bool editing) { ui::native_menu_command(*this, c, editing); });

  // Quit's key equivalent as the menu shows it: the system's menu would take it before any
  // widget does, whatever holds the focus.
  if (ui::kit::shortcut(ui::kit::ctrl_mod, ui::kit::Key::Q)) ctx.close();

  ui::draw(*this);
  floating().end_of_frame();

  // The menu bar lies over the window's top edge, as the system's bar would. Its menus and
  // their items are in the accessibility list too, and a reader's press of an item does
  // what its click does.
  std::vector<Command> clicked;
  if (ImGui::BeginMainMenuBar()) {
    const float bar_top = ImGui::GetWindowPos().y;
    const float bar_bottom = bar_top + ImGui::GetWindowHeight();
    const ui::kit::WidgetId bar = ui::kit::id_of("tovrel-menu-bar");
    // One menu of the bar: `items` draws its open items and lists every one of them.
    const auto menu = [&](std::string_view title, const std::function<void(bool open)>& items) {
      const float left = ImGui::GetCursorScreenPos().x;
      const bool open = ImGui::BeginMenu(std::string(title).c_str());
      // Listed before its items; its place is known once the bar's cursor has passed it.
      const ui::kit::WidgetId id = ui::kit::id_with(bar, title);
      ui::kit::menu_entry(id, ui::kit::Role::Menu, title, true, ImRect(), open);
      items(open);
      if (open) ImGui::EndMenu();
      const float right = std::max(ImGui::GetCursorScreenPos().x, left);
      if (ui::kit::AccessNode* node = ui::kit::access_node(id)) node->rect = ImRect(left, bar_top, right, bar_bottom);
    };
    // One item: drawn while its menu is open, listed either way; true when clicked or pressed.
    const auto item = [&](bool open, std::string_view title, std::string_view key_name, const char* shortcut,
                          bool enabled) {
      bool chosen = open && ImGui::MenuItem(std::string(title).c_str(), shortcut, false, enabled);
      const ImRect place = open ? ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) : ImRect();
      chosen |= ui::kit::menu_entry(ui::kit::id_with(bar, key_name), ui::kit::Role::MenuItem, title, enabled, place);
      return chosen;
    };
    menu("Tovrel", [&](bool open) {
      if (item(open, "Hide Tovrel", "Hide Tovrel", nullptr, true)) ctx.minimize();
      if (open) ImGui::Separator();
      if (item(open, "Quit Tovrel", "Quit Tovrel", "Ctrl+Q", true)) ctx.close();
    });
    for (Menu m : {Menu::File, Menu::Edit, Menu::Item, Menu::Folder}) {
      menu(native_menu::menu_title(m), [&](bool open) {
        bool first = true;
        for (const auto& entry : native_menu->items()) {
          if (native_menu::menu_of(entry.command) != m) continue;
          // The Edit menu separates the history commands from the clipboard ones.
          if (open && m == Menu::Edit && entry.command == Command::Cut && !first) ImGui::Separator();
          first = false;
          // Named for the reader's press by its command: a title such as Undo's changes.
          if (item(open, entry.title, native_menu::title(entry.command), shortcut_label(entry.command).c_str(),
                   entry.enabled)) {
            clicked.push_back(entry.command);
          }
        }
      });
    }
    ImGui::EndMainMenuBar();
  }
  for (Command c : clicked) native_menu->click(c, wake());

  native_menu->refresh(ui::native_menu_context(*this, focus));
}

}  // namespace tovrel::desktop
