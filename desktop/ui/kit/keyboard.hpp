// Keyboard mode, scroll areas that follow the focus and the page keys, the one-shot start
// focus claim, consumed shortcuts and the toolbar strips that drag the window.
// GUI thread only, inside a frame.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

bool keyboard_mode();
void set_keyboard_mode(bool on);
// At the end of a scroll area's content: brings a newly focused widget into view once.
void follow_focus();
// At the end of a scroll area's content: Page Up, Page Down, Home and End.
void keyboard_scroll();
// Gives `response`'s widget the focus once, in a frame without pointer presses.
void claim_start_focus(bool& flag, const Response& response);
// True when this shortcut was pressed in this frame; the key press is consumed.
bool shortcut(Mods mods, Key key);
// An empty toolbar rectangle that drags the window and zooms it on a double-click.
void window_drag_region(const ImRect& rect);

}  // namespace tovrel::desktop::ui::kit
