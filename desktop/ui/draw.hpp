// The window's per-frame entry: the polls the frame needs, the window-wide shortcuts, the
// choice between the start screen and the unlocked layout, and what lies above the screens
// (the sheet, the status toast). Also the notification bookkeeping the app calls outside a
// frame, and the native menu's side in the window.
//
// Thread-safety: GUI thread only.
#pragma once

#include "desktop/ui/native_menu.hpp"

namespace tovrel::desktop::ui {

class AppHost;

// One frame, between ImGui::NewFrame and ImGui::Render.
void draw(AppHost& app);
void poll_notifications(AppHost& app);
// Forgets everything a notification could point at.
void invalidate_notifications(AppHost& app);

// The state of the window as the native menu compares it.
struct MenuFocus {
  std::optional<std::uint64_t> focused;
  bool text_editing = false;
  bool list_focused = false;
  bool popup_open = false;
  bool secret_field_focused = false;
};
MenuFocus menu_focus();
native_menu::Context native_menu_context(AppHost& app, const MenuFocus& focus);
// Carries out one menu command inside the frame.
void native_menu_command(AppHost& app, native_menu::Command command, bool text_editing);
// This frame's input already holds a pointer press, an Escape or Tab press, or a lost focus.
bool fresh_user_input();

}  // namespace tovrel::desktop::ui
