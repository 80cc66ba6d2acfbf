// The appearance of one credential as the list rows and the detail header show it: the
// words for its kind, its provider's name, its tile and its environment. Worked out from
// the item's stored facts on every call; nothing is kept.
//
// Thread-safety: GUI thread only (reads through the session's vault lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/item_screens/env_state.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/types.hpp"

namespace tovrel::desktop::ui::items {

// "API key", "Login", "SSH key", "Database", "Custom".
std::string_view kind_label(vault::CredentialKind kind);
// The label of an API key bound to `variable` by its suffix; "API key" when none matches.
std::string_view api_key_label(std::string_view variable);
// The kind's own tile: its kit icon on its colour, square.
kit::Tile kind_tile(vault::CredentialKind kind);

struct Looks {
  std::string kind_label;
  kit::Tile tile;
  std::optional<std::string> provider;
  EnvState env;

  // Never fails: a failed read only drops the refinement that depends on it.
  static Looks of(owner::owner_store::OwnerSession& session, std::uint64_t item, vault::CredentialKind kind,
                  std::string_view service, std::string_view title);
};

}  // namespace tovrel::desktop::ui::items
