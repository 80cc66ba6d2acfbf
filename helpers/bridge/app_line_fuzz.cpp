// Feeds arbitrary lines of the app to the bridge's line reader: an accepted response's
// result always fits a result frame of the answer limit or is refused by it, never more.
// libFuzzer flags: -max_len=1100000
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "helpers/bridge/lines.hpp"

using namespace tovrel::helpers::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = parse_app_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  if (auto* response = std::get_if<AppResponse>(&*message)) {
    if (!check_result(response->result)) __builtin_trap();
    if (auto frame = result_frame(response->result); frame && frame->size() > kMaxResponseBytes + 4) __builtin_trap();
  }
  return 0;
}
