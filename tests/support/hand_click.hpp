// Clicks in the headless window as a hand gives them: the pointer moves onto the widget, the
// button goes down, stays down for some frames and comes up. Test use only.
//
// Thread-safety: the test's thread, which plays the GUI thread.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::testing {

// A press at `at`, in window points; the frame that takes the release is left to the caller.
inline void hand_press(DesktopHarness& h, ImVec2 at) {
  h.events().push(desktop::ui::kit::InputEvent::pointer_move(at.x, at.y));
  h.ui_frame();
  h.events().push(desktop::ui::kit::InputEvent::pointer_button(0, true, at.x, at.y));
  h.ui_frames(6);
  h.events().push(desktop::ui::kit::InputEvent::pointer_button(0, false, at.x, at.y));
}

// A press in the middle of the widget labelled `label` (or "label, ..."), then a few frames;
// false, and a failure listing what was there, when the last frame drew no such widget.
inline bool hand_click(DesktopHarness& h, std::string_view label) {
  const desktop::ui::kit::AccessNode* node = nullptr;
  for (const auto& n : desktop::ui::kit::access_list()) {
    if (n.label == label || n.label.starts_with(std::string(label) + ", ")) {
      node = &n;
      break;
    }
  }
  if (!node) {
    std::string shown;
    for (const auto& n : desktop::ui::kit::access_list()) shown += " [" + n.label + "]";
    ADD_FAILURE() << "no widget " << label << " among" << shown;
    return false;
  }
  hand_press(h, node->rect.GetCenter());
  h.ui_frames(3);
  return true;
}

}  // namespace tovrel::testing
