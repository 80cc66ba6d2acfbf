// The client network prefix that the edge proxy in front of a hosted relay sends with a
// new connect team, and its MAC under the relay's edge secret. A prefix counts only when
// its MAC verifies; otherwise the client has none. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel_relay::connect {

// The prefix when the edge proxy's hexadecimal MAC of it verifies under the edge secret.
std::optional<std::string> verified_prefix(std::span<const std::uint8_t> edge_secret,
                                           std::optional<std::string_view> prefix, std::optional<std::string_view> mac);

// What the edge proxy signs: this label, one zero byte, then the prefix as sent.
inline constexpr std::string_view kPrefixLabel = "xwlnsb-nrayq lgzfpa hkjjfs p4";

}  // namespace tovrel_relay::connect
