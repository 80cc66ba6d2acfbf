/*
 * Drives the vault's folder calls against a test vault and checks both the returned values and the
 * rows they leave behind. The tests build folders and items, act through vault(), then often read
 * the folder and item_event tables through conn() to see stamps and recorded moves. Some write
 * rows directly to reach states that the calls refuse to create, such as a subtree below the depth
 * limit. The FolderOpsTest cases share one vault, so top-level names must differ between tests and
 * unfiled listings are searched, not compared whole. The last test locks its vault and so uses one
 * of its own.
 */
#include <gtest/gtest.h>

#include <map>

#include "vault/items_store/folders.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

// Helpers for building folders and reading back what a call wrote. The SQL ones paste their
// arguments into the query text, so they suit the plain uuids and ids made here and nothing that
// contains a quote.
class FolderOpsTest : public testing::SharedVaultTest {
 protected:
  // A failed creation is reported under the folder's name but does not stop the test, which
  // carries on with an empty uuid.
  std::string make(std::optional<std::string> parent, const std::string& name) {
    auto f = vault().create_folder(parent ? std::optional<std::string_view>(*parent) : std::nullopt, name);
    EXPECT_TRUE(f) << name;
    return f ? f->uuid : std::string();
  }
  // A chain of `levels` folders under `parent`; returns the uuids top first.
  std::vector<std::string> chain(std::optional<std::string> parent, const std::string& prefix, int levels) {
    std::vector<std::string> out;
    for (int i = 0; i < levels; ++i) {
      // The first folder goes under `parent` and each later one under the folder just made, so
      // out[i] lies i levels below out[0].
      out.push_back(make(out.empty() ? parent : out.back(), prefix + std::to_string(i)));
    }
    return out;
  }
  std::int64_t item(const std::string& title) { return testing::add_custom(vault(), title); }
  std::int64_t stamp(const std::string& uuid) {
    // Tests overwrite this column with 5 and read it again to learn whether a call wrote the row.
    return query_int(conn(), "SELECT updated_at FROM folder WHERE uuid = '" + uuid + "'");
  }
  std::string last_moved_detail(std::int64_t id) {
    // The highest event id is the newest move. Its detail is the path text of the folder the item
    // went to, empty when it was unfiled.
    return query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'moved' AND item_id = " + std::to_string(id) +
                                  " ORDER BY id DESC LIMIT 1");
  }
  std::int64_t moved_events(std::int64_t id) {
    return query_int(conn(), "SELECT COUNT(*) FROM item_event WHERE kind = 'moved' AND item_id = " + std::to_string(id));
  }
};

TEST_F(FolderOpsTest, NestingLimitOnCreateAndMove) {
  auto top = chain(std::nullopt, "Nest", 4);  // depths 1..4
  // top[3] is already at depth 4, so a child of it would be at 5.
  EXPECT_EQ(vault().create_folder(top[3], "Too deep").error(), VaultErrorKind::InvalidInput);

  std::string mover = make(std::nullopt, "Mover");
  make(mover, "Child");  // height 2
  EXPECT_EQ(vault().move_folder(mover, top[2]).error(), VaultErrorKind::InvalidInput);  // 3 + 2 > 4
  EXPECT_TRUE(vault().move_folder(mover, top[1]));                                      // 2 + 2 = 4
}

TEST_F(FolderOpsTest, ATooDeepSubtreeMayOnlyMoveCloserToTheTop) {
  // Built within the limit, then made too deep by writing a parent directly: the folder
  // "Deep0" at depth 3 with a subtree four levels high (deepest at 6).
  auto top = chain(std::nullopt, "Shallow", 2);
  auto deep = chain(std::nullopt, "Deep", 4);
  ASSERT_TRUE(conn().exec(("UPDATE folder SET parent_uuid = '" + top[1] + "' WHERE uuid = '" + deep[0] + "'").c_str()));
  std::string level2 = make(std::nullopt, "Level2 parent");
  std::string level2_child = make(level2, "Level2");
  // The new parent is at depth 2, so the deepest folder would land at 2 + 4 = 6, which is no
  // closer to the top than now.
  EXPECT_EQ(vault().move_folder(deep[0], level2_child).error(), VaultErrorKind::InvalidInput);  // stays at 6
  std::string target = make(std::nullopt, "Top target");
  // Under a parent at depth 1 the deepest folder lands at 1 + 4 = 5. That is still over the limit
  // but less than 6, so the move is allowed.
  EXPECT_TRUE(vault().move_folder(deep[0], target));  // deepest now at 5
}

