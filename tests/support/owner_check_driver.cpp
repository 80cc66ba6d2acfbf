/*
 * Plays the owner by typing and pressing buttons between harness frames, and takes a null
 * owner_dialog() as the sign that the check is over. Without an open dialog both functions return
 * false at once.
 */
#include "tests/support/owner_check_driver.hpp"

#include <chrono>
#include <thread>

namespace tovrel::testing {

bool confirm_owner_check(DesktopHarness& h, std::string_view passphrase) {
  if (!h.app().owner_dialog()) return false;
  h.ui_frames(2);  // the overlay opens and its passphrase field takes the focus
  h.events().type(passphrase);
  h.ui_frame();
  if (!h.press("Confirm")) return false;
  // Up to 600 frames with 5 ms pauses, so at least three seconds before giving up.
  for (int i = 0; i < 600; ++i) {
    h.ui_frame();
    const auto* dialog = h.app().owner_dialog();
    if (!dialog) return true;
    // An error counts only while no step is set.
    if (dialog->step == desktop::owner_check::CheckStep::None && dialog->error) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool cancel_owner_check(DesktopHarness& h) {
  if (!h.app().owner_dialog()) return false;
  h.ui_frames(2);
  if (!h.press("Cancel")) return false;
  h.ui_frame();
  return h.app().owner_dialog() == nullptr;
}

}  // namespace tovrel::testing
