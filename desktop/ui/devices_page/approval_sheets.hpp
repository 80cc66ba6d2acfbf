// The Devices page's sheets for approvals through a relay: the team sheet (a new team through
// Connect) and the add-an-approval-device sheet over the questions team (the link with
// its QR code and countdown, the device that wants to join with the six words both screens
// show, and the sentence that ends the pairing).
//
// Thread-safety: GUI thread only, inside a frame. The vault slot is only tried, never waited for.
#pragma once

#include <vector>

#include "desktop/ui/devices_page/model.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::devices::approvals {

inline constexpr float kTeamSheetWidth = 520, kAddSheetWidth = 440;

// "Add an iPhone or a Computer…": over the questions team when the vault has one; false when
// the page should pair over Wi-Fi instead.
bool add_device(AppHost& app);
// Draws the open sheet when it is one of these; false otherwise.
bool overlay(AppHost& app);

}  // namespace tovrel::desktop::ui::devices::approvals
