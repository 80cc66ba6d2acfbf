// What this Mac knows of the other Macs' feeds, guarded by the worker's `reader` and
// `other_macs` mutexes. The feed reader gives these records their fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovrel::questions::feed_reader {

// The cursor state of reading the other Macs' feeds.
struct Reader {};

struct OtherMac {};

struct OtherMacs {
  std::vector<OtherMac> macs;
  std::optional<std::array<std::uint8_t, 32>> vault_id;  // the vault the list was read for
};

}  // namespace tovrel::questions::feed_reader
