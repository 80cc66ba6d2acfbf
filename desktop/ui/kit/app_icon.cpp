#include "desktop/ui/kit/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace tovrel::desktop::ui::kit {
namespace {

// The drawing in a unit square (0..1, y down): a rounded tile in the accent blue with a
// white key across it. Each shape is a signed distance (negative inside), so edges are
// smooth at every size.
float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
  const float qx = std::abs(x - cx) - hw + r;
  const float qy = std::abs(y - cy) - hh + r;
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float circle(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }

float key(float x, float y) {
  // The bow: a ring; the shaft and two teeth: boxes, all joined.
  const float ring = std::max(circle(x, y, 0.36f, 0.5f, 0.17f), -circle(x, y, 0.36f, 0.5f, 0.075f));
  const float shaft = rounded_box(x, y, 0.6f, 0.5f, 0.17f, 0.045f, 0.02f);
  const float tooth1 = rounded_box(x, y, 0.69f, 0.585f, 0.03f, 0.06f, 0.015f);
  const float tooth2 = rounded_box(x, y, 0.755f, 0.575f, 0.025f, 0.05f, 0.015f);
  return std::min({ring, shaft, tooth1, tooth2});
}

float coverage(float distance, float pixel) { return std::clamp(0.5f - distance / pixel, 0.0f, 1.0f); }

}  // namespace

std::vector<std::uint8_t> paint_app_icon(int size) {
  size = std::clamp(size, 1, 1024);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  const float pixel = 1.0f / static_cast<float>(size);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      const float x = (static_cast<float>(px) + 0.5f) * pixel;
      const float y = (static_cast<float>(py) + 0.5f) * pixel;
      const float tile = coverage(rounded_box(x, y, 0.5f, 0.5f, 0.46f, 0.46f, 0.2f), pixel);
      const float white = coverage(key(x, y), pixel) * tile;
      // The accent blue, a little lighter at the top.
      const float shade = 1.0f - 0.18f * y;
      const float r = (0.0f * shade) * (1 - white) + white;
      const float g = (0.478f * shade) * (1 - white) + white;
      const float b = (1.0f * shade) * (1 - white) + white;
      std::uint8_t* p = &out[(static_cast<std::size_t>(py) * static_cast<std::size_t>(size) + static_cast<std::size_t>(px)) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r * 255.0f));
      p[1] = static_cast<std::uint8_t>(std::lround(g * 255.0f));
      p[2] = static_cast<std::uint8_t>(std::lround(b * 255.0f));
      p[3] = static_cast<std::uint8_t>(std::lround(tile * 255.0f));
    }
  }
  return out;
}

}  // namespace tovrel::desktop::ui::kit
