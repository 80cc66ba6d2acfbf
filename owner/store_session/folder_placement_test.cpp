/*
 * Checks path splitting, directory checks and refusal sentences first without a vault, then folder
 * lookup, creation, moves and undo on a shared session. The plain tests call the free functions
 * directly and compare whole errors, so a changed word in a sentence fails them. The fixture adds
 * a helper that makes folders straight through the vault, which keeps the setup independent of
 * folder_by_path, the method under test.
 */
#include "owner/store_session/folder_placement.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "owner/testing/shared_session.hpp"

namespace tovrel::owner::owner_store {
namespace {

TEST(FolderPathNames, PiecesAreTrimmedAndEmptyOnesDropped) {
  EXPECT_EQ(folder_path_names("  Work / Cloud//AWS  "), (std::vector<std::string>{"Work", "Cloud", "AWS"}));
  // Paths made up of slashes and blanks stand for the top level, which is an empty list and not an
  // error.
  for (const char* top : {"", "/", " / // "}) EXPECT_TRUE(folder_path_names(top).empty()) << top;
}

TEST(CheckedPlace, AbsoluteExistingDirectoriesOnlyAndNeverTheRoot) {
  tovrel::testing::TempDir dir;
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // from its canonical form.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "proj");
  std::filesystem::create_directory_symlink(real / "proj", real / "link");
  { std::ofstream(real / "file") << "x"; }

  EXPECT_EQ(checked_place(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(checked_place((real / "link").string()).value(), (real / "proj").string());
  // White space goes first, then canonical drops the trailing slash.
  EXPECT_EQ(checked_place(" " + (real / "proj").string() + "/ ").value(), (real / "proj").string());
  EXPECT_EQ(checked_place("/").error(), (ModelError{"invalid_input", std::string(kPlaceIsRoot)}));
  // "/.." is not spelled as the root but resolves to it, which proves that the check runs after
  // resolving.
  EXPECT_EQ(checked_place("/..").error().message, kPlaceIsRoot);
  // A file, a missing path, a relative name, an empty text and "./" share one sentence.
  for (const std::string& bad : {(real / "file").string(), (real / "missing").string(), std::string("proj"),
                                std::string(""), std::string("./")}) {
    EXPECT_EQ(checked_place(bad).error(), (ModelError{"invalid_input", std::string(kPlaceNotADirectory)})) << bad;
  }
}

TEST(FolderOperationError, TheOwnersSentences) {
  using K = vault::VaultErrorKind;
  EXPECT_EQ(folder_operation_error(K::NotFound).message,
            "A credential or folder is gone. Refresh the list and select another folder.");
  EXPECT_EQ(folder_operation_error(K::Conflict).code, "conflict");
  EXPECT_EQ(folder_operation_error(K::AlreadyExists).message,
            "This destination already has a folder with that name. Choose another destination.");
  // Busy has no sentence of its own here and must come out exactly as map_err gives it.
  EXPECT_EQ(folder_operation_error(K::Busy), map_err(vault::VaultError(K::Busy)));
}

class FolderPlacementTest : public owner::testing::SharedSessionTest {
 protected:
  // The guard is local, so it is released before the test calls a session method that takes the
  // vault itself. A failed creation records a test failure and gives an empty uuid.
  static std::string make(std::optional<std::string> parent, std::string_view name) {
    auto guard = s().unlocked();
    auto f = (*guard)->create_folder(parent, name);
    EXPECT_TRUE(f);
    return f ? f->uuid : std::string();
  }
};

TEST_F(FolderPlacementTest, ExactNamesWinOverNamesIgnoringCase) {
  const auto work = make(std::nullopt, "Work");
  const auto lower = make(work, "aws");
  EXPECT_EQ(s().folder_by_path("Work/AWS", false).value(), lower);
  EXPECT_EQ(s().folder_by_path(" work / aws ", false).value(), lower);
  EXPECT_EQ(s().folder_by_path("/", false).value(), std::nullopt);
  EXPECT_EQ(s().folder_by_path("Work/Missing", false).error(),
            (ModelError{"not_found",
                        "There is no folder \"Work/Missing\". Make it in the window, or add --create-folder."}));
}

// A to D fill the four levels, so the fifth piece, "E", is the one refused.
TEST_F(FolderPlacementTest, CreatingStopsAtTheNestingLimitAndKeepsWhatItMade) {
  auto made = s().folder_by_path("A/B/C/D/E", true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), (ModelError{"invalid_input",
                                      "Tovrel cannot make the folder \"E\": a name has 1 to 64 bytes and no control "
                                      "characters, and folders nest at most 4 levels."}));
  // Looking up without creating proves that the first four folders outlived the failed call.
  EXPECT_TRUE(s().folder_by_path("A/B/C/D", false));
  // 65 bytes is one more than a folder name may have.
  EXPECT_EQ(s().folder_by_path(std::string(65, 'n'), true).error().code, "invalid_input");
  auto two = s().folder_by_path("Made/Here", true);
  ASSERT_TRUE(two);
  EXPECT_EQ(s().folder_by_path("made/here", false).value(), *two);
}

TEST_F(FolderPlacementTest, MovesAndUndoUseTheFolderSentences) {
  const auto parent = make(std::nullopt, "Parent");
  const auto child = make(parent, "Child");
  // Putting Parent under its own child would close a loop.
  EXPECT_EQ(s().move_folder(parent, child).error().message,
            "Select distinct credentials and a valid destination. A folder cannot move inside itself or exceed the "
            "nesting limit.");
  const auto id = add_api_key("Moved key", "moved-token-value");
  // The same credential listed twice is refused as a whole, not reduced to one move.
  const std::int64_t twice[] = {id, id};
  EXPECT_EQ(s().move_items_to_folder(twice, child).error().code, "invalid_input");
  const std::int64_t one[] = {id};
  auto moves = s().move_items_to_folder(one, child);
  ASSERT_TRUE(moves) << moves.error().message;

  // Locking and unlocking starts a new vault session, so the moves recorded before it can no
  // longer be undone.
  ASSERT_TRUE(s().lock_ending_runs(nullptr, kLockReason));
  shared().unlock_again();
  EXPECT_EQ(s().undo_item_folder_moves(*moves).error(),
            (ModelError{"conflict", "The credentials moved again or the vault session changed. Nothing was undone."}));
  auto again = s().move_items_to_folder(one, parent);
  ASSERT_TRUE(again);
  ASSERT_TRUE(s().undo_item_folder_moves(*again));
  auto guard = s().unlocked();
  // The undo of the second move puts the credential back in Child, where the first move left it.
  EXPECT_EQ((*guard)->item_folder(id).value(), child);
}

}  // namespace
}  // namespace tovrel::owner::owner_store
