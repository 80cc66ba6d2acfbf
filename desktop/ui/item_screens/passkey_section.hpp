// The passkey of a login on its page: what it signs in to (website, account, display
// name, a shortened credential id) and the one action, removing it, which for a login
// without a password deletes the whole login. The private key is never shown here.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tovrel::owner::owner_store::browser {
struct PasskeyItem;
}

namespace tovrel::desktop::ui::items {

// Draws the section; true when the owner asked to remove the passkey this frame.
[[nodiscard]] bool passkey_section(const owner::owner_store::browser::PasskeyItem& passkey);

// URL-safe Base64 of the id; over 16 characters, its first 10 and last 4 around "…".
std::string short_credential_id(std::span<const std::uint8_t> credential_id);

}  // namespace tovrel::desktop::ui::items
