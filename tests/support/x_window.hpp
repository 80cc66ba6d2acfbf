// Talks to a window on an X display as a window manager and a hand would, for end-to-end
// tests of the desktop window: closing it, and pointer clicks and drags through xdotool on
// the display of DISPLAY and XAUTHORITY. Thread-safe: each call opens its own display
// connection or xdotool process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tovrel::testing {

// Sends WM_DELETE_WINDOW to the top-level window called `name`; false when none was found.
bool ask_window_to_close(const std::string& display, const std::string& name);
// Where the top-level window called `name` lies on its screen (without a window manager,
// its own position); none when there is no such window.
std::optional<std::pair<int, int>> window_position(const std::string& display, const std::string& name);

// How long a hand holds the button down in a click: long enough for the window to draw
// several frames between the press and the release.
inline constexpr std::chrono::milliseconds kHandHold{110};
// The pause between the two clicks of a double click, well inside the system's limit.
inline constexpr std::chrono::milliseconds kDoubleClickGap{90};

// Where a pointer action happens: (x, y) of the X window `window` (an id as xdotool prints
// it), or of the screen when there is none.
struct PointerAt {
  int x = 0, y = 0;
  std::optional<std::string> window;
};

// A primary click as a hand gives it: the pointer moves there, the button goes down, stays
// down for kHandHold, and comes up. True when xdotool did it.
bool hand_click(const PointerAt& at);
// The same click while the key `held` (an xdotool key name such as "shift" or "ctrl") is
// held down from before the pointer moves until after the button comes up.
bool hand_click_holding(const PointerAt& at, const std::string& held);
// Two such clicks kDoubleClickGap apart.
bool hand_double_click(const PointerAt& at);
// The button goes down at `from`, the pointer moves to `to` in a few steps while it is held,
// and the button comes up there.
bool hand_drag(const PointerAt& from, const PointerAt& to);

}  // namespace tovrel::testing
