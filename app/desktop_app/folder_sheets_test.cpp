// The folder sheets and credential moves driven headless through the real app on a vault
// in a temporary HOME, with changes made through the session between frames.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/folders/folder_sheets.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;
using testing::open_unlocked;

using ui::kit::Key;

std::string make_folder(DesktopApp& app, std::optional<std::string> parent, std::string_view name) {
  auto made = app.session().with_vault([&](vault::Vault& v) { return v.create_folder(parent, name); });
  EXPECT_TRUE(made && *made);
  return made && *made ? (*made)->uuid : std::string();
}

std::int64_t add_key(DesktopApp& app, std::optional<std::string> folder, std::string_view tail) {
  std::optional<std::string_view> in;
  if (folder) in = *folder;
  auto added = app.session().add_detected(fmt::format("sk-ant-api03-{}examplesexamplesexamples", tail), in);
  EXPECT_TRUE(added && added->size() == 1);
  return added && !added->empty() ? added->front().id : 0;
}

std::optional<std::string> folder_of(DesktopApp& app, std::int64_t id) {
  return ui::folders::FolderTree::load_or_empty(app.session()).folder_of(static_cast<std::uint64_t>(id));
}

bool sheet_open(DesktopApp& app) { return app.ui_state().sheet.has_value(); }

TEST(FolderSheets, NewFolderTrimsChecksAndFilesTheListInTheNewFolder) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  struct Case {
    std::string name;
    std::string status;  // empty: Create stays disabled
  };
  const std::string long_name(65, 'a');
  const std::string invalid =
      "Type a name of at most 64 bytes, without control characters. Folders nest at most 4 levels deep.";
  for (const Case& c : {Case{"   ", ""}, Case{long_name, invalid}, Case{"work", "A folder with this name is already there."},
                        Case{"  " + std::string(64, 'b') + "  ", fmt::format("The folder “{}” is made.", std::string(64, 'b'))}}) {
    SCOPED_TRACE(c.name);
    app.ui_state().folder_name = c.name;
    ui::open_sheet(app, ui::sheets::NewFolder{});
    h.ui_frames(2);
    const auto* create = h.find("Create");
    ASSERT_TRUE(create);
    EXPECT_EQ(create->enabled, !c.status.empty());
    h.press("Create");
    h.ui_frames(2);
    if (!c.status.empty()) {
      EXPECT_EQ(app.status_text, c.status);
    }
    ui::close_sheet(app);
  }
  // Inside Work: the subtitle names it, the sidebar opens it, the list shows the new folder.
  app.ui_state().folder_name = "Keys";
  ui::open_sheet(app, ui::sheets::NewFolder{work});
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Create"));
  h.events().tap(Key::S, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "The folder “Keys” is made.");
  EXPECT_FALSE(sheet_open(app));
  EXPECT_TRUE(app.ui_state().open_folders.contains(work));
  const auto* list = std::get_if<CredentialList>(&app.place());
  ASSERT_TRUE(list && list->folder);
  EXPECT_EQ(ui::folders::FolderTree::load_or_empty(app.session()).path_label(*list->folder), "Work \u203A Keys");
}

TEST(FolderSheets, RenameAndDeleteCloseWhenTheFolderVanishesBetweenFrames) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  for (bool rename : {true, false}) {
    const std::string uuid = make_folder(app, std::nullopt, "Gone");
    if (rename) ui::folders::open_rename(app, uuid);
    else ui::folders::open_delete(app, uuid);
    h.ui_frames(2);
    ASSERT_TRUE(sheet_open(app));
    if (rename) {
      EXPECT_EQ(app.ui_state().folder_name, "Gone");
    }
    ASSERT_TRUE(app.session().with_vault([&](vault::Vault& v) { return v.delete_folder(uuid).has_value(); }).value_or(false));
    h.ui_frames(1);
    EXPECT_FALSE(sheet_open(app));
  }
}

