// The folder tree that credentials are filed in: at most four levels, sibling names
// distinct regardless of letter case, an explicit order among siblings. `Tree` is a
// short-lived value loaded afresh for each operation (never cached); the module
// functions below run inside the caller's transaction. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// One live folder.
struct Folder {
  std::string uuid;  // 32 lower-case hex digits
  std::optional<std::string> parent_uuid;
  std::string name;
  std::int64_t position = 0;
  friend bool operator==(const Folder&, const Folder&) = default;
};

// One credential moved by a batch move, kept by the caller so that it can be undone.
struct ItemFolderMove {
  std::int64_t item_id = 0;
  std::optional<std::string> from_folder;
  std::optional<std::string> to_folder;
  std::array<std::uint8_t, 32> epoch{};  // the vault's epoch when the move was made
  std::int64_t event_id = 0;
  friend bool operator==(const ItemFolderMove&, const ItemFolderMove&) = default;
};

namespace folders {

inline constexpr int kMaxDepth = 4;
inline constexpr std::size_t kNameMaxBytes = 64;

// Trims white space; 1 to 64 bytes; no control characters. Otherwise InvalidInput.
Result<std::string> clean_name(std::string_view name);

}  // namespace folders

// Every live folder keyed by uuid. Once built, every parent names a folder in the tree
// and there are no loops: dangling parents, self-parents and loops are repaired in
// memory (never written back).
class Tree {
 public:
  using MaybeUuid = std::optional<std::string_view>;

  static Result<Tree> load(sql::Connection& conn);
  // Builds from live rows, with the same repairs as `load`.
  static Tree from_rows(std::vector<Folder> rows);

  bool contains(std::string_view uuid) const;
  const Folder* find(std::string_view uuid) const;
  const std::map<std::string, Folder, std::less<>>& all() const { return folders_; }

  // Sorted by position, then name, then uuid (byte order).
  std::vector<const Folder*> children(MaybeUuid parent) const;
  // A child of `parent` other than `except` has the same name after lower-casing.
  bool name_taken(MaybeUuid parent, std::string_view name, MaybeUuid except) const;
  // 0 for no children, else the largest child position plus 1 (held at the maximum).
  std::int64_t next_position(MaybeUuid parent) const;
  // Top level is 1; 1 for a uuid not in the tree.
  int depth(std::string_view uuid) const;
  // 1 for a leaf.
  int height(std::string_view uuid) const;
  std::set<std::string> subtree(std::string_view uuid) const;
  // Names from the top-level ancestor down; empty for a uuid not in the tree.
  std::vector<std::string> path(std::string_view uuid) const;
  // Depth first; siblings in `children` order.
  std::vector<Folder> ordered() const;

 private:
  void repair();
  std::map<std::string, Folder, std::less<>> folders_;
};

namespace folders {

// The stamp every folder change carries: milliseconds now and the writing device.
struct Version {
  std::int64_t now_ms = 0;
  std::string device_id;
};
Result<Version> version(sql::Connection& conn);

// 16 random bytes as 32 lower-case hex digits; Io when the random source fails.
Result<std::string> new_uuid();

// The path of a folder joined with " / ", or the empty text for no folder.
std::string path_text(const Tree& tree, std::optional<std::string_view> folder);

// Files the credential in `folder` (or in none) and records a "moved" event with the path.
Result<void> move_item(sql::Connection& conn, const Tree& tree, std::int64_t item_id,
                       std::optional<std::string_view> folder);
// The folder_uuid of the credential's row, without a liveness test.
Result<std::optional<std::string>> stored_folder(sql::Connection& conn, std::int64_t item_id);
// The id of the credential's newest "moved" event.
Result<std::optional<std::int64_t>> last_move_event(sql::Connection& conn, std::int64_t item_id);

// The read and write operations behind the Vault methods; the caller has checked the
// lock state (and cleaned names where the operation takes one).
Result<std::vector<std::string>> folder_path_in(sql::Connection& conn, std::string_view uuid);
Result<std::optional<std::string>> item_folder_in(sql::Connection& conn, std::int64_t item_id);
Result<std::vector<std::int64_t>> items_in_folder_in(sql::Connection& conn, std::optional<std::string_view> folder,
                                                     bool include_subfolders);
// Every credential filed in a folder of the tree, with that folder's uuid: what
// `items_in_folder_in` gives folder by folder, in one read.
Result<std::map<std::int64_t, std::string>> filed_items_in(sql::Connection& conn);
Result<Folder> create_in(sql::Connection& conn, std::optional<std::string_view> parent, const std::string& name);
Result<void> rename_in(sql::Connection& conn, std::string_view uuid, const std::string& name);
Result<void> move_folder_in(sql::Connection& conn, std::string_view uuid, std::optional<std::string_view> parent);
Result<std::uint64_t> delete_in(sql::Connection& conn, std::string_view uuid);
Result<std::vector<ItemFolderMove>> move_items_in(sql::Connection& conn, std::span<const std::int64_t> ids,
                                                  std::optional<std::string_view> target,
                                                  const std::array<std::uint8_t, 32>& epoch);
Result<void> undo_moves_in(sql::Connection& conn, std::span<const ItemFolderMove> moves,
                           const std::array<std::uint8_t, 32>& epoch);

}  // namespace folders
}  // namespace tovrel::vault
