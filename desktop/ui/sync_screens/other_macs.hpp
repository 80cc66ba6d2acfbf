// How the open vault reaches the owner's other computers, as the Devices page's "Other Macs" row
// says it.
//
// Thread-safety: GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

// The words ("Not synced", "Through Dropbox", "Through Tovrel relay" …) and, when the vault
// syncs through a relay that has not removed this computer, the vault's id.
std::pair<std::string, std::optional<std::string>> other_macs(AppHost& app);

}  // namespace tovrel::desktop::ui::sync
