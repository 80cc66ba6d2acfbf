// The project of a working folder on a real file tree: a repository, a linked worktree, a
// submodule, a plain folder and folders too broad to be a project.
#include "broker/run/project_of.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::project {
namespace {

namespace fs = std::filesystem;

class ProjectOf : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  tovrel::testing::TempDir dir_;
  fs::path root_;
  fs::path home_;
};

TEST_F(ProjectOf, RepositoriesWorktreesAndSubmodules) {
  const fs::path app = root_ / "src" / "app";
  fs::create_directories(app / ".git" / "worktrees" / "app-wt");
  fs::create_directories(app / "lib");
  // A linked worktree that points back at its own .git file.
  const fs::path wt = root_ / "src" / "app-wt";
  write(wt / ".git", "gitdir: " + (app / ".git" / "worktrees" / "app-wt").string() + "\r\n");
  write(app / ".git" / "worktrees" / "app-wt" / "commondir", "../..\n");
  write(app / ".git" / "worktrees" / "app-wt" / "gitdir", (wt / ".git").string() + "\n");
  // A submodule whose git directory lives in the superproject.
  fs::create_directories(app / ".git" / "modules" / "libs" / "net");
  write(app / "libs" / "net" / ".git", "gitdir: ../../.git/modules/libs/net\n");

  const auto repo = project_of(app / "lib", home_);
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->key, (app / ".git").string());
  EXPECT_EQ(repo->label, "app");
  EXPECT_EQ(repo->root, app);

  const auto worktree = project_of(wt, home_);
  EXPECT_EQ(worktree->key, (app / ".git").string());
  EXPECT_EQ(worktree->root, wt);

  const auto sub = project_of(app / "libs" / "net", home_);
  EXPECT_EQ(sub->key, (app / ".git" / "modules" / "libs" / "net").string());
  EXPECT_EQ(sub->label, "libs/net");

  // A worktree that no longer links back is no repository at its level.
  write(app / ".git" / "worktrees" / "app-wt" / "gitdir", "/elsewhere/.git\n");
  const auto moved = project_of(wt, home_);
  EXPECT_EQ(moved->key, wt.string());
  EXPECT_EQ(moved->label, "app-wt");
}

TEST_F(ProjectOf, PlainFoldersAndBroadFolders) {
  fs::create_directories(home_ / ".git");
  fs::create_directories(home_ / "notes.git" / "deep");
  // The home folder's own .git is never reached from below it.
  const auto plain = project_of(home_ / "notes.git", home_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->label, "notes.git");
  EXPECT_EQ(plain->root, home_ / "notes.git");
  EXPECT_FALSE(project_of(home_, home_).has_value());
  EXPECT_FALSE(project_of("/", home_).has_value());
}

TEST(SubmoduleName, TakesTheLastNamedPiece) {
  EXPECT_EQ(submodule_name("/a/.git/modules/libs/net"), std::string("libs/net"));
  EXPECT_EQ(submodule_name("/a/.git/modules/outer/modules/inner"), std::string("inner"));
  EXPECT_EQ(submodule_name("/a/.git"), std::nullopt);
}

}  // namespace
}  // namespace tovrel::broker::project
