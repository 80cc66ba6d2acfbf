// QR codes in the window: a text encoded as modules (error correction M), and the modules
// painted with their quiet zone. The modules of a pairing link carry its secret, so they
// are wiped when freed. GUI thread only for the painting.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// A QR code: `n` modules per side, n·n cells from the top row, 1 for dark.
struct QrModules {
  std::uint32_t n = 0;
  std::vector<std::uint8_t> cells;

  QrModules() = default;
  QrModules(const QrModules&) = default;
  QrModules(QrModules&&) = default;
  QrModules& operator=(const QrModules&) = default;
  QrModules& operator=(QrModules&&) = default;
  ~QrModules();
};

// The modules of `text`; none (n = 0) when the text does not fit a QR code.
QrModules encode_qr(std::string_view text);
// Paints the code with a quiet zone of four modules in a square of at most `size` points.
Response draw_qr(const QrModules& modules, std::string_view label, float size);
// The module width and the square's side for `n` modules in `size` points.
std::pair<float, float> qr_geometry(std::uint32_t n, float size);

}  // namespace tovrel::desktop::ui::kit
