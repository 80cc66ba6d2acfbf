/*
 * Sizes a QR code to whole points per module, then paints the dark modules as horizontal runs on a
 * white square.
 */
#include "desktop/ui/kit/qr.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace tovrel::desktop::ui::kit {

std::pair<float, float> qr_geometry(std::uint32_t n, float size) {
  // Rounding down keeps modules equally wide: 21 modules in 200 points give 6 each and a side of
  // 174. The minimum of 1 wins over `size`, so 21 modules in 20 points still take 29.
  const float m = std::max(std::floor(size / static_cast<float>(n + 8)), 1.0f);
  return {m, m * static_cast<float>(n + 8)};
}

Response draw_qr(const QrModules& q, std::string_view label, float size) {
  const auto [m, side] = qr_geometry(q.n, size);
  const Response r = allocate(ImVec2(side, side), Sense::Hover);
  AccessNode& node = describe(r, Role::Label, label);
  node.description = "image";
  // Too few cells for n by n would be read past their end, so the space and label remain but
  // nothing is painted.
  if (!r.visible || q.cells.size() < static_cast<std::size_t>(q.n) * q.n) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 o = r.rect.Min;
  dl->AddRectFilled(o, ImVec2(o.x + side, o.y + side), IM_COL32(255, 255, 255, 255));
  for (std::uint32_t row = 0; row < q.n; ++row) {
    std::uint32_t c = 0;
    while (c < q.n) {
      if (!q.cells[row * q.n + c]) {
        ++c;
        continue;
      }
      // `c` ends one past the run, so it serves as the right edge; the 4 skips the quiet zone.
      const std::uint32_t c0 = c;
      while (c < q.n && q.cells[row * q.n + c]) ++c;
      // One rectangle per run of dark modules.
      dl->AddRectFilled(ImVec2(o.x + m * (c0 + 4), o.y + m * (row + 4)), ImVec2(o.x + m * (c + 4), o.y + m * (row + 5)),
                        IM_COL32(0, 0, 0, 255));
    }
  }
  return r;
}

}  // namespace tovrel::desktop::ui::kit
