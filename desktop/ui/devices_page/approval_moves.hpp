// The steps of the approval-device sheet while the vault's approvals move onto this computer's
// node: the move step (the phone scans the new team's link; then the move runs) and the
// moved step that ends it. Each reports the pressed button, or none; the caller acts on it.
//
// Thread-safety: GUI thread only, inside a frame (inside `kit::sheet`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/devices_page/sheets.hpp"

namespace tovrel::desktop::ui::devices::approvals {

// "Move Approvals to This Computer": the scan form returns 1 "New Link" or 2 "Cancel"; the
// moving form (the phone has paired, the move runs) has no buttons.
std::optional<StepAction> move_step(std::string_view device_name, bool moving, const LinkStep& link);
// "Approvals Moved": the moved devices, whether the old entry left the relay and the watches
// that must pair again; 5 "Done".
std::optional<StepAction> moved_step(const std::vector<std::string>& names, bool emptied,
                                     const std::vector<std::string>& watches);
// "Old Entry Still on Relay": 6 "Later", and with `try_again` also 7 "Try Again".
std::optional<StepAction> old_entry_step(bool try_again);

}  // namespace tovrel::desktop::ui::devices::approvals
