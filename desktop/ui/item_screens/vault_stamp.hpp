// What a read of the open vault kept between frames holds for: the vault's epoch and its
// connection's change count. Every write, the app's and the broker's, goes through that
// connection, so any change moves the stamp; another unlock gives another epoch.
//
// Thread-safety: GUI thread only; the read goes through the owner session's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

struct VaultStamp {
  std::array<std::uint8_t, 32> epoch{};
  std::uint64_t changes = 0;
  friend bool operator==(const VaultStamp&, const VaultStamp&) = default;
};

// None while the vault is locked or cannot be read: a read kept then never matches.
std::optional<VaultStamp> vault_stamp(AppHost& app);

}  // namespace tovrel::desktop::ui::items
