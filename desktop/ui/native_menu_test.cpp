/*
 * Exercises the command table, the rules for when a command is allowed, and the path from click to
 * execution. The context tests set fields on a plain Context and ask allows directly. The menu
 * tests follow the real order of refresh, click and process, with lambdas standing in for the
 * window's current state and for the code that runs commands.
 */
#include "desktop/ui/native_menu.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::native_menu {
namespace {

// A context in which nothing blocks the window: an epoch is present and no overlay is open. The
// place keeps its default, which the tests below rely on being a credential list without a folder.
Context unlocked_list() {
  Context c;
  c.epoch = std::array<std::uint8_t, 32>{1};
  return c;
}

TEST(MenuCommands, TitlesUseOneEllipsisCharacterAndShortcutsFollowTheTable) {
  EXPECT_EQ(title(Command::NewCredential), "New Credential\u2026");
  EXPECT_EQ(title(Command::MoveToFolder), "Move to Folder\u2026");
  EXPECT_EQ(shortcut(Command::MoveToFolder).key, 'M');
  EXPECT_TRUE(shortcut(Command::Redo).shift);
  EXPECT_EQ(shortcut(Command::NewFolder).key, 0);
  EXPECT_EQ(menu_of(Command::RenameFolder), Menu::Folder);
}

TEST(MenuContext, ALockedVaultAllowsOnlyTextCommandsWhileAFieldHasFocus) {
  Context locked;
  // A default context has no epoch, no focus and no undo moves, so each command fails its
  // condition.
  for (std::size_t i = 0; i < kCommandCount; ++i) EXPECT_FALSE(locked.allows(static_cast<Command>(i)));
  locked.text_editing = true;
  // Both are needed: text_editing without a focused id does not count as editing.
  locked.focused = 7;
  for (Command c : {Command::Undo, Command::Redo, Command::Cut, Command::Copy, Command::Paste, Command::SelectAll}) {
    EXPECT_TRUE(locked.allows(c));
  }
  EXPECT_FALSE(locked.allows(Command::NewCredential));
  Context secret;
  secret.secret_field_focused = true;
  EXPECT_TRUE(secret.allows(Command::Paste));
  EXPECT_FALSE(secret.allows(Command::Copy));  // a passphrase is never copied out
}

TEST(MenuContext, ListCommandsNeedTheListAFreeWindowAndWhatTheyActOn) {
  Context c = unlocked_list();
  EXPECT_TRUE(c.allows(Command::NewCredential));
  EXPECT_TRUE(c.allows(Command::NewFolder));
  EXPECT_FALSE(c.allows(Command::MoveToFolder));
  c.selection_exists = true;
  EXPECT_TRUE(c.allows(Command::MoveToFolder));
  c.place = CredentialList{"Work"};
  EXPECT_FALSE(c.allows(Command::NewFolder));  // the folder is not known to exist
  c.folder_exists = true;
  EXPECT_TRUE(c.allows(Command::RenameFolder));
  c.overlay_open = true;
  EXPECT_FALSE(c.allows(Command::NewCredential));
  c = unlocked_list();
  c.place = Agents{};
  // Creating a credential depends on the epoch and the overlay alone, so it stays allowed away
  // from the list, unlike creating a folder.
  EXPECT_TRUE(c.allows(Command::NewCredential));
  EXPECT_FALSE(c.allows(Command::NewFolder));
}

TEST(NativeMenu, ClicksBeforeTheFirstRefreshOrWithAStaleContextDoNothing) {
  auto menu = NativeMenu::install();
  for (const auto& item : menu.items()) EXPECT_FALSE(item.enabled);
  int wakes = 0;
  // The slot is still empty, so click returns before queuing or waking; the wake count of 1
  // further down covers this call too.
  menu.click(Command::NewCredential, [&] { ++wakes; });
  EXPECT_EQ(menu.waiting(), 0u);

  menu.refresh(unlocked_list());
  menu.click(Command::NewCredential, [&] { ++wakes; });
  menu.click(Command::Copy, [&] { ++wakes; });  // not allowed: dropped at the click
  EXPECT_EQ(menu.waiting(), 1u);
  EXPECT_EQ(wakes, 1);

  std::vector<Command> ran;
  Context opening = unlocked_list();
  opening.sheet = ui::sheets::NewFolder{};  // a sheet opened since the click
  // Processing removes the request even though it does not run, which is why the next steps click
  // again. The context stored by the earlier refresh is still in place for them.
  menu.process({}, [&] { return opening; }, [&](Command c, bool) { ran.push_back(c); });
  EXPECT_TRUE(ran.empty());

  menu.click(Command::NewCredential, {});
  // The current context equals the stored one here, so the pointer press is the sole reason for
  // the drop.
  menu.process({false, true, false}, [&] { return unlocked_list(); }, [&](Command c, bool) { ran.push_back(c); });
  EXPECT_TRUE(ran.empty());  // a pointer press in the same frame drops it

  menu.click(Command::NewCredential, {});
  // With no events and an equal context the request runs. The list holds one entry, which also
  // shows that the two dropped requests did not come back.
  menu.process({}, [&] { return unlocked_list(); }, [&](Command c, bool) { ran.push_back(c); });
  EXPECT_EQ(ran, std::vector<Command>{Command::NewCredential});
}

TEST(NativeMenu, UndoReadsUndoMoveOnlyOutsideTextFieldsWithAMoveToTakeBack) {
  auto menu = NativeMenu::install();
  Context c = unlocked_list();
  c.undo_moves.push_back(vault::ItemFolderMove{3, std::nullopt, "Work", {}, 0});
  auto undo_title = [&] {
    for (const auto& item : menu.items()) {
      if (item.command == Command::Undo) return item.title;
    }
    return std::string();
  };
  menu.refresh(c);
  EXPECT_EQ(undo_title(), "Undo Move");
  // The move is still there to undo; the text field takes precedence in the title.
  c.text_editing = true;
  menu.refresh(c);
  EXPECT_EQ(undo_title(), "Undo");
}

TEST(NativeMenu, AtMostThirtyTwoRequestsWait) {
  auto menu = NativeMenu::install();
  menu.refresh(unlocked_list());
  // Nothing drains the queue between clicks, so the first 32 are kept and the remaining 8 are
  // turned away.
  for (int i = 0; i < 40; ++i) menu.click(Command::NewCredential, {});
  EXPECT_EQ(menu.waiting(), kRequestRoom);
}

}  // namespace
}  // namespace tovrel::desktop::native_menu
