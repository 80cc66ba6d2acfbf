/*
 * Turns a typed folder path into a vault folder, checks project directories, and runs folder and
 * credential moves with sentences written for the owner. folder_by_path splits the text with
 * folder_path_names and walks down from the top level, where child_named finds the next folder and
 * create_folder fills a gap on request. The move and undo methods hand the request to the vault
 * and turn a refusal into text through folder_operation_error. checked_place works on the file
 * system alone, so a caller can run it before it takes the vault.
 */
#include "owner/store_session/folder_placement.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/items_store/folders.hpp"

namespace tovrel::owner::owner_store {

namespace {

using vault::VaultErrorKind;

// First the exact name, then the name ignoring case, among the children of `parent`.
const vault::Folder* child_named(const std::vector<vault::Folder>& folders, const std::optional<std::string>& parent,
                                 std::string_view name) {
  // The result points into `folders`, so the caller must keep that list alive while it uses the
  // folder. A `parent` of nullopt matches the folders that have no parent.
  for (const auto& f : folders) {
    if (f.parent_uuid == parent && f.name == name) return &f;
  }
  // This needs its own pass, because a single loop could stop at "aws" before it reached an exact
  // "AWS". With both present, "Aws" gets whichever comes first in the list.
  const std::string lowered = text::to_lower(name);
  for (const auto& f : folders) {
    if (f.parent_uuid == parent && text::to_lower(f.name) == lowered) return &f;
  }
  return nullptr;
}

// `upto` is an index and is itself included: {"Work", "Cloud", "AWS"} with 1 gives "Work/Cloud".
std::string joined(const std::vector<std::string>& names, std::size_t upto) {
  std::string out;
  for (std::size_t i = 0; i <= upto && i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

}  // namespace

// "Work//AWS/" is cut into "Work", "", "AWS" and "", which leaves two names. Without a slash,
// substr takes the whole rest as the last piece.
std::vector<std::string> folder_path_names(std::string_view path) {
  std::vector<std::string> names;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view piece = text::trim_white_space(path.substr(0, slash));
    if (!piece.empty()) names.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

ModelError folder_operation_error(VaultErrorKind kind) {
  switch (kind) {
    case VaultErrorKind::Locked:
      return fail("vault_locked", "The vault is locked. Unlock it first.");
    case VaultErrorKind::NotFound:
      return fail("not_found", "A credential or folder is gone. Refresh the list and select another folder.");
    case VaultErrorKind::Conflict:
      return fail("conflict", "The credentials moved again or the vault session changed. Nothing was undone.");
    case VaultErrorKind::InvalidInput:
      return fail("invalid_input",
                  "Select distinct credentials and a valid destination. A folder cannot move inside itself or exceed "
                  "the nesting limit.");
    case VaultErrorKind::AlreadyExists:
      return fail("already_exists", "This destination already has a folder with that name. Choose another destination.");
    // Kinds without a sentence of their own, such as Busy, keep the standard mapping.
    default:
      return map_err(vault::VaultError(kind));
  }
}

std::expected<std::optional<std::string>, ModelError> checked_place(const std::optional<std::string_view>& place) {
  if (!place) return std::optional<std::string>();
  const std::string_view trimmed = text::trim_white_space(*place);
  // A relative path would resolve against the app's working directory, not the owner's
  // shell, and bind the grant to the wrong directory.
  if (!trimmed.starts_with('/')) return std::unexpected(fail("invalid_input", kPlaceNotADirectory));
  std::error_code ec;
  // With `ec` a missing path is reported here instead of thrown.
  const auto canonical = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  if (ec || !std::filesystem::is_directory(canonical, ec) || ec) {
    return std::unexpected(fail("invalid_input", kPlaceNotADirectory));
  }
  // The comparison needs the canonical form: "/.." or a link to "/" only shows itself as the root
  // once resolved.
  if (canonical == canonical.root_path()) return std::unexpected(fail("invalid_input", kPlaceIsRoot));
  return std::optional<std::string>(canonical.string());
}

// A path without names, such as "/", answers nullopt for the top level, though a locked vault is
// refused first. One guard is held for the whole walk. Folders made before a later piece fails are
// kept, so a failed call with `create` can still have changed the vault.
ModelResult<std::optional<std::string>> OwnerSession::folder_by_path(std::string_view path, bool create) {
  const auto names = folder_path_names(path);
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  std::optional<std::string> current;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto folders = (*guard)->folders();
    if (!folders) return std::unexpected(map_err(folders.error()));
    // `found` points into this turn's list, so its uuid is copied out before the list goes.
    if (const vault::Folder* found = child_named(*folders, current, names[i])) {
      current = found->uuid;
      continue;
    }
    if (!create) {
      // The sentence stops at the first missing piece: for "Work/Missing/Deep" it names
      // "Work/Missing".
      return std::unexpected(fail(
          "not_found",
          fmt::format("There is no folder \"{}\". Make it in the window, or add --create-folder.", joined(names, i))));
    }
    auto made = (*guard)->create_folder(current, names[i]);
    if (!made) {
      if (made.error() == VaultErrorKind::InvalidInput) {
        return std::unexpected(fail("invalid_input",
                                    fmt::format("Tovrel cannot make the folder \"{}\": a name has 1 to {} bytes and "
                                                "no control characters, and folders nest at most {} levels.",
                                                names[i], kMaxFolderNameBytes, kMaxFolderDepth)));
      }
      return std::unexpected(map_err(made.error()));
    }
    current = made->uuid;
  }
  return current;
}

ModelStatus OwnerSession::move_folder(std::string_view folder, std::optional<std::string_view> parent) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto moved = (*guard)->move_folder(folder, parent); !moved) {
    return std::unexpected(folder_operation_error(moved.error().kind()));
  }
  return {};
}

ModelResult<std::vector<vault::ItemFolderMove>> OwnerSession::move_items_to_folder(
    std::span<const std::int64_t> items, std::optional<std::string_view> folder) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto moves = (*guard)->move_items_to_folder(items, folder);
  if (!moves) return std::unexpected(folder_operation_error(moves.error().kind()));
  return std::move(*moves);
}

ModelStatus OwnerSession::undo_item_folder_moves(std::span<const vault::ItemFolderMove> moves) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto undone = (*guard)->undo_item_folder_moves(moves); !undone) {
    return std::unexpected(folder_operation_error(undone.error().kind()));
  }
  return {};
}

}  // namespace tovrel::owner::owner_store
