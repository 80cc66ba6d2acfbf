// Answers the window's open owner check as the owner would in its overlay: types the
// passphrase into the dialog's field and presses Confirm, or presses Cancel. For the tests
// of screens that hand a request to the owner check.
//
// Thread-safety: the test's thread, which plays the GUI thread.
#pragma once

#include <string_view>

#include "tests/support/desktop_harness.hpp"

namespace tovrel::testing {

// Confirms the open check with `passphrase` and runs frames until the dialog went away
// (the request carried out, its outcome on the status line) or showed an error. True when
// the dialog went away.
bool confirm_owner_check(DesktopHarness& h, std::string_view passphrase);
// Presses Cancel in the open dialog; true when it went away.
bool cancel_owner_check(DesktopHarness& h);

}  // namespace tovrel::testing