TEST_F(FolderOpsTest, MoveIntoItselfFailsAndMoveToTheSameParentWritesNothing) {
  auto c = chain(std::nullopt, "Self", 3);
  // A folder counts as part of its own subtree, so moving it into itself and into its grandchild
  // c[2] fail by the same check.
  EXPECT_EQ(vault().move_folder(c[0], c[0]).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().move_folder(c[0], c[2]).error(), VaultErrorKind::InvalidInput);
  // The clock would never give a stamp of 5, so finding it unchanged shows that moving to the
  // present parent wrote nothing.
  ASSERT_TRUE(conn().exec(("UPDATE folder SET updated_at = 5 WHERE uuid = '" + c[1] + "'").c_str()));
  EXPECT_TRUE(vault().move_folder(c[1], c[0]));
  EXPECT_EQ(stamp(c[1]), 5);
}

TEST_F(FolderOpsTest, RenameIgnoresCaseForSiblingsButAllowsACaseChange) {
  std::string parent = make(std::nullopt, "Rename parent");
  std::string work = make(parent, "Work");
  make(parent, "Home");
  // The sibling check leaves out the folder being renamed, so Work does not clash with itself when
  // only its letter case changes.
  EXPECT_TRUE(vault().rename_folder(work, "work"));
  EXPECT_EQ(vault().rename_folder(work, "HOME").error(), VaultErrorKind::AlreadyExists);
  ASSERT_TRUE(conn().exec(("UPDATE folder SET updated_at = 5 WHERE uuid = '" + work + "'").c_str()));
  // Once trimmed, the new name equals the stored one exactly, so the rename succeeds without
  // touching the row.
  EXPECT_TRUE(vault().rename_folder(work, "  work "));
  EXPECT_EQ(stamp(work), 5);
  EXPECT_EQ(vault().create_folder(parent, "WORK").error(), VaultErrorKind::AlreadyExists);
}

TEST_F(FolderOpsTest, DeleteFilesCredentialsAndSubFoldersInTheParentWithDistinctNames) {
  std::string top = make(std::nullopt, "Del top");
  make(top, "Shared");
  std::string doomed = make(top, "Doomed");
  // Equal to Shared when letter case is ignored, so it cannot keep this name once it moves up
  // beside it.
  make(doomed, "SHARED");
  make(doomed, "Other");
  std::int64_t a = item("In doomed A");
  std::int64_t b = item("In doomed B");
  const std::int64_t ids[] = {a, b};
  ASSERT_TRUE(vault().move_items_to_folder(ids, doomed));

  auto moved = vault().delete_folder(doomed);
  ASSERT_TRUE(moved);
  // The count covers the two credentials and not the two sub-folders that moved as well.
  EXPECT_EQ(*moved, 2u);
  for (std::int64_t id : ids) {
    EXPECT_EQ(vault().item_folder(id).value(), top);
    // Deleting a folder records an ordinary move for each credential in it, with the parent's path
    // as the detail.
    EXPECT_EQ(last_moved_detail(id), "Del top");
  }
  auto kids = vault().folders();
  ASSERT_TRUE(kids);
  std::vector<std::string> names;
  for (const Folder& f : *kids) {
    // Keeps the order of the listing, since the expected result also checks where the moved
    // sub-folders are placed.
    if (f.parent_uuid == top) names.push_back(f.name);
  }
  // The sub-folders follow the existing children; the clashing one takes a numbered name.
  EXPECT_EQ(names, (std::vector<std::string>{"Shared", "SHARED 2", "Other"}));
  EXPECT_EQ(vault().folder_path(doomed).error(), VaultErrorKind::NotFound);
}

