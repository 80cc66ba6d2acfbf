// Clicks in the headless window as a hand gives them (DesktopHarness::click), found by the
// start of their label. Test use only.
//
// Thread-safety: the test's thread, which plays the GUI thread.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/ui/kit/toolkit.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::testing {

// DesktopHarness::click on the widget labelled `label` (or "label, ..."), then a frame more;
// false, and a failure listing what was there, when the last frame drew no such widget
// or drew it outside the window.
inline bool hand_click(DesktopHarness& h, std::string_view label) {
  std::string found(label);
  for (const auto& n : desktop::ui::kit::access_list()) {
    if (n.label == label || n.label.starts_with(std::string(label) + ", ")) {
      found = n.label;
      break;
    }
  }
  if (h.click(found)) {
    h.ui_frame();
    return true;
  }
  std::string shown;
  for (const auto& n : desktop::ui::kit::access_list()) shown += " [" + n.label + "]";
  ADD_FAILURE() << "no widget " << label << " inside the window among" << shown;
  return false;
}

}  // namespace tovrel::testing
