// Writing items for the owner: turning the item form (a draft of plain values and the
// typed secrets beside it) into the vault's item draft, with every check the form needs.
// When an item is edited, a secret left blank keeps its stored value, so the form never has
// to show a stored secret. Runs with the vault slot held on the open vault; reads the
// vault but never writes it.
#pragma once

#include <cstdint>
#include <optional>

#include "owner/model/item_draft.hpp"
#include "owner/store_session/owner_session.hpp"

namespace tovrel::owner::owner_store {

// The longest custom detail label, in bytes after trimming.
inline constexpr std::size_t kMaxDetailLabelBytes = 31;
// Tags an edited item keeps at most.
inline constexpr std::size_t kMaxTags = 32;

inline constexpr std::string_view kFolderGone = "The folder is gone. Select another folder.";

// `editing`: the id of the item being edited; none for a new item.
[[nodiscard]] ModelResult<vault::ItemDraft> build_vault_draft(Vault& vault, std::optional<std::int64_t> editing,
                                                              const model::ItemDraft& draft, const SecretForm& form);

}  // namespace tovrel::owner::owner_store
