// Draws the Devices page from its model: the "This computer" group with the tailnet route, the
// paired devices, "Add an iPhone or a Computer…" and the Relay group. Pure drawing: each control
// reports what the owner asked for as the frame's one action, which the section carries
// out afterwards.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <functional>
#include <optional>

#include "desktop/ui/devices_page/model.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::devices {

// `more_this_mac` adds rows at the end of the "This computer" group (the notification rows).
std::optional<Action> draw(const DevicesView& view, bool can_add,
                           const std::function<void(settings::rows::Group&)>& more_this_mac);

// The route badge of a device row and of the pairing sheet.
void route_line(Via via);
// The 28-point tile with the outline of the kind.
void device_glyph(Kind kind);

}  // namespace tovrel::desktop::ui::devices