TEST(FolderSheets, DeleteNamesWhereTheCredentialsWentAndMovesTheListFilterUp) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string top = make_folder(app, std::nullopt, "Top");
  const std::string mid = make_folder(app, top, "Mid");
  const std::string low = make_folder(app, mid, "Low");
  const std::int64_t a = add_key(app, low, "a");
  const std::int64_t b = add_key(app, mid, "b");
  const std::int64_t c = add_key(app, mid, "c");
  app.place() = CredentialList{low};
  // Return presses Cancel: it never deletes.
  ui::folders::open_delete(app, mid);
  h.ui_frames(3);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  EXPECT_FALSE(sheet_open(app));
  EXPECT_TRUE(ui::folders::FolderTree::load_or_empty(app.session()).find(mid));

  ui::folders::open_delete(app, mid);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Delete"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "The folder “Mid” is deleted. Its 2 credentials are in Top.");
  EXPECT_EQ(app.place(), Place{CredentialList{top}});
  EXPECT_EQ(folder_of(app, b), top);
  EXPECT_EQ(folder_of(app, c), top);
  EXPECT_EQ(folder_of(app, a), low);

  const std::string lone = make_folder(app, std::nullopt, "Lone");
  ASSERT_TRUE(app.session().move_items_to_folder(std::vector<std::int64_t>{a}, lone));
  ui::folders::open_delete(app, lone);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Delete"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "The folder “Lone” is deleted. Its credential is not in a folder now.");
}

TEST(FolderMoves, MovesSeveralUndoesOnceAndRefusesAnUndoAfterAnotherMove) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  const std::string home = make_folder(app, std::nullopt, "Home");
  const std::int64_t a = add_key(app, std::nullopt, "a");
  const std::int64_t b = add_key(app, home, "b");
  app.ui_state().multi_selection = {a, b};
  ui::folders::open_move_many(app);
  ASSERT_TRUE(sheet_open(app));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Work"));
  ASSERT_TRUE(h.press("Work"));
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "Moved 2 credentials to Work.");
  EXPECT_FALSE(sheet_open(app));
  EXPECT_TRUE(app.ui_state().multi_selection.empty());
  EXPECT_EQ(app.ui_state().folder_moves.size(), 2u);
  EXPECT_EQ(folder_of(app, a), work);

  h.events().tap(Key::Z, ui::kit::ctrl_mod);
  h.ui_frames(1);
  EXPECT_EQ(app.status_text, "Move undone. Credentials are back in their original folders.");
  EXPECT_EQ(folder_of(app, a), std::nullopt);
  EXPECT_EQ(folder_of(app, b), home);
  EXPECT_TRUE(app.ui_state().folder_moves.empty());

  // Moved again elsewhere (another window, the command line): the undo changes nothing.
  const std::vector<std::int64_t> one{a};
  ASSERT_TRUE(ui::folders::move_items(app, one, work));
  ASSERT_TRUE(app.session().move_items_to_folder(one, home));
  ui::folders::undo_move(app);
  EXPECT_EQ(app.status_text, "The credentials moved again or the vault session changed. Nothing was undone.");
  EXPECT_EQ(app.ui_state().folder_moves.size(), 1u);
  EXPECT_EQ(folder_of(app, a), home);
}

TEST(FolderMoves, MovingToThePresentFolderWritesNothingAndAMoveWithNoChangeClearsTheRecord) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  const std::int64_t a = add_key(app, work, "a");
  const std::int64_t b = add_key(app, std::nullopt, "b");
  ASSERT_TRUE(ui::folders::move_items(app, std::vector<std::int64_t>{b}, work));
  ASSERT_EQ(app.ui_state().folder_moves.size(), 1u);
  ui::folders::open_move(app, static_cast<std::uint64_t>(a));
  EXPECT_EQ(app.ui_state().folder_destination, work);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_FALSE(sheet_open(app));
  EXPECT_EQ(app.ui_state().folder_moves.size(), 1u);  // nothing written

  app.selected_item() = std::to_string(a);
  ui::folders::open_move_many(app);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "Moved 0 credentials to Work.");
  EXPECT_TRUE(app.ui_state().folder_moves.empty());

  ui::folders::open_move(app, static_cast<std::uint64_t>(a));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("No folder"));
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "Moved 1 credential out of folders.");
}

