// The agent token: "tovrel_agt_" and 64 lower-case hex digits of 32 random bytes. Agent
// hosts hold the text; the vault keeps only the bytes. Both forms live in wiped buffers.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::vault::agents {

inline constexpr std::string_view kTokenPrefix = "tovrel_agt_";
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenTextLength = 75;

// The text form of 32 token bytes.
SecretText format_token(std::span<const std::uint8_t, kTokenBytes> bytes);

// The 32 bytes of a presented token text: trimmed of white space, exactly 75 characters,
// the prefix, then only 0-9 and a-f. Anything else is none.
std::optional<SecretBytes> parse_token(std::string_view presented);

// False at once when `stored` is not 32 bytes long; otherwise every byte pair is compared
// without an early exit.
bool constant_time_eq(std::span<const std::uint8_t> stored,
                      std::span<const std::uint8_t, kTokenBytes> presented);

}  // namespace tovrel::vault::agents
