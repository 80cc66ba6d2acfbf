// The window mode: opens the desktop window, builds the app in it and runs frames until
// the window closes, then shuts the app down. Runs on the calling (GUI) thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/desktop_app/app.hpp"

namespace tovrel::desktop {

struct WindowOptions {
  std::string_view title = "Tovrel";
  int width = 1180, height = 800;
  int min_width = 900, min_height = 600;
};

WindowOptions native_options();

// The app's own parts in their slots: the vault list from "vaults.json" and the self-updater.
DesktopDeps app_deps();

// Success when the window closed (or a stop signal ended it), else the window shell's error.
std::expected<void, std::string> run_with(DesktopDeps deps);

}  // namespace tovrel::desktop

namespace tovrel_app {

// The window mode's entry, with the app's own defaults: 0 when the window closed, else 1
// after "tovrel: the window stopped: {}" on standard error.
int run_desktop();

}  // namespace tovrel_app
