// The phone companion's "Wi-Fi Pairing" group of the Devices section: the listener switch,
// the paired iPhones, a failed start with its retry, and the reset of pairing with its
// confirmation sheet. Every change goes through the app's companion controller.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::companion {

using kit::QrModules;

void draw(AppHost& app);
// The "Reset Pairing?" sheet; true when it was dismissed with Escape.
bool reset_sheet(AppHost& app);
using kit::draw_qr;
using kit::qr_geometry;

}  // namespace tovrel::desktop::ui::companion
