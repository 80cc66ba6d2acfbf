#include "desktop/ui/folders/folder_tree.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrel::desktop::ui::folders {
namespace {

// Ends the walk up a parent chain that loops.
constexpr std::size_t kMaxPathNames = 17;

}  // namespace

std::optional<vault::Result<FolderTree>> FolderTree::load(owner::owner_store::OwnerSession& session) {
  return session.with_vault([](vault::Vault& v) -> vault::Result<FolderTree> {
    FolderTree tree;
    auto folders = v.folders();
    if (!folders) return std::unexpected(folders.error());
    tree.folders = std::move(*folders);
    for (const auto& f : tree.folders) {
      auto ids = v.items_in_folder(f.uuid, false);
      if (!ids) return std::unexpected(ids.error());
      for (auto id : *ids) tree.item_folders[static_cast<std::uint64_t>(id)] = f.uuid;
    }
    return tree;
  });
}

FolderTree FolderTree::load_or_empty(owner::owner_store::OwnerSession& session) {
  auto loaded = load(session);
  if (!loaded || !*loaded) return {};
  return std::move(**loaded);
}

const vault::Folder* FolderTree::find(std::string_view uuid) const {
  for (const auto& f : folders) {
    if (f.uuid == uuid) return &f;
  }
  return nullptr;
}

std::vector<std::string> FolderTree::path(std::string_view uuid) const {
  std::vector<std::string> names;
  const vault::Folder* f = find(uuid);
  while (f) {
    names.push_back(f->name);
    if (names.size() >= kMaxPathNames || !f->parent_uuid) break;
    f = find(*f->parent_uuid);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::string FolderTree::path_label(std::optional<std::string_view> uuid) const {
  if (!has(uuid)) return std::string(kNoFolder);
  return fmt::format("{}", fmt::join(path(*uuid), kPathSeparator));
}

std::string FolderTree::in_folder(std::optional<std::string_view> uuid) const {
  if (!has(uuid)) return {};
  return fmt::format(" in {}", path_label(uuid));
}

std::set<std::string> FolderTree::subtree(std::string_view uuid) const {
  std::set<std::string> out{std::string(uuid)};
  for (;;) {
    std::vector<std::string> found;
    for (const auto& f : folders) {
      if (f.parent_uuid && out.contains(*f.parent_uuid) && !out.contains(f.uuid)) found.push_back(f.uuid);
    }
    if (found.empty()) return out;
    out.insert(found.begin(), found.end());
  }
}

bool FolderTree::contains(const Place& place, std::uint64_t item) const {
  const auto* list = std::get_if<CredentialList>(&place);
  if (!list) return false;
  if (!list->folder) return true;
  auto it = item_folders.find(item);
  if (it == item_folders.end() || !it->second) return false;
  return subtree(*list->folder).contains(*it->second);
}

std::vector<FolderChoice> FolderTree::choices() const {
  std::vector<FolderChoice> out;
  out.emplace_back(std::nullopt, std::string(kNoFolder));
  for (const auto& f : folders) out.emplace_back(f.uuid, path_label(f.uuid));
  return out;
}

}  // namespace tovrel::desktop::ui::folders
