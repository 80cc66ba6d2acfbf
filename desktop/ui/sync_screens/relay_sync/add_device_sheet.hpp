// The add-a-device sheet of a relay-synced vault: a one-time link as text and QR code, the
// requests made with it with their safety words, and confirming (after the owner check) or
// refusing each. The relay work runs in the app's relay tasks. GUI thread only.
#pragma once

#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Draws the sheet for the vault `id` named `name`; true when it was dismissed with Escape.
bool add_mac_sheet(AppHost& app, const std::string& id, const std::string& name);

}  // namespace tovrel::desktop::ui::sync::relay
