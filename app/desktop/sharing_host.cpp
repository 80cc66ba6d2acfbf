// The app's side of the sharing screen: made with the account screen, reset with it when the
// vault locks or the app stops (a task still running keeps its old slots until it ends).
#include "app/desktop/app.hpp"

namespace tovrel::desktop {

void DesktopApp::start_sharing_screen() { sharing = std::make_unique<ui::connect::share::ShareUi>(); }

void DesktopApp::reset_sharing_screen() {
  if (sharing) sharing->reset();
}

}  // namespace tovrel::desktop