TEST_F(FolderOpsTest, DeletingATopLevelFolderUnfilesWithAnEmptyDetail) {
  std::string top = make(std::nullopt, "Lonely top");
  std::int64_t id = item("Lonely item");
  const std::int64_t ids[] = {id};
  ASSERT_TRUE(vault().move_items_to_folder(ids, top));
  // There is no parent to take the credential, so it ends up in no folder, yet the move is counted
  // and recorded.
  EXPECT_EQ(vault().delete_folder(top).value(), 1u);
  EXPECT_FALSE(vault().item_folder(id).value());
  EXPECT_EQ(last_moved_detail(id), "");
  // Other tests leave unfiled credentials in the shared vault, so the id is searched for in the
  // list.
  auto unfiled = vault().items_in_folder(std::nullopt, false);
  ASSERT_TRUE(unfiled);
  EXPECT_NE(std::find(unfiled->begin(), unfiled->end(), id), unfiled->end());
}

TEST_F(FolderOpsTest, BatchMovesRefuseRepeatsAndSkipCredentialsAlreadyThere) {
  std::string target = make(std::nullopt, "Batch target");
  std::int64_t id = item("Batch item");
  const std::int64_t twice[] = {id, id};
  // One repeated id refuses the whole call before anything is moved, which is why the next call
  // still reports one move.
  EXPECT_EQ(vault().move_items_to_folder(twice, target).error(), VaultErrorKind::InvalidInput);
  const std::int64_t once[] = {id};
  ASSERT_EQ(vault().move_items_to_folder(once, target)->size(), 1u);
  const std::int64_t events = moved_events(id);
  // A credential already in the target is left out of the returned moves, and no event is added
  // for it.
  EXPECT_TRUE(vault().move_items_to_folder(once, target)->empty());
  EXPECT_EQ(moved_events(id), events);
  const std::int64_t missing[] = {999999};
  EXPECT_EQ(vault().move_items_to_folder(missing, target).error(), VaultErrorKind::NotFound);
}

TEST_F(FolderOpsTest, UndoRestoresTheBatchOnlyWhileNothingMovedSince) {
  std::string from = make(std::nullopt, "Undo from");
  std::string to = make(std::nullopt, "Undo to");
  std::int64_t a = item("Undo A");
  std::int64_t b = item("Undo B");
  const std::int64_t ids[] = {a, b};
  ASSERT_TRUE(vault().move_items_to_folder(ids, from));
  auto moves = vault().move_items_to_folder(ids, to);
  ASSERT_TRUE(moves);
  ASSERT_EQ(moves->size(), 2u);
  // The returned record keeps the folder the credential came from, which is where undo puts it
  // back.
  EXPECT_EQ(moves->front().from_folder, from);

  const std::int64_t before = moved_events(a);
  ASSERT_TRUE(vault().undo_item_folder_moves(*moves));
  EXPECT_EQ(vault().item_folder(a).value(), from);
  EXPECT_EQ(vault().item_folder(b).value(), from);
  // Undo is itself a recorded move, so the count rises by one and does not fall back.
  EXPECT_EQ(moved_events(a), before + 1);

  // Moving one of them again makes the whole batch not undoable, and nothing changes.
  auto second = vault().move_items_to_folder(ids, to);
  ASSERT_TRUE(second);
  // The span covers just ids[0], so `a` is unfiled while `b` stays in `to`.
  ASSERT_TRUE(vault().move_items_to_folder(std::span<const std::int64_t>(ids, 1), std::nullopt));
  EXPECT_EQ(vault().undo_item_folder_moves(*second).error(), VaultErrorKind::Conflict);
  // `b` could have been moved back on its own. Finding it still in `to` shows that all moves are
  // checked before one is undone.
  EXPECT_EQ(vault().item_folder(b).value(), to);
  EXPECT_FALSE(vault().item_folder(a).value());
}

