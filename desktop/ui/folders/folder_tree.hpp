// The window's read-only picture of the open vault's folders: the live folders in tree
// order and which folder files each credential. Built when a screen needs it and dropped at
// the end of the frame; nothing is cached, so every frame shows the vault as it is now.
// Every change to folders goes through the owner session.
//
// Thread-safety: a plain value; `load` holds the session's vault lock for all its reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/place.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/items_store/folders.hpp"

namespace tovrel::desktop::ui::folders {

// Between the names of a folder's path: a space, U+203A, a space.
inline constexpr std::string_view kPathSeparator = " \u203A ";
inline constexpr std::string_view kNoFolder = "No folder";
// A path holds at most this many names, so a parent chain that loops still ends.
inline constexpr std::size_t kMaxPathNames = 17;

using MaybeFolder = std::optional<std::string_view>;

struct FolderTree {
  std::vector<vault::Folder> folders;  // tree order, as the vault gives it
  std::map<std::uint64_t, std::optional<std::string>> item_folders;

  // The tree of the open vault; none when no vault is open, or the vault's error.
  // Callers treat both alike and draw with the empty tree.
  [[nodiscard]] static std::optional<vault::Result<FolderTree>> load(const owner::owner_store::OwnerSession& session);
  // The folders with only `item`'s entry: what one credential's page needs, at the cost of
  // one lookup instead of one per folder. The empty tree when it fails.
  static FolderTree load_for_item(const owner::owner_store::OwnerSession& session, std::uint64_t item);
  // `load`, or the empty tree when it fails.
  static FolderTree load_or_empty(const owner::owner_store::OwnerSession& session);

  const vault::Folder* find(std::string_view uuid) const;
  // Names from the top level down to the folder; empty when it is not in `folders`.
  std::vector<std::string> path(std::string_view uuid) const;
  // The path joined by the separator, or "No folder".
  std::string path_label(MaybeFolder uuid) const;
  // " in {}" with the path label, or "" when the folder is not in `folders`.
  std::string in_folder(MaybeFolder uuid) const;
  // The identifier itself and every folder below it.
  std::set<std::string> subtree(std::string_view uuid) const;
  // Whether the credentials list of `place` shows the credential.
  bool contains(const Place& place, std::uint64_t item) const;
  // (none, "No folder"), then each folder in tree order with its path label.
  std::vector<std::pair<std::optional<std::string>, std::string>> choices() const;
  // The folder that files the credential, if any.
  std::optional<std::string> folder_of(std::uint64_t item) const;
};

}  // namespace tovrel::desktop::ui::folders
