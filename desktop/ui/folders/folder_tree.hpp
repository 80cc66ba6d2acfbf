// The window's read-only picture of the open vault's folders: the folders in tree order and
// which folder files each credential. Loaded afresh by whoever needs it and dropped at the
// end of the frame; every change goes through the owner session. GUI thread only.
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
#include "owner/store/owner_session.hpp"
#include "vault/items/folders.hpp"

namespace tovrel::desktop::ui::folders {

inline constexpr std::string_view kPathSeparator = " › ";
inline constexpr std::string_view kNoFolder = "No folder";

using FolderChoice = std::pair<std::optional<std::string>, std::string>;

struct FolderTree {
  std::vector<vault::Folder> folders;                                  // tree order
  std::map<std::uint64_t, std::optional<std::string>> item_folders;  // credential id to folder

  // The tree of the open vault; none without a vault, or the vault's error.
  static std::optional<vault::Result<FolderTree>> load(owner::owner_store::OwnerSession& session);
  // `load`, with the empty tree for both failures.
  static FolderTree load_or_empty(owner::owner_store::OwnerSession& session);

  const vault::Folder* find(std::string_view uuid) const;
  bool has(std::optional<std::string_view> uuid) const { return uuid && find(*uuid) != nullptr; }
  // Names from the top level down; empty when the folder is not in the tree.
  std::vector<std::string> path(std::string_view uuid) const;
  // The path joined with " › ", or "No folder".
  std::string path_label(std::optional<std::string_view> uuid) const;
  // " in {}" with the path label, or empty.
  std::string in_folder(std::optional<std::string_view> uuid) const;
  // The folder and every folder below it.
  std::set<std::string> subtree(std::string_view uuid) const;
  bool contains(const Place& place, std::uint64_t item) const;
  // (none, "No folder"), then every folder in tree order with its path label.
  std::vector<FolderChoice> choices() const;
};

}  // namespace tovrel::desktop::ui::folders