TEST(FolderMoves, TheMoveSheetsFolderListIsWalkedWithTheArrowsAndChosenWithReturn) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  const std::int64_t a = add_key(app, std::nullopt, "a");
  ui::folders::open_move(app, static_cast<std::uint64_t>(a));
  h.ui_frames(3);
  ASSERT_TRUE(h.click("No folder"));
  h.ui_frames(2);
  h.events().tap(Key::ArrowDown);
  h.ui_frames(2);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  EXPECT_EQ(app.ui_state().folder_destination, work);
  EXPECT_TRUE(sheet_open(app)) << "Return chose the row; it did not confirm the sheet";
  h.events().tap(Key::ArrowUp);
  h.ui_frames(2);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  EXPECT_EQ(app.ui_state().folder_destination, std::nullopt);
  h.events().tap(Key::ArrowDown);
  h.ui_frames(2);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_EQ(folder_of(app, a), work);
}

TEST(FolderMoves, AFolderMovesUnderAnotherAndItsNewAncestorsOpenInTheSidebar) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string a = make_folder(app, std::nullopt, "A");
  const std::string b = make_folder(app, a, "B");
  const std::string c = make_folder(app, b, "C");
  const std::string x = make_folder(app, std::nullopt, "X");
  const std::string y = make_folder(app, x, "Y");
  ui::folders::open_move_folder(app, c);
  EXPECT_EQ(app.ui_state().folder_destination, b);
  h.ui_frames(2);
  EXPECT_FALSE(h.find("A \u203A B \u203A C"));  // its own subtree is not offered
  ASSERT_TRUE(h.press("X \u203A Y"));
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Move"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "Moved folder “C”.");
  EXPECT_TRUE(app.ui_state().open_folders.contains(y));
  EXPECT_TRUE(app.ui_state().open_folders.contains(x));
  EXPECT_EQ(ui::folders::FolderTree::load_or_empty(app.session()).path_label(c), "X \u203A Y \u203A C");
}

// The menu enables its folder items from the vault's own tree and credentials.
TEST(FolderMenu, TheSnapshotKnowsTheCurrentFolderAndWhetherTheSelectionIsInTheVault) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  const std::int64_t key = add_key(app, work, "menu");
  struct Case {
    std::string_view name;
    std::optional<std::string> folder;
    std::set<std::int64_t> selection;
    bool folder_exists, selection_exists;
  };
  for (const Case& c : {Case{"no folder, nothing selected", std::nullopt, {}, false, false},
                        Case{"a folder of the tree", work, {key}, true, true},
                        Case{"a folder that is not there", "not-a-folder", {key}, false, true},
                        Case{"one id that is no credential", work, {key, key + 1000}, true, false}}) {
    app.place() = CredentialList{c.folder};
    app.ui_state().multi_selection = c.selection;
    const auto snapshot = ui::native_menu_context(app, {});
    EXPECT_EQ(snapshot.folder_exists, c.folder_exists) << c.name;
    EXPECT_EQ(snapshot.selection_exists, c.selection_exists) << c.name;
  }
  // A locked vault offers no folder command on its credentials.
  app.ui_state().multi_selection = {key};
  ASSERT_TRUE(app.session().lock_ending_runs(app.approval_queue(), "locked"));
  EXPECT_FALSE(ui::native_menu_context(app, {}).selection_exists);
}

// The menu keeps its answers between frames; any change to the vault reaches them.
TEST(FolderMenu, TheSnapshotFollowsChangesToTheVaultMadeAfterItWasRead) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_folder(app, std::nullopt, "Work");
  const std::int64_t key = add_key(app, work, "menu");
  app.place() = CredentialList{work};
  app.ui_state().multi_selection = {key};
  ASSERT_TRUE(ui::native_menu_context(app, {}).selection_exists);
  ASSERT_TRUE(ui::native_menu_context(app, {}).folder_exists);

  app.session().with_vault([&](vault::Vault& v) {
    auto details = v.details(key);
    ASSERT_TRUE(details);
    ASSERT_TRUE(v.delete_item(key, static_cast<std::uint64_t>(details->revision)));
  });
  EXPECT_FALSE(ui::native_menu_context(app, {}).selection_exists) << "a deleted credential stays selectable";
  EXPECT_TRUE(ui::native_menu_context(app, {}).folder_exists);

  app.session().with_vault([&](vault::Vault& v) { ASSERT_TRUE(v.delete_folder(work)); });
  EXPECT_FALSE(ui::native_menu_context(app, {}).folder_exists) << "a deleted folder stays in the menu";
}

}  // namespace
}  // namespace tovrel::desktop
