/*
 * Text is encoded by libqrencode and its symbol reduced to plain 0 or 1 cells, after which the
 * library's buffer is wiped before it is freed.
 */
#include "common/qr_code.hpp"

#include <qrencode.h>

#include <memory>

#include "common/secret.hpp"

namespace tovrel {

void QrModules::wipe() {
  // Must come before clear(), which sets the size to zero and would leave nothing to wipe.
  if (!cells.empty()) ::tovrel::wipe(cells.data(), cells.size());
  cells.clear();
  n = 0;
}

std::optional<QrModules> encode_qr(std::string_view text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrModules out;
  out.n = static_cast<std::uint32_t>(code->width);
  const std::size_t count = std::size_t(out.n) * out.n;
  out.cells.resize(count);
  // Only the lowest bit says dark; libqrencode keeps other information about the module in the
  // higher ones.
  for (std::size_t i = 0; i < count; ++i) out.cells[i] = code->data[i] & 1;
  ::tovrel::wipe(code->data, count);  // libqrencode's copy spells the secret too
  return out;
}

}  // namespace tovrel
