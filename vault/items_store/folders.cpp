/*
 * Keeps the folder tree of a vault and the filing of items into it, stored in the tables folder
 * and item_folder, with each move recorded as an item event. Every change goes through
 * change_tree, which loads a Tree of the folders not deleted inside one write and hands it to the
 * change. The change checks its rules against that tree and then runs its SQL. The tree is not
 * updated as rows are written, so it shows the state before the change. Reads load a tree too or
 * join the tables, and treat a filing in a deleted folder as none.
 */
#include "vault/items_store/folders.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/write.hpp"

namespace tovrel::vault {
namespace {

using detail::stored;
using detail::each_row;
using detail::first_row;
using detail::run;
using detail::prepare;
using detail::storage;

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// Two absent parents count as the same one, which makes all top-level folders siblings.
bool same_parent(const std::optional<std::string>& a, Tree::MaybeUuid b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Stays at the maximum instead of overflowing. Siblings may then share a position, and their names
// decide the order.
std::int64_t next_after(std::int64_t p) { return p == kMaxPosition ? p : p + 1; }

// The view points into `s`, so the string must outlive it.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// ---- names ----

Result<std::string> folders::clean_name(std::string_view name) {
  // Trimming comes first, so outer white space does not count towards the limit, and a name of
  // white space alone is refused as empty. The limit is in bytes, so names with multi-byte
  // characters may hold fewer characters.
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kNameMaxBytes || text::has_control(trimmed)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return std::string(trimmed);
}

// ---- tree ----

Tree Tree::from_rows(std::vector<Folder> rows) {
  Tree tree;
  for (Folder& f : rows) {
    // The key is copied out first because `f` is moved from in the next call. If two rows share a
    // uuid, the later one replaces the earlier.
    std::string key = f.uuid;
    tree.folders_.insert_or_assign(std::move(key), std::move(f));
  }
  // The walks below, such as depth and height, have no loop check of their own. They end because
  // this has run.
  tree.repair();
  return tree;
}

// Makes each folder reach the top: afterwards every named parent is in the map and no chain of
// parents loops. It changes this copy alone, not the stored rows.
void Tree::repair() {
  for (auto& [uuid, f] : folders_) {
    // Folders whose parent is themselves or is not in the map become top-level. A child of a
    // deleted folder ends up here, since deleted rows are not loaded.
    if (f.parent_uuid && (*f.parent_uuid == uuid || !folders_.contains(*f.parent_uuid))) f.parent_uuid.reset();
  }
  // Walk up from each folder; a repeated uuid closes a loop, which is cut at its
  // smallest uuid, and the walk starts again from the same folder.
  for (const auto& start : folders_) {
    bool restart = true;
    while (restart) {
      restart = false;
      std::vector<std::string> walked;
      const Folder* at = &start.second;
      while (at->parent_uuid) {
        walked.push_back(at->uuid);
        const std::string& parent = *at->parent_uuid;
        auto seen = std::find(walked.begin(), walked.end(), parent);
        if (seen != walked.end()) {
          // Just the part from `seen` on is the loop. Folders walked before it merely lead into it
          // and keep their parents. For c1 to c3 to c2 and back to c1, c1 is cut. Choosing the
          // smallest uuid gives the same result whichever folder the walk began from.
          std::string smallest = *std::min_element(seen, walked.end());
          folders_.find(smallest)->second.parent_uuid.reset();
          // Each cut removes one parent link and none is added, so the restarts come to an end.
          restart = true;
          break;
        }
        // The lookup cannot miss, because the first pass cleared each parent that is not in the
        // map.
        at = &folders_.find(parent)->second;
      }
    }
  }
}

// Reads the folders not marked deleted. An error or a row of the wrong shape fails the whole load,
// so callers never work with part of a tree.
Result<Tree> Tree::load(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT uuid, parent_uuid, name, position FROM folder WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<Folder> rows;
  while (true) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // SQLite can hold a value of another type than the column declares, so the types are checked
    // before the values are read.
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT || st->column_type(3) != SQLITE_INTEGER) {
      return storage();
    }
    rows.push_back(Folder{st->column_text(0), st->column_optional_text(1), st->column_text(2), st->column_int(3)});
  }
  return from_rows(std::move(rows));
}

bool Tree::contains(std::string_view uuid) const { return folders_.find(uuid) != folders_.end(); }

// The pointer leads into the tree and must not be used after the tree is gone.
const Folder* Tree::find(std::string_view uuid) const {
  auto it = folders_.find(uuid);
  return it == folders_.end() ? nullptr : &it->second;
}

// Scans all folders on each call. No parent means the top level, and an unknown parent gives an
// empty list. Comparing uuids last makes the order the same on every load, even when position and
// name are equal.
std::vector<const Folder*> Tree::children(MaybeUuid parent) const {
  std::vector<const Folder*> out;
  for (const auto& [uuid, f] : folders_) {
    if (same_parent(f.parent_uuid, parent)) out.push_back(&f);
  }
  std::stable_sort(out.begin(), out.end(), [](const Folder* a, const Folder* b) {
    if (a->position != b->position) return a->position < b->position;
    if (a->name != b->name) return a->name < b->name;
    return a->uuid < b->uuid;
  });
  return out;
}

// Compares lower-cased names among the children of `parent`. `except` leaves out the folder being
// renamed or moved, so it can change the letter case of its own name.
bool Tree::name_taken(MaybeUuid parent, std::string_view name, MaybeUuid except) const {
  std::string wanted = text::to_lower(name);
  for (const auto& [uuid, f] : folders_) {
    if (!same_parent(f.parent_uuid, parent)) continue;
    if (except && uuid == *except) continue;
    if (text::to_lower(f.name) == wanted) return true;
  }
  return false;
}

// One past the largest position in use, or 0 when there are no children. Positions 0, 5 and 2 give
// 6. Gaps left by moved or deleted folders are not reused.
std::int64_t Tree::next_position(MaybeUuid parent) const {
  std::optional<std::int64_t> largest;
  for (const auto& [uuid, f] : folders_) {
    if (same_parent(f.parent_uuid, parent) && (!largest || f.position > *largest)) largest = f.position;
  }
  return largest ? next_after(*largest) : 0;
}

// Counts from 1 at the top level. An unknown uuid also gives 1, so callers check that the folder
// exists first.
int Tree::depth(std::string_view uuid) const {
  int d = 1;
  const Folder* f = find(uuid);
  while (f != nullptr && f->parent_uuid) {
    ++d;
    f = find(*f->parent_uuid);
  }
  return d;
}

// Counts levels including the folder itself, so a folder without children has height 1.
int Tree::height(std::string_view uuid) const {
  int best = 0;
  for (const Folder* child : children(uuid)) best = std::max(best, height(child->uuid));
  return 1 + best;
}

// Includes the folder itself, which the move check relies on to refuse a move into itself. An
// unknown uuid gives an empty set.
std::set<std::string> Tree::subtree(std::string_view uuid) const {
  std::set<std::string> out;
  if (!contains(uuid)) return out;
  std::vector<std::string> todo{std::string(uuid)};
  while (!todo.empty()) {
    std::string at = std::move(todo.back());
    todo.pop_back();
    for (const Folder* child : children(at)) todo.push_back(child->uuid);
    // `at` is moved from here, so its children must be looked up before this.
    out.insert(std::move(at));
  }
  return out;
}

std::vector<std::string> Tree::path(std::string_view uuid) const {
  std::vector<std::string> out;
  // Collects names from the folder up to the top, hence the reverse afterwards. An unknown uuid
  // gives an empty path.
  for (const Folder* f = find(uuid); f != nullptr; f = f->parent_uuid ? find(*f->parent_uuid) : nullptr) {
    out.push_back(f->name);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Folder> Tree::ordered() const {
  std::vector<Folder> out;
  out.reserve(folders_.size());
  struct Walk {
    const Tree& tree;
    std::vector<Folder>& out;
    // Depth first, with a parent before its children and siblings in their usual order. Each
    // folder appears once, because after the repair each one can be reached from the top.
    void visit(MaybeUuid parent) {
      for (const Folder* f : tree.children(parent)) {
        out.push_back(*f);
        visit(f->uuid);
      }
    }
  } walk{*this, out};
  walk.visit(std::nullopt);
  return out;
}

// ---- shared steps ----

namespace folders {

// The time and device written into the changed rows. Without a sync_device row the device id is
// empty, which is not an error.
Result<Version> version(sql::Connection& conn) {
  auto row = first_row(conn, "SELECT device_id FROM sync_device WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  return Version{detail::now_millis(), *row ? (*row)->column_text(0) : std::string()};
}

// 16 random bytes become 32 hex characters. The caller gets an Io error if no random bytes can be
// had.
Result<std::string> new_uuid() {
  auto bytes = random_bytes(16);
  if (!bytes) return fail(VaultErrorKind::Io);
  return codec::hex_encode(*bytes);
}

// Joins the names from the top down, as in "Work / Cloud". No folder, or one the tree does not
// hold, gives an empty text.
std::string path_text(const Tree& tree, std::optional<std::string_view> folder) {
  if (!folder) return {};
  std::string out;
  for (const std::string& name : tree.path(*folder)) {
    if (!out.empty()) out += " / ";
    out += name;
  }
  return out;
}

// Files or unfiles one item and records the move, so it must run inside a write for the two to
// stay together. The upsert keeps one row per item. With no folder the row is deleted, and the
// event gets an empty path.
Result<void> move_item(sql::Connection& conn, const Tree& tree, std::int64_t item_id,
                       std::optional<std::string_view> folder) {
  auto filed = folder ? run(conn,
                            "INSERT INTO item_folder (item_id, folder_uuid) VALUES (?1, ?2)"
                            " ON CONFLICT(item_id) DO UPDATE SET folder_uuid = excluded.folder_uuid",
                            item_id, *folder)
                      : run(conn, "DELETE FROM item_folder WHERE item_id = ?1", item_id);
  if (!filed) return filed;
  return history::record(conn, item_id, ItemEventKind::Moved, path_text(tree, folder));
}

// Returns the row as stored, which may still name a deleted folder. live_folder does the
// filtering.
Result<std::optional<std::string>> stored_folder(sql::Connection& conn, std::int64_t item_id) {
  auto row = first_row(conn, "SELECT folder_uuid FROM item_folder WHERE item_id = ?1", item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*row)->column_optional_text(0);
}

Result<std::optional<std::int64_t>> last_move_event(sql::Connection& conn, std::int64_t item_id) {
  // MAX without GROUP BY returns one row even when nothing matches, with NULL in it. An item that
  // never moved therefore comes out as an empty value.
  auto row = first_row(conn, "SELECT MAX(id) FROM item_event WHERE item_id = ?1 AND kind = 'moved'", item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return (*row)->column_optional_int(0);
}

namespace {

// The credential's folder as the tree sees it: a row naming a deleted folder is none.
Result<std::optional<std::string>> live_folder(sql::Connection& conn, const Tree& tree, std::int64_t item_id) {
  auto stored = stored_folder(conn, item_id);
  if (!stored) return stored;
  if (*stored && !tree.contains(**stored)) return std::optional<std::string>();
  return stored;
}

// Leaves the name column alone unless `new_name` is given, so a plain move does not rewrite it.
Result<void> update_parent(sql::Connection& conn, std::string_view uuid, std::optional<std::string_view> parent,
                           std::int64_t position, const Version& v, const std::string* new_name = nullptr) {
  if (new_name) {
    return run(conn,
               "UPDATE folder SET parent_uuid = ?2, position = ?3, updated_at = ?4, updated_by = ?5, name = ?6"
               " WHERE uuid = ?1",
               uuid, parent, position, v.now_ms, v.device_id, *new_name);
  }
  return run(conn, "UPDATE folder SET parent_uuid = ?2, position = ?3, updated_at = ?4, updated_by = ?5 WHERE uuid = ?1",
             uuid, parent, position, v.now_ms, v.device_id);
}

}  // namespace

// Every folder change is one vault write that sees the tree as it stands inside it;
// `body(tree)` returns the change's result.
template <class Body>
auto change_tree(sql::Connection& conn, Body&& body) {
  using Out = std::invoke_result_t<Body&, Tree&>;
  // The tree is loaded inside the write, so the checks in `body` and the rows it writes see the
  // same state. A failed load is returned through the body's own result type.
  return store::write(conn, [&](sql::Connection& db) -> Out {
    auto tree = Tree::load(db);
    if (!tree) return std::unexpected(tree.error());
    return body(*tree);
  });
}

// ---- reads ----

Result<std::vector<std::string>> folder_path_in(sql::Connection& conn, std::string_view uuid) {
  auto tree = Tree::load(conn);
  if (!tree) return std::unexpected(tree.error());
  // Without this check an unknown folder would give an empty path that looks like a result.
  if (!tree->contains(uuid)) return fail(VaultErrorKind::NotFound);
  return tree->path(uuid);
}

Result<std::optional<std::string>> item_folder_in(sql::Connection& conn, std::int64_t item_id) {
  // The left joins tell two cases apart. No row at all means the item does not exist, and a row
  // with NULL means it is in no folder. The deleted_at test has to stand in the ON clause: in
  // WHERE it would drop items filed in a deleted folder, and they would be reported as not found.
  auto row = first_row(conn,
                       "SELECT f.uuid FROM item i LEFT JOIN item_folder x ON x.item_id = i.id"
                       " LEFT JOIN folder f ON f.uuid = x.folder_uuid AND f.deleted_at IS NULL WHERE i.id = ?1",
                       item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  return (*row)->column_optional_text(0);
}

Result<std::vector<std::int64_t>> items_in_folder_in(sql::Connection& conn, std::optional<std::string_view> folder,
                                                     bool include_subfolders) {
  auto tree = Tree::load(conn);
  if (!tree) return std::unexpected(tree.error());
  std::set<std::string> wanted;
  if (folder) {
    if (!tree->contains(*folder)) return fail(VaultErrorKind::NotFound);
    wanted = include_subfolders ? tree->subtree(*folder) : std::set<std::string>{std::string(*folder)};
  }
  // The left join keeps items that have no filing, which are needed for the listing without a
  // folder.
  auto st = prepare(conn, "SELECT i.id, x.folder_uuid FROM item i LEFT JOIN item_folder x ON x.item_id = i.id ORDER BY i.id");
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    std::optional<std::string> in = row.column_optional_text(1);
    // A filing whose folder is not in the tree counts as unfiled, the same rule as in
    // item_folder_in.
    if (in && !tree->contains(*in)) in.reset();
    // With no folder given, `include_subfolders` chooses between all items and the unfiled ones
    // alone.
    bool keep = folder ? (in && wanted.contains(*in)) : (include_subfolders || !in);
    if (keep) out.push_back(id);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::map<std::int64_t, std::string>> filed_items_in(sql::Connection& conn) {
  auto tree = Tree::load(conn);
  if (!tree) return std::unexpected(tree.error());
  // The inner join leaves out items without a filing and filings without an item. One query serves
  // the whole vault.
  auto st = prepare(conn, "SELECT i.id, x.folder_uuid FROM item i JOIN item_folder x ON x.item_id = i.id ORDER BY i.id");
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, std::string> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    std::optional<std::string> in = row.column_optional_text(1);
    // Filings in folders the tree does not hold are skipped, so a missing id means unfiled.
    if (in && tree->contains(*in)) out.emplace(id, std::move(*in));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// ---- writes ----

Result<Folder> create_in(sql::Connection& conn, std::optional<std::string_view> parent, const std::string& name) {
  return change_tree(conn, [&](Tree& loaded) -> Result<Folder> {
    Tree* tree = &loaded;
    if (parent) {
      if (!tree->contains(*parent)) return fail(VaultErrorKind::NotFound);
      // The new folder would be one level below the parent. With a limit of 4, a parent at depth 4
      // is refused.
      if (tree->depth(*parent) >= kMaxDepth) return fail(VaultErrorKind::InvalidInput);
    }
    // The name is compared and stored as given, so clean_name has to be applied before this call.
    if (tree->name_taken(parent, name, std::nullopt)) return fail(VaultErrorKind::AlreadyExists);
    auto uuid = new_uuid();
    if (!uuid) return std::unexpected(uuid.error());
    // The new folder goes after its siblings. The row is written from this same value, so what is
    // returned matches what is stored.
    Folder folder{*uuid, parent ? std::optional<std::string>(*parent) : std::nullopt, name, tree->next_position(parent)};
    auto v = version(conn);
    if (!v) return std::unexpected(v.error());
    // created_at is in seconds and updated_at in milliseconds, so a now_ms of 5000 is stored as 5
    // and 5000.
    if (auto ok = run(conn,
                      "INSERT INTO folder (uuid, parent_uuid, name, position, created_at, updated_at, updated_by)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      folder.uuid, folder.parent_uuid, folder.name, folder.position, v->now_ms / 1000, v->now_ms,
                      v->device_id);
        !ok) {
      return std::unexpected(ok.error());
    }
    return folder;
  });
}

Result<void> rename_in(sql::Connection& conn, std::string_view uuid, const std::string& name) {
  return change_tree(conn, [&](Tree& loaded) -> Result<void> {
    Tree* tree = &loaded;
    const Folder* f = tree->find(uuid);
    if (f == nullptr) return fail(VaultErrorKind::NotFound);
    // An exact match writes nothing and keeps the old stamp. A change of letter case alone is not
    // an exact match and goes on.
    if (f->name == name) return {};
    if (tree->name_taken(as_view(f->parent_uuid), name, uuid)) return fail(VaultErrorKind::AlreadyExists);
    auto v = version(conn);
    if (!v) return std::unexpected(v.error());
    if (auto ok = run(conn, "UPDATE folder SET name = ?2, updated_at = ?3, updated_by = ?4 WHERE uuid = ?1", uuid, name,
                      v->now_ms, v->device_id);
        !ok) {
      return ok;
    }
    return {};
  });
}

Result<void> move_folder_in(sql::Connection& conn, std::string_view uuid, std::optional<std::string_view> parent) {
  return change_tree(conn, [&](Tree& loaded) -> Result<void> {
    Tree* tree = &loaded;
    const Folder* f = tree->find(uuid);
    if (f == nullptr) return fail(VaultErrorKind::NotFound);
    // Depth of the new parent, left at 0 for a move to the top level.
    int d = 0;
    if (parent) {
      if (!tree->contains(*parent)) return fail(VaultErrorKind::NotFound);
      // The subtree includes the folder itself, so this one check refuses both the folder and its
      // descendants as the new parent. Such a move would close a loop.
      if (tree->subtree(uuid).contains(std::string(*parent))) return fail(VaultErrorKind::InvalidInput);
      d = tree->depth(*parent);
      // Already in place: nothing is written, so the position and the stamp stay as they are.
      if (f->parent_uuid && *f->parent_uuid == *parent) return {};
    } else if (!f->parent_uuid) {
      return {};
    }
    // A move may bring a too-deep subtree closer to the top even if it stays too deep.
    int h = tree->height(uuid);
    int c = tree->depth(uuid);
    // The deepest folder would lie at d + h and now lies at c + h - 1. With h = 4 and c = 3 it is
    // now at 6. A parent at depth 2 gives 6 and is refused, while one at depth 1 gives 5, which is
    // above 4 but closer to the top, and is allowed.
    if (!(d + h <= kMaxDepth || d + h < c + h - 1)) return fail(VaultErrorKind::InvalidInput);
    if (tree->name_taken(parent, f->name, uuid)) return fail(VaultErrorKind::AlreadyExists);
    auto v = version(conn);
    if (!v) return std::unexpected(v.error());
    // The folder becomes the last child of its new parent. Its descendants need no change, since
    // they name their parents by uuid.
    if (auto ok = update_parent(conn, uuid, parent, tree->next_position(parent), *v); !ok) return ok;
    return {};
  });
}

// Moves the items and sub-folders up to the parent, or to the top level if there is none, and then
// marks the folder deleted. Returns the number of item filings moved, not counting sub-folders.
Result<std::uint64_t> delete_in(sql::Connection& conn, std::string_view uuid) {
  return change_tree(conn, [&](Tree& loaded) -> Result<std::uint64_t> {
    Tree* tree = &loaded;
    const Folder* f = tree->find(uuid);
    if (f == nullptr) return fail(VaultErrorKind::NotFound);
    std::optional<std::string_view> p = as_view(f->parent_uuid);

    // The ids are gathered before the first move, because move_item changes the same table this
    // query reads.
    auto st = detail::bound(conn, "SELECT item_id FROM item_folder WHERE folder_uuid = ?1 ORDER BY item_id", uuid);
    if (!st) return std::unexpected(st.error());
    std::vector<std::int64_t> filed;
    auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
      filed.push_back(row.column_int(0));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    for (std::int64_t item_id : filed) {
      // The path recorded for `p` does not run through the folder being deleted, so it is right
      // although the tree still holds that folder.
      if (auto ok = move_item(conn, *tree, item_id, p); !ok) return std::unexpected(ok.error());
    }

    auto v = version(conn);
    if (!v) return std::unexpected(v.error());
    // Children join p's children; a child whose name one of them already has (in any
    // letter case) takes a numbered name so that siblings stay distinct.
    std::set<std::string> taken;
    for (const Folder* sibling : tree->children(p)) {
      // The folder being deleted is left out, so one of its children may take over its name.
      if (sibling->uuid != uuid) taken.insert(text::to_lower(sibling->name));
    }
    // Still counts the folder being deleted. With Shared at 0 and the folder at 1, its children
    // get 2 and 3, after all the existing siblings.
    std::int64_t position = tree->next_position(p);
    bool first = true;
    for (const Folder* child : tree->children(uuid)) {
      // The first child takes the starting position as it is, and each later one the next. This
      // keeps the children in their old order.
      if (!first) position = next_after(position);
      first = false;
      std::string name = detail::free_name(child->name, kNameMaxBytes, taken);
      // Added at once so that a later child cannot be given the same numbered name.
      taken.insert(text::to_lower(name));
      const std::string* renamed = name != child->name ? &name : nullptr;
      // Each child moves one level closer to the top, so no depth check is needed here.
      if (auto ok = update_parent(conn, child->uuid, p, position, *v, renamed); !ok) return std::unexpected(ok.error());
    }

    // The row is kept and marked, and Tree::load leaves it out from then on. This comes after the
    // children have been given their new parent.
    if (auto ok = run(conn, "UPDATE folder SET deleted_at = ?2, updated_at = ?3, updated_by = ?4 WHERE uuid = ?1", uuid,
                      v->now_ms / 1000, v->now_ms, v->device_id);
        !ok) {
      return std::unexpected(ok.error());
    }
    return static_cast<std::uint64_t>(filed.size());
  });
}

Result<std::vector<ItemFolderMove>> move_items_in(sql::Connection& conn, std::span<const std::int64_t> ids,
                                                  std::optional<std::string_view> target,
                                                  const std::array<std::uint8_t, 32>& epoch) {
  return change_tree(conn, [&](Tree& loaded) -> Result<std::vector<ItemFolderMove>> {
    Tree* tree = &loaded;
    if (target && !tree->contains(*target)) return fail(VaultErrorKind::NotFound);

    std::vector<ItemFolderMove> moves;
    std::set<std::int64_t> seen;
    // All ids are checked before the first write, so a bad id in the middle of the list does not
    // leave some items moved.
    for (std::int64_t id : ids) {
      if (id <= 0 || !seen.insert(id).second) return fail(VaultErrorKind::InvalidInput);
      if (auto ok = agents::require_item(conn, id); !ok) return std::unexpected(ok.error());
      auto current = live_folder(conn, *tree, id);
      if (!current) return std::unexpected(current.error());
      bool same = (!*current && !target) || (*current && target && **current == *target);
      // Skipped items appear in no move record. A filing in a deleted folder reads as none, so
      // unfiling such an item also counts as no change and its row stays.
      if (same) continue;
      // The event id is 0 until the move has been written and its event is known.
      moves.push_back(ItemFolderMove{id, *current, target ? std::optional<std::string>(*target) : std::nullopt, epoch, 0});
    }
    for (ItemFolderMove& m : moves) {
      if (auto ok = move_item(conn, *tree, m.item_id, target); !ok) return std::unexpected(ok.error());
      // move_item has just recorded this event, so the newest one for the item belongs to this
      // move. Undo later compares against its id.
      auto event = last_move_event(conn, m.item_id);
      if (!event) return std::unexpected(event.error());
      if (!*event) return storage();
      m.event_id = **event;
    }
    return moves;
  });
}

Result<void> undo_moves_in(sql::Connection& conn, std::span<const ItemFolderMove> moves,
                           const std::array<std::uint8_t, 32>& epoch) {
  return change_tree(conn, [&](Tree& loaded) -> Result<void> {
    Tree* tree = &loaded;
    std::set<std::int64_t> seen;
    // Checks the whole batch first, so that either all moves are undone or none is. Each record
    // must come from the same epoch, and its item must still be where the move put it.
    for (const ItemFolderMove& m : moves) {
      if (m.item_id <= 0 || !seen.insert(m.item_id).second) return fail(VaultErrorKind::InvalidInput);
      if (auto ok = agents::require_item(conn, m.item_id); !ok) return std::unexpected(ok.error());
      if (m.from_folder && !tree->contains(*m.from_folder)) return fail(VaultErrorKind::NotFound);
      if (m.epoch != epoch) return fail(VaultErrorKind::Conflict);
      auto current = live_folder(conn, *tree, m.item_id);
      if (!current) return std::unexpected(current.error());
      if (*current != m.to_folder) return fail(VaultErrorKind::Conflict);
      auto event = last_move_event(conn, m.item_id);
      if (!event) return std::unexpected(event.error());
      // The folder alone would not show that an item was moved away and back again. A newer event
      // id does.
      if (!*event || **event != m.event_id) return fail(VaultErrorKind::Conflict);
    }
    for (const ItemFolderMove& m : moves) {
      // This records a new move, so the event ids no longer match and the same batch cannot be
      // undone twice. An item that came from no folder is unfiled again.
      if (auto ok = move_item(conn, *tree, m.item_id, as_view(m.from_folder)); !ok) return ok;
    }
    return {};
  });
}

}  // namespace folders
}  // namespace tovrel::vault
