/*
 * Checks the folder tree both as loaded from a session's vault and as built by hand. The loaded
 * case makes nested folders with credentials through the fixture and compares paths, labels,
 * subtrees and list membership. Broken or overlong parent chains are put straight into `folders`,
 * as the path code reads nothing else.
 */
#include "desktop/ui/folders/folder_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/testing/session_fixture.hpp"

namespace tovrel::desktop::ui::folders {
namespace {

using vault::CredentialKind;

// Gives the tests the suite's session and its helpers for adding folders and credentials.
class FolderTreeTest : public testing::SessionSuite {};

// The last member stays 0: paths and labels use only the uuid, the parent and the name.
vault::Folder make_folder(std::string uuid, std::optional<std::string> parent, std::string name) {
  return vault::Folder{std::move(uuid), std::move(parent), std::move(name), 0};
}

TEST_F(FolderTreeTest, WithoutFoldersOffersOnlyNoFolder) {
  const FolderTree tree;
  ASSERT_EQ(tree.choices().size(), 1u);
  EXPECT_EQ(tree.choices()[0].first, std::nullopt);
  EXPECT_EQ(tree.choices()[0].second, "No folder");
  EXPECT_EQ(tree.path_label("abc"), "No folder");
  EXPECT_EQ(tree.path_label(std::nullopt), "No folder");
  EXPECT_EQ(tree.in_folder("abc"), "");
}

TEST_F(FolderTreeTest, LoadsNestedFoldersWithTheirCredentialsAndPlaces) {
  const auto a = folder(std::nullopt, "A");
  const auto b = folder(a, "B");
  const auto c = folder(b, "C");
  const auto other = folder(std::nullopt, "Other");
  // Filed two levels below A, so the check against A's list holds only if the subtree reaches past
  // direct children.
  const auto in_c = add("In C", CredentialKind::ApiKey, c);
  const auto unfiled = add("Unfiled", CredentialKind::ApiKey);
  const auto in_other = add("In other", CredentialKind::ApiKey, other);

  auto loaded = FolderTree::load(session());
  ASSERT_TRUE(loaded && *loaded);
  const FolderTree& tree = **loaded;
  ASSERT_EQ(tree.folders.size(), 4u);
  EXPECT_EQ(tree.folders[0].name, "A");  // depth first: A, B, C, then Other
  EXPECT_EQ(tree.folders[2].name, "C");
  EXPECT_EQ(tree.path(c), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(tree.path_label(c), "A \u203A B \u203A C");
  EXPECT_EQ(tree.in_folder(c), " in A \u203A B \u203A C");
  EXPECT_EQ(tree.folder_of(in_c), c);
  EXPECT_FALSE(tree.folder_of(unfiled));
  EXPECT_EQ(tree.subtree(a), (std::set<std::string>{a, b, c}));
  // Entry 0 is "No folder", followed by A, B and C, which puts C at 3.
  EXPECT_EQ(tree.choices()[3].second, "A \u203A B \u203A C");

  EXPECT_TRUE(tree.contains(CredentialList{a}, in_c)) << "a folder shows its subfolders' credentials";
  EXPECT_FALSE(tree.contains(CredentialList{a}, unfiled));
  EXPECT_FALSE(tree.contains(CredentialList{a}, in_other));
  EXPECT_TRUE(tree.contains(CredentialList{}, unfiled));
  EXPECT_FALSE(tree.contains(Overview{}, unfiled));
  EXPECT_FALSE(tree.contains(SharedVaultPlace{"s"}, unfiled));

  // This loads all folders but one filing, so labels match the whole tree's.
  const auto one = FolderTree::load_for_item(session(), in_c);
  EXPECT_EQ(one.folders, tree.folders);
  EXPECT_EQ(one.path_label(one.folder_of(in_c)), "A \u203A B \u203A C") << "the same label as the whole tree gives";
  EXPECT_FALSE(FolderTree::load_for_item(session(), unfiled).folder_of(unfiled));
}

TEST_F(FolderTreeTest, PathsStopAtAMissingParentAndAtSeventeenNames) {
  FolderTree tree;
  tree.folders.push_back(make_folder("top", "gone", "Top"));  // its parent is not in the list
  tree.folders.push_back(make_folder("kid", "top", "Kid"));
  EXPECT_EQ(tree.path("kid"), (std::vector<std::string>{"Top", "Kid"}));

  FolderTree deep;
  // Each folder is the child of the one before. Climbing from f19, the 17th name is N3 (19 - 16),
  // so N0 to N2 are cut off.
  for (int i = 0; i < 20; ++i) {
    deep.folders.push_back(make_folder(fmt::format("f{}", i), i == 0 ? std::nullopt : std::optional(fmt::format("f{}", i - 1)),
                                  fmt::format("N{}", i)));
  }
  const auto path = deep.path("f19");
  ASSERT_EQ(path.size(), 17u);
  EXPECT_EQ(path.front(), "N3");
  EXPECT_EQ(path.back(), "N19");

  FolderTree loop;  // a chain that loops still ends
  // x and y are each other's parent, so the climb alternates between them until the limit stops
  // it.
  loop.folders.push_back(make_folder("x", "y", "X"));
  loop.folders.push_back(make_folder("y", "x", "Y"));
  EXPECT_EQ(loop.path("x").size(), 17u);
}

TEST_F(FolderTreeTest, SubtreeOfAnUnknownIdentifierIsItselfAlone) {
  EXPECT_EQ(FolderTree().subtree("nothing"), (std::set<std::string>{"nothing"}));
}

// A plain TEST with a bare session, because the case needs one that has no vault open.
TEST(FolderTreeLoad, GivesNothingWithoutAnOpenVault) {
  owner::owner_store::OwnerSession none;
  EXPECT_FALSE(FolderTree::load(none));
  EXPECT_TRUE(FolderTree::load_or_empty(none).folders.empty());
}

}  // namespace
}  // namespace tovrel::desktop::ui::folders