TEST_F(FolderOpsTest, UndoIntoADeletedFolderIsNotFound) {
  std::string from = make(std::nullopt, "Gone source");
  std::string to = make(std::nullopt, "Kept target");
  std::int64_t id = item("Orphaned move");
  const std::int64_t ids[] = {id};
  ASSERT_TRUE(vault().move_items_to_folder(ids, from));
  auto moves = vault().move_items_to_folder(ids, to);
  ASSERT_TRUE(moves);
  // The credential is in `to` by now, so this deletion does not move it. It just removes the place
  // undo would return it to.
  ASSERT_TRUE(vault().delete_folder(from));
  EXPECT_EQ(vault().undo_item_folder_moves(*moves).error(), VaultErrorKind::NotFound);
}

TEST_F(FolderOpsTest, ListingsTreatRowsOfDeletedFoldersAsUnfiled) {
  std::string top = make(std::nullopt, "List top");
  std::string sub = make(top, "List sub");
  std::int64_t in_top = item("List in top");
  std::int64_t in_sub = item("List in sub");
  std::int64_t stale = item("List stale");
  ASSERT_TRUE(vault().move_items_to_folder(std::span<const std::int64_t>(&in_top, 1), top));
  ASSERT_TRUE(vault().move_items_to_folder(std::span<const std::int64_t>(&in_sub, 1), sub));
  // No folder has this uuid, so the filing points nowhere and must count as none.
  ASSERT_TRUE(conn().exec(("INSERT INTO item_folder (item_id, folder_uuid) VALUES (" + std::to_string(stale) +
                           ", 'ffffffffffffffffffffffffffffffff')").c_str()));
  EXPECT_EQ(vault().items_in_folder(top, false).value(), (std::vector<std::int64_t>{in_top}));
  // The listing is ordered by item id and not by folder, so the credential made first comes first.
  EXPECT_EQ(vault().items_in_folder(top, true).value(), (std::vector<std::int64_t>{in_top, in_sub}));
  auto unfiled = vault().items_in_folder(std::nullopt, false).value();
  EXPECT_NE(std::find(unfiled.begin(), unfiled.end(), stale), unfiled.end());
  // Being in a sub-folder is still being filed, so `in_sub` must not turn up here.
  EXPECT_EQ(std::find(unfiled.begin(), unfiled.end(), in_sub), unfiled.end());
  EXPECT_FALSE(vault().item_folder(stale).value());
  EXPECT_EQ(vault().folder_path(sub).value(), (std::vector<std::string>{"List top", "List sub"}));
}

// The filings in one read are what the listing gives folder by folder: the stale row and
// unfiled credentials are absent.
TEST_F(FolderOpsTest, FiledItemsInOneReadMatchTheListingOfEachFolder) {
  const std::string top = make(std::nullopt, "Filed top");
  const std::string sub = make(top, "Filed sub");
  const std::int64_t ids[] = {item("Filed a"), item("Filed b"), item("Filed c"), item("Filed unfiled")};
  ASSERT_TRUE(vault().move_items_to_folder(std::span<const std::int64_t>(ids, 2), top));
  ASSERT_TRUE(vault().move_items_to_folder(std::span<const std::int64_t>(ids + 2, 1), sub));
  // Gives the fourth credential a filing whose folder does not exist. It must be missing from both
  // results compared below.
  ASSERT_TRUE(conn().exec(("INSERT OR REPLACE INTO item_folder (item_id, folder_uuid) VALUES (" + std::to_string(ids[3]) +
                           ", 'eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee')").c_str()));
  auto filed = folders::filed_items_in(conn());
  ASSERT_TRUE(filed);
  std::map<std::int64_t, std::string> listed;
  const auto all = vault().folders();
  ASSERT_TRUE(all);
  for (const auto& f : *all) {
    // Without sub-folders each credential is listed under one folder. With them, the one in `sub`
    // would also be listed under `top`, and the map could end with the wrong folder.
    const auto in_folder = vault().items_in_folder(f.uuid, false);
    ASSERT_TRUE(in_folder);
    for (const auto id : *in_folder) listed[id] = f.uuid;
  }
  EXPECT_EQ(*filed, listed);
  EXPECT_EQ(filed->at(ids[0]), top);
  EXPECT_EQ(filed->at(ids[2]), sub);
  EXPECT_FALSE(filed->contains(ids[3]));
}

