// Placing things for the owner: a folder path typed on the command line resolved to a
// vault folder (making the missing ones on request), moving folders and credentials and
// taking a move back, the owner's sentences for what the vault refuses there, and the
// project directory that grants and access answers may be bound to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner/model/model_error.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

// The folder rules the sentences state.
inline constexpr std::size_t kMaxFolderNameBytes = 64;
inline constexpr std::size_t kMaxFolderDepth = 4;

inline constexpr std::string_view kPlaceNotADirectory =
    "Type the absolute path of an existing project directory, or choose Any folder.";
inline constexpr std::string_view kPlaceIsRoot =
    "The project directory cannot be the root directory. Choose Any folder instead.";

// The names of a typed folder path: pieces between "/", trimmed, empty ones dropped.
std::vector<std::string> folder_path_names(std::string_view path);

// The owner's sentence for a vault refusal of a folder or credential move.
ModelError folder_operation_error(vault::VaultErrorKind kind);

// None stays none (any folder); a text must name an existing directory other than the
// root by an absolute path, and comes back canonical with symbolic links followed.
[[nodiscard]] std::expected<std::optional<std::string>, ModelError> checked_place(
    const std::optional<std::string_view>& place);

}  // namespace tovrel::owner::owner_store
