/*
 * Keeps its state in the kit's per-id memory, so a flag or a one-shot mark outlives the frame that
 * set it. The two scroll routines act on the window that is current, so they are called before the
 * scroll area ends. The drag strip hands the actual move or zoom to the window commands.
 */
#include "desktop/ui/kit/keyboard.hpp"

#include <cmath>

namespace tovrel::desktop::ui::kit {
namespace {
WidgetId keyboard_mode_id() { return id_of("tovrel-keyboard-mode"); }
}  // namespace

bool keyboard_mode() { return memory_get<bool>(keyboard_mode_id()).value_or(false); }
void set_keyboard_mode(bool on) { memory_set(keyboard_mode_id(), on); }

// The mark is kept per window and set only after a scroll, so a focused widget in another window
// or layer does not use it up, and the owner can scroll away while the focus stays.
void follow_focus() {
  const WidgetId f = focused();
  if (f == 0) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const WidgetId memo = id_with(w->ID, "tovrel-follow-focus");
  if (memory_get<WidgetId>(memo) == f) return;
  const auto r = last_response(f);
  if (!r || r->window != w->ID || r->layer != current_layer()) return;
  ImRect grown = r->rect;
  grown.Expand(16);
  ImGui::ScrollToRectEx(w, grown, ImGuiScrollFlags_KeepVisibleEdgeX | ImGuiScrollFlags_KeepVisibleEdgeY);
  memory_set(memo, f);
}

void keyboard_scroll() {
  if (text_field_focused() || any_popup_open() || !layer_interactive(current_layer())) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // A page is nine tenths of the visible height: 500 points move by 450 and keep 50 in view.
  const float page = 0.9f * w->InnerClipRect.GetHeight();
  if (key_pressed(Key::PageDown, no_mods)) ImGui::SetScrollY(w, w->Scroll.y + page);
  else if (key_pressed(Key::PageUp, no_mods)) ImGui::SetScrollY(w, w->Scroll.y - page);
  else if (key_pressed(Key::Home, no_mods)) ImGui::SetScrollY(w, 0);
  else if (key_pressed(Key::End, no_mods)) ImGui::SetScrollY(w, w->ScrollMax.y);
}

void claim_start_focus(bool& flag, const Response& response) {
  // In a frame where the pointer goes down or up the flag stays set, so the claim waits for a
  // later frame.
  if (!flag || pointer_pressed() || pointer_released()) return;
  flag = false;
  request_focus(response.id);
}

bool shortcut(Mods mods, Key key) { return consume_key(key, mods); }

void window_drag_region(const ImRect& rect) {
  const WidgetId id = id_of("tovrel-window-drag", static_cast<std::uint64_t>(static_cast<std::int64_t>(std::lround(rect.Min.x))));
  const Response r = interact(rect, id, Sense::Drag);
  const WindowCommands& wc = window_commands();
  if (r.hovered && ImGui::IsMouseDoubleClicked(0)) {
    if (wc.set_maximized) wc.set_maximized(!(wc.maximized && wc.maximized()));
    return;
  }
  // The window shell moves the window from here on: ask once per drag.
  const WidgetId started = id_with(id, "drag-started");
  const bool active = ImGui::GetActiveID() == id;
  if (!active) {
    memory_remove(started);
    return;
  }
  // The mark counts by its presence; losing the active id removes it, which arms the next drag.
  if (ImGui::IsMouseDragging(0) && !memory_get<bool>(started)) {
    memory_set(started, true);
    if (wc.start_drag) wc.start_drag();
  }
}

}  // namespace tovrel::desktop::ui::kit
