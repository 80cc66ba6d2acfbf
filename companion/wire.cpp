#include "companion/wire.hpp"

#include <algorithm>

namespace tovrel::companion::wire {

bool valid_device_id(std::string_view text) {
  return text.size() == kDeviceIdLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tovrel::companion::wire
