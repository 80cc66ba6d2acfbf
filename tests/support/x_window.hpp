// Talks to a window on an X display as a window manager would, for end-to-end tests of
// the desktop window. Thread-safe: each call opens its own display connection.
#pragma once

#include <string>

namespace tovrel::testing {

// Sends WM_DELETE_WINDOW to the top-level window called `name`; false when none was found.
bool ask_window_to_close(const std::string& display, const std::string& name);

}  // namespace tovrel::testing
