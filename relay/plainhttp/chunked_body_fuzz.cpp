// libFuzzer flags: -max_len=10000
// Decodes a chunked body in pieces whose size the first byte chooses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay/plainhttp/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::vector<std::uint8_t> wire(data + 1, data + size);
  auto total = wire.size();
  tovrel_relay::plainhttp::ChunkedReader reader(
      std::make_unique<tovrel_relay::plainhttp::MemoryReader>(std::move(wire)));
  std::vector<std::uint8_t> buffer(piece);
  std::size_t decoded = 0;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    decoded += *n;
    // A body never decodes to more than its coding holds.
    if (decoded > total) __builtin_trap();
  }
  return 0;
}
