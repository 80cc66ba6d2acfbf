/*
 * Reads the open vault's folders and filings into a plain value and answers questions from it. The
 * loaders fill `folders` and `item_folders` within one with_vault call, and the other methods only
 * read those two. Folders refer to their parents by uuid, so a path climbs through repeated
 * lookups while a subtree is gathered downwards in sweeps. Both have to end even when a parent is
 * missing or the chain loops.
 */
#include "desktop/ui/folders/folder_tree.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "vault/items_store/folders.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::folders {

std::optional<vault::Result<FolderTree>> FolderTree::load(const owner::owner_store::OwnerSession& session) {
  return session.with_vault([](vault::Vault& v) -> vault::Result<FolderTree> {
    FolderTree tree;
    auto listed = v.folders();
    if (!listed) return std::unexpected(listed.error());
    tree.folders = std::move(*listed);
    auto conn = v.connection();
    if (!conn) return std::unexpected(conn.error());
    // One read of the filings: a read per folder walks every credential each time.
    auto filed = vault::folders::filed_items_in(**conn);
    if (!filed) return std::unexpected(filed.error());
    // Holds views of the uuids inside `tree.folders`, so that vector must not change before the
    // loop is done. A filing under a folder that is not listed is dropped, and its credential then
    // counts as unfiled.
    std::set<std::string_view> listed_uuids;
    for (const auto& f : tree.folders) listed_uuids.insert(f.uuid);
    for (auto& [id, uuid] : *filed) {
      if (listed_uuids.contains(uuid)) tree.item_folders[static_cast<std::uint64_t>(id)] = std::move(uuid);
    }
    return tree;
  });
}

FolderTree FolderTree::load_for_item(const owner::owner_store::OwnerSession& session, std::uint64_t item) {
  auto loaded = session.with_vault([item](vault::Vault& v) -> vault::Result<FolderTree> {
    FolderTree tree;
    auto listed = v.folders();
    if (!listed) return std::unexpected(listed.error());
    tree.folders = std::move(*listed);
    auto folder = v.item_folder(static_cast<std::int64_t>(item));
    if (!folder) return std::unexpected(folder.error());
    if (*folder) tree.item_folders[item] = std::move(**folder);
    return tree;
  });
  // No open vault and a vault error both end as the empty tree.
  if (!loaded || !*loaded) return {};
  return std::move(**loaded);
}

FolderTree FolderTree::load_or_empty(const owner::owner_store::OwnerSession& session) {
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
  // Climbs from the folder upwards and reverses at the end. The limit is tested after a name is
  // added, so a longer chain loses its topmost names and keeps those nearest the folder.
  for (const vault::Folder* f = find(uuid); f;) {
    names.push_back(f->name);
    if (names.size() >= kMaxPathNames || !f->parent_uuid) break;
    f = find(*f->parent_uuid);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::string FolderTree::path_label(MaybeFolder uuid) const {
  if (!uuid || !find(*uuid)) return std::string(kNoFolder);
  std::string label;
  for (const auto& name : path(*uuid)) {
    if (!label.empty()) label += kPathSeparator;
    label += name;
  }
  return label;
}

std::string FolderTree::in_folder(MaybeFolder uuid) const {
  if (!uuid || !find(*uuid)) return {};
  return " in " + path_label(uuid);
}

std::set<std::string> FolderTree::subtree(std::string_view uuid) const {
  std::set<std::string> set{std::string(uuid)};
  // Each sweep adds the children of what the set already holds, so the order of `folders` does not
  // matter. For A > B > C the first sweep from A finds B, the second C, and the third nothing.
  // Only new uuids are added, so a loop ends too.
  for (;;) {
    std::vector<std::string> found;
    for (const auto& f : folders) {
      if (f.parent_uuid && set.contains(*f.parent_uuid) && !set.contains(f.uuid)) found.push_back(f.uuid);
    }
    if (found.empty()) return set;
    set.insert(found.begin(), found.end());
  }
}

bool FolderTree::contains(const Place& place, std::uint64_t item) const {
  const auto* list = std::get_if<CredentialList>(&place);
  if (!list) return false;
  // A list without a folder shows every credential, filed or not, so this comes before the lookup.
  // Under a folder an unfiled credential is never shown.
  if (!list->folder) return true;
  const auto it = item_folders.find(item);
  if (it == item_folders.end() || !it->second) return false;
  return subtree(*list->folder).contains(*it->second);
}

std::vector<std::pair<std::optional<std::string>, std::string>> FolderTree::choices() const {
  std::vector<std::pair<std::optional<std::string>, std::string>> out;
  out.emplace_back(std::nullopt, std::string(kNoFolder));
  for (const auto& f : folders) out.emplace_back(f.uuid, path_label(f.uuid));
  return out;
}

std::optional<std::string> FolderTree::folder_of(std::uint64_t item) const {
  const auto it = item_folders.find(item);
  // A credential without an entry and one whose entry is empty give the same answer.
  if (it == item_folders.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovrel::desktop::ui::folders
