// Field checks of the companion wire that more than the request handler relies on.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::companion::wire {

inline constexpr std::size_t kDeviceIdLength = 32;

// Exactly 32 characters, each 0-9 or a-f (lower case only).
bool valid_device_id(std::string_view text);

}  // namespace tovrel::companion::wire
