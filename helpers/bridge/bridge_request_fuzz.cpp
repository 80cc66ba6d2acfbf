// Feeds arbitrary request bodies to the bridge's request check, as an AutoFill peer could:
// a passing body gives a payload that passes the check again unchanged.
// libFuzzer flags: -max_len=140000
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/bridge/request_check.hpp"

using namespace tovrel::helpers::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = check_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!checked) return 0;
  auto again = check_request(checked->payload.dump());
  if (!again || again->payload != checked->payload) __builtin_trap();
  return 0;
}
