// The phone companion's "Wi-Fi Pairing" group of the Devices section: the listener switch,
// the paired iPhones, a failed start with its retry, and the reset of pairing with its
// confirmation sheet; and the painting of a QR code for the pairing sheets. Every change
// goes through the app's companion controller.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::companion {

// A QR code: `n` modules per side, n·n cells from the top row, 1 for dark.
struct QrModules {
  std::uint32_t n = 0;
  std::vector<std::uint8_t> cells;
};

void draw(AppHost& app);
// The "Reset Pairing?" sheet; true when it was dismissed with Escape.
bool reset_sheet(AppHost& app);
// Paints the code with a quiet zone of four modules in a square of at most `size` points.
kit::Response draw_qr(const QrModules& modules, std::string_view label, float size);
// The module width and the square's side for `n` modules in `size` points.
std::pair<float, float> qr_geometry(std::uint32_t n, float size);

}  // namespace tovrel::desktop::ui::companion
