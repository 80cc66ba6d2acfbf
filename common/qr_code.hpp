// QR codes as modules: the window paints them, the node's terminal draws them with block
// characters. The texts encoded are pairing and device links, whose modules spell a secret:
// they are wiped when freed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovrel {

// `n` modules per side, n·n cells from the top row, 1 for dark.
struct QrModules {
  std::uint32_t n = 0;
  std::vector<std::uint8_t> cells;

  QrModules() = default;
  QrModules(const QrModules&) = default;
  QrModules(QrModules&&) = default;
  QrModules& operator=(const QrModules&) = default;
  QrModules& operator=(QrModules&&) = default;
  ~QrModules() { wipe(); }
  void wipe();
  bool dark(std::uint32_t row, std::uint32_t column) const { return cells[std::size_t(row) * n + column] != 0; }
};

// The modules of `text` at error correction level M, or none when no version holds it.
std::optional<QrModules> encode_qr(std::string_view text);

}  // namespace tovrel
