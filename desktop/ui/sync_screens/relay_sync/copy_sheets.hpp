// The sheet that lets the owner take the relay's copy of a vault that this computer refused: it
// explains why, and starts the merge as a relay task (for a Tovrel Connect store, after the
// owner confirmed the very copy the relay serves). It keeps nothing of its own and
// re-reads the app every frame. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Why this computer refused the account store's copy that the relay serves: `version`, saved by
// `device` at `saved_at` (Unix seconds).
std::string store_copy_text(std::string_view vault_name, std::uint64_t version, std::string_view device,
                            std::uint64_t saved_at);
// Draws the use-copy sheet of the vault (for a Tovrel Connect store, the form that asks for
// the owner check); true when the kit reported it dismissed this frame.
bool use_copy_sheet(AppHost& app, const std::string& id, const std::string& name);

}  // namespace tovrel::desktop::ui::sync::relay
