// The drawing slot of the desktop app, over Dear ImGui. The screens of the window draw
// through `draw_window`; until they are built it shows the app's state and status line.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/desktop/app.hpp"

namespace tovrel::desktop {
namespace {

using native_menu::Command;
using native_menu::Menu;

// With shift set the text begins "Shift+Ctrl+", otherwise "Ctrl+". A command without a key gives
// an empty string, so its menu entry shows no shortcut.
std::string shortcut_label(Command c) {
  const auto s = native_menu::shortcut(c);
  if (!s.key) return {};
  return fmt::format("{}Ctrl+{}", s.shift ? "Shift+" : "", s.key);
}

// Fills the viewport's work area, which leaves out the main menu bar. Position and size are set
// again in each frame, before Begin, so the window follows a resize.
void draw_window(DesktopApp& app) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->WorkPos);
  ImGui::SetNextWindowSize(view->WorkSize);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("Tovrel", nullptr, flags);
  ImGui::TextUnformatted("Tovrel");
  ImGui::Separator();
  std::string vault_line;
  // An open vault is tested for first: the lock state alone would not tell a locked vault from
  // none at all.
  if (!app.vault_open()) vault_line = "No vault is open.";
  else if (app.owner.session.is_locked()) vault_line = "The vault is locked.";
  else vault_line = "The vault is unlocked.";
  ImGui::TextUnformatted(vault_line.c_str());
  // Messages go through "%s", so a percent sign in one is shown and not read as a format.
  if (const auto* failed = std::get_if<BrokerFailed>(&app.broker)) ImGui::TextWrapped("%s", failed->message.c_str());
  if (!app.cli.start_error.empty()) ImGui::TextWrapped("%s", app.cli.start_error.c_str());
  ImGui::Spacing();
  ImGui::TextUnformatted("Vault locking");
  // The std::string copy gives "%s" a terminated text and lives until the call returns.
  ImGui::Text("Auto-lock: %s", std::string(auto_lock::label(app.auto_lock.policy)).c_str());
  if (app.auto_lock.note) ImGui::TextWrapped("%s", app.auto_lock.note->c_str());
  ImGui::Separator();
  if (!app.status_text.empty()) ImGui::TextWrapped("%s", app.status_text.c_str());
  ImGui::End();
}

}  // namespace

// Draws one frame. Commands clicked earlier run before anything is drawn, so the menu bar and
// window show their effect; clicks made in this frame are handed over after the menu bar.
void DesktopApp::ui(WindowContext& ctx) {
  if (!native_menu) native_menu = native_menu::NativeMenu::install();
  if (!theme_applied) {
    ImGui::StyleColorsLight();
    theme_applied = true;
  }

  // The menu's waiting clicks run first in the frame's drawing.
  const FrameInput input = ctx.input();
  const ImGuiIO& io = ImGui::GetIO();
  // The active ImGui id stands for the text field only while ImGui wants text input. This focus is
  // taken once and used again by the refresh at the end.
  const MenuFocus focus{io.WantTextInput ? std::optional<std::uint64_t>(ImGui::GetActiveID()) : std::nullopt,
                        io.WantTextInput, false, ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId), false};
  native_menu->process({input.focus_lost, input.pointer_pressed, input.escape_or_tab},
                       [&] { return menu_context(focus); },
                       [&](Command c, bool editing) { menu_command(c, editing, ctx); });

  // Clicks are gathered here and passed on after the loops, so the item list is not being walked
  // when click() runs.
  std::vector<std::pair<Command, bool>> clicked;
  if (ImGui::BeginMainMenuBar()) {
    if (ImGui::BeginMenu("Tovrel")) {
      ImGui::MenuItem("About Tovrel", nullptr, false, false);
      ImGui::Separator();
      if (ImGui::MenuItem("Hide Tovrel")) ctx.minimize();
      ImGui::Separator();
      if (ImGui::MenuItem("Quit Tovrel", "Ctrl+Q")) ctx.close();
      ImGui::EndMenu();
    }
    // EndMenu may be called only after a BeginMenu that returned true, so a closed menu is skipped
    // whole.
    for (Menu m : {Menu::File, Menu::Edit, Menu::Item, Menu::Folder}) {
      if (!ImGui::BeginMenu(std::string(native_menu::menu_title(m)).c_str())) continue;
      Menu previous = m;
      // Keeps a separator from being drawn above Cut when it is the first entry.
      bool first = true;
      for (const auto& item : native_menu->items()) {
        if (native_menu::menu_of(item.command) != m) continue;
        // The Edit menu separates the history commands from the clipboard ones.
        if (m == Menu::Edit && item.command == Command::Cut && !first) ImGui::Separator();
        first = false;
        (void)previous;
        // ImGui only draws the shortcut text; it does not act on the key.
        if (ImGui::MenuItem(item.title.c_str(), shortcut_label(item.command).c_str(), false, item.enabled)) {
          clicked.emplace_back(item.command, true);
        }
      }
      if (m == Menu::File) {
        ImGui::Separator();
        if (ImGui::MenuItem("Close Window", "Ctrl+W")) ctx.close();
      }
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Window")) {
      if (ImGui::MenuItem("Minimize", "Ctrl+M")) ctx.minimize();
      ImGui::EndMenu();
    }
    ImGui::EndMainMenuBar();
  }
  // Shortcuts of commands that no text field handles itself act as clicks (Ctrl for Command).
  if (io.KeyCtrl && !io.WantTextInput) {
    for (Command c : {Command::NewCredential, Command::MoveToFolder, Command::Undo}) {
      const auto s = native_menu::shortcut(c);
      // Shift must match exactly, so Ctrl+Shift with a key does not set off a command whose
      // shortcut has no shift. Without repeat, a held key gives one click.
      if (s.shift == io.KeyShift && ImGui::IsKeyPressed(static_cast<int>(s.key), false)) {
        clicked.emplace_back(c, true);
      }
    }
  }
  // The command itself runs from process(), which alone is given menu_command, in a later frame.
  for (const auto& [c, _] : clicked) native_menu->click(c, wake());

  draw_window(*this);

  // The context is built anew here, after this frame's commands and drawing.
  native_menu->refresh(menu_context(focus));
}

}  // namespace tovrel::desktop
