// Feeds arbitrary bytes to the wire readers. Whatever reads must write back to a text that
// reads again and writes to the same bytes: the writer's text is what idempotency rests on.
// The fuzz step tries inputs up to one wire line (65,536 bytes).
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/wire.hpp"

namespace wire = tovrel::agent::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = wire::read_request(text)) {
    const tovrel::SecretText once = wire::write_request(*request);
    auto again = wire::read_request(once.view());
    if (!again) __builtin_trap();
    if (wire::write_request(*again).view() != once.view()) __builtin_trap();
    (void)wire::required_version(request->action);
  }

  if (auto response = wire::read_response(text)) {
    const std::string once = wire::write_response(*response);
    auto again = wire::read_response(once);
    if (!again) __builtin_trap();
    if (wire::write_response(*again) != once) __builtin_trap();
  }
  return 0;
}
