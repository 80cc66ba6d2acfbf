// The last frame's accessibility list in the form the platform's accessibility bridge
// publishes: the widgets and, while kept, the plain texts that the frame drew. A secret
// field carries no value, whatever its node says.
// GUI thread only.
#pragma once

#include <string_view>

#include "platform/accessibility_bridge.hpp"

namespace tovrel::desktop::ui::kit {

struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool active = false;
};

// Whether the next frames keep their plain texts for `accessible_window`; on while the
// bridge has readers, off by default.
void keep_texts(bool on);

platform::AccessibleWindow accessible_window(std::string_view title, const WindowPlace& place);

}  // namespace tovrel::desktop::ui::kit
