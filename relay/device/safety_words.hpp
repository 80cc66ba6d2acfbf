// The safety words two people compare when a device joins a team by code: six words of a
// digest over the team, the code and the joining device's key. Six words (48 bits) and not
// fewer, so that a relay that sees the code cannot grind a key of its own that shows the
// same words. The words are common/pin.hpp's list, which every side that shows them builds
// from. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "relay/device/keys.hpp"

namespace tovrel_relay::device {

inline constexpr std::size_t kSafetyWordCount = 6;

// Words of SHA-256("tovrel-relay safety v1" 0x00 team 0x00 code 0x00 key), one per digest
// byte from the first, joined by single blanks.
std::string safety_words(std::string_view team_id, ByteView code, ByteView device_public_key);
// True when both texts hold the same six words in the same order, whatever the blanks and
// letter case between them.
bool same_safety(std::string_view a, std::string_view b);

}  // namespace tovrel_relay::device
