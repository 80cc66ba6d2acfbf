// Whether a relay-synced vault has waited long for the account's device list: its pass met a
// change by a device this computer does not know yet and keeps checking. After a while the sync
// section says that Tovrel Connect cannot be reached and offers to try again.
//
// A pure function; thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "desktop/sync_worker/status.hpp"

namespace tovrel::desktop::device_list_wait {

// A wait this long or longer counts as long.
inline constexpr std::chrono::seconds kLongWait{600};

// True when `status` is the device-list problem and the check began `kLongWait` or more
// before `now`; `since` and `now` are on the steady clock.
bool waits_long(const std::optional<sync_worker::UiStatus>& status,
                std::optional<std::chrono::steady_clock::time_point> since, std::chrono::steady_clock::time_point now);

}  // namespace tovrel::desktop::device_list_wait
