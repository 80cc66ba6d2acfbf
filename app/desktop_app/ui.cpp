// The drawing slot of the desktop app: the menu bar over Dear ImGui, then the window's
// screens through `ui::draw`.
#include <imgui.h>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/theme.hpp"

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

  // The menu bar lies over the window's top edge, as the system's bar would.
  std::vector<Command> clicked;
  if (ImGui::BeginMainMenuBar()) {
    if (ImGui::BeginMenu("Tovrel")) {
      if (ImGui::MenuItem("Hide Tovrel")) ctx.minimize();
      ImGui::Separator();
      if (ImGui::MenuItem("Quit Tovrel", "Ctrl+Q")) ctx.close();
      ImGui::EndMenu();
    }
    for (Menu m : {Menu::File, Menu::Edit, Menu::Item, Menu::Folder}) {
      if (!ImGui::BeginMenu(std::string(native_menu::menu_title(m)).c_str())) continue;
      bool first = true;
      for (const auto& item : native_menu->items()) {
        if (native_menu::menu_of(item.command) != m) continue;
        // The Edit menu separates the history commands from the clipboard ones.
        if (m == Menu::Edit && item.command == Command::Cut && !first) ImGui::Separator();
        first = false;
        if (ImGui::MenuItem(item.title.c_str(), shortcut_label(item.command).c_str(), false, item.enabled)) {
          clicked.push_back(item.command);
        }
      }
      ImGui::EndMenu();
    }
    ImGui::EndMainMenuBar();
  }
  for (Command c : clicked) native_menu->click(c, wake());

  native_menu->refresh(ui::native_menu_context(*this, focus));
}

}  // namespace tovrel::desktop
