#include "desktop/ui/kit/qr.hpp"

#include <imgui.h>
#include <openssl/crypto.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>

namespace tovrel::desktop::ui::kit {

QrModules::~QrModules() {
  if (!cells.empty()) OPENSSL_cleanse(cells.data(), cells.size());
}

QrModules encode_qr(std::string_view text) {
  QrModules out;
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) return out;
  const auto n = static_cast<std::uint32_t>(code->width);
  const std::size_t count = std::size_t(n) * n;
  out.n = n;
  out.cells.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.cells[i] = code->data[i] & 1;
  OPENSSL_cleanse(code->data, count);
  QRcode_free(code);
  return out;
}

std::pair<float, float> qr_geometry(std::uint32_t n, float size) {
  const float m = std::max(std::floor(size / static_cast<float>(n + 8)), 1.0f);
  return {m, m * static_cast<float>(n + 8)};
}

Response draw_qr(const QrModules& q, std::string_view label, float size) {
  const auto [m, side] = qr_geometry(q.n, size);
  const Response r = allocate(ImVec2(side, side), Sense::Hover);
  AccessNode& node = describe(r, Role::Label, label);
  node.description = "image";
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
