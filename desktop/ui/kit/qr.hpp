// QR codes painted in the window with their quiet zone (common/qr_code.hpp encodes them).
// GUI thread only.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/qr_code.hpp"

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

using QrModules = ::tovrel::QrModules;

// Paints the code with a quiet zone of four modules in a square of at most `size` points.
Response draw_qr(const QrModules& modules, std::string_view label, float size);
// The module width and the square's side for `n` modules in `size` points.
std::pair<float, float> qr_geometry(std::uint32_t n, float size);

}  // namespace tovrel::desktop::ui::kit