// The one-pass read files every credential as the read of one credential does: nested and
// top-level folders listed; no folder, and a folder deleted while still named, not listed.
TEST_F(FolderOpsTest, FiledItemsInOneReadFileEveryCredentialAsTheReadOfOneDoes) {
  auto top = vault().create_folder(std::nullopt, "One read top");
  ASSERT_TRUE(top);
  auto nested = vault().create_folder(top->uuid, "One read nested");
  auto gone = vault().create_folder(std::nullopt, "One read gone");
  ASSERT_TRUE(nested && gone);
  std::vector<std::int64_t> ids;
  // The five cases fill ids[0] to ids[4] in this order: top, top, nested, the folder deleted
  // below, and no folder.
  for (const std::optional<std::string>& folder :
       {std::optional(top->uuid), std::optional(top->uuid), std::optional(nested->uuid), std::optional(gone->uuid),
        std::optional<std::string>()}) {
    ids.push_back(testing::add_custom(vault(), "Credential " + std::to_string(ids.size())));
    if (folder) {
      const std::int64_t id = ids.back();
      ASSERT_TRUE(vault().move_items_to_folder(std::span(&id, 1), *folder));
    }
  }
  // A filing left pointing at a folder deleted elsewhere (as a merged copy may leave it).
  ASSERT_TRUE(conn().exec(("UPDATE folder SET deleted_at = 1 WHERE uuid = '" + gone->uuid + "'").c_str()));

  auto filed = folders::filed_items_in(conn());
  ASSERT_TRUE(filed);
  // The suite shares one vault: only this test's credentials are compared.
  std::map<std::int64_t, std::string> mine;
  for (const std::int64_t id : ids) {
    if (filed->contains(id)) mine.emplace(id, filed->at(id));
  }
  // ids[3] and ids[4] are absent: one names the deleted folder and the other was never filed.
  EXPECT_EQ(mine, (std::map<std::int64_t, std::string>{{ids[0], top->uuid}, {ids[1], top->uuid}, {ids[2], nested->uuid}}));
  for (const std::int64_t id : ids) {
    auto one = vault().item_folder(id);
    ASSERT_TRUE(one);
    // An id missing from the map must read as no folder here, and an id in the map must give the
    // same uuid.
    EXPECT_EQ(*one, filed->contains(id) ? std::optional(filed->at(id)) : std::nullopt) << id;
  }
}

// A move record is tied to the unlocked session it was made in. Nothing moves between the move and
// the undo, so the Conflict comes from the lock and unlock alone, and the credential stays where
// the move put it.
TEST(FolderUndo, LockingEndsUndo) {
  testing::TestVault tv;
  auto f = tv.vault().create_folder(std::nullopt, "Epoch");
  ASSERT_TRUE(f);
  std::int64_t id = testing::add_custom(tv.vault(), "Epoch item");
  auto moves = tv.vault().move_items_to_folder(std::span<const std::int64_t>(&id, 1), f->uuid);
  ASSERT_TRUE(moves);
  ASSERT_TRUE(tv.vault().lock());
  ASSERT_TRUE(tv.vault().unlock(testing::kTestPassphrase));
  EXPECT_EQ(tv.vault().undo_item_folder_moves(*moves).error(), VaultErrorKind::Conflict);
  EXPECT_EQ(tv.vault().item_folder(id).value(), f->uuid);
}

}  // namespace
}  // namespace tovrel::vault
