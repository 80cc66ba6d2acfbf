// What the credentials place shows when no credential is selected: the window's banners,
// the next steps for a vault that has just come to this computer through sync (while the app
// keeps its marker and the vault is unlocked), the vault-wide review and conflict notices,
// the first-steps card and an empty state that asks to select a credential or offers to
// add the first one. A shared vault shows only its own empty state. Nothing is kept
// between frames but the open command-line steps, in the window's expanded keys.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// `banners` draws the window's banners at the top (may be empty).
void overview(AppHost& app, const std::function<void()>& banners);

// The next steps' sentence on the open vault for `active` credentials that are not
// archived, or none when the items could not be read.
std::string vault_status_sentence(std::optional<std::uint64_t> active);

}  // namespace tovrel::desktop::ui::items
