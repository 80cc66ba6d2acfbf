// The one rule for a name this computer sends to a relay: a team, a vault store or a device. A
// relay refuses a name over 64 bytes or with a control character, so a name the owner typed
// or the system gave is cleaned before it is sent rather than refused there.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::sync::relay {

// The longest name a relay takes, in bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 64;

// `name` trimmed, without control characters (below U+0020 and U+007F to U+009F), cut
// before the first character that would pass 64 bytes, never inside one, and trimmed
// again; `fallback` when nothing is left.
std::string clean_name(std::string_view name, std::string_view fallback);

}  // namespace tovrel::sync::relay
