// Feeds arbitrary socket bytes to the frame reader in two pieces, as a peer could split
// them: the body it gives is never larger than the limit, and splitting never changes it.
// libFuzzer flags: -max_len=140000
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/bridge_shared/bridge.hpp"

using namespace tovrel::helpers::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FrameReader whole(kMaxRequestBytes);
  auto at_once = whole.append(bytes);
  FrameReader split(kMaxRequestBytes);
  const std::size_t cut = size / 2;
  auto first = split.append(bytes.substr(0, cut));
  auto second = first && !*first ? split.append(bytes.substr(cut)) : first;
  if (at_once && *at_once) {
    if ((*at_once)->size() > kMaxRequestBytes || (*at_once)->empty()) __builtin_trap();
    if (!second || !*second || **second != **at_once) __builtin_trap();
  }
  return 0;
}
