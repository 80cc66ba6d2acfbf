// The paths no agent capture may touch: the covering rule on real files and links, the
// registered vaults that the app installs, and the path helpers.
#include "broker/actions/protected_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::agent_items {
namespace {

namespace fs = std::filesystem;

// A registry that lists fixed vaults and counts how often it is read.
class ListedVaults final : public RegisteredVaults {
 public:
  explicit ListedVaults(std::vector<RegisteredVault> vaults) : vaults_(std::move(vaults)) {}
  std::vector<RegisteredVault> read() const override {
    ++reads;
    return vaults_;
  }
  mutable int reads = 0;

 private:
  std::vector<RegisteredVault> vaults_;
};

// Installs a source for one test and removes it afterwards.
class Installed {
 public:
  explicit Installed(std::shared_ptr<const RegisteredVaults> source) { install_registered_vaults(std::move(source)); }
  ~Installed() { install_registered_vaults(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

class ProtectedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths::data_dir());
    fs::create_directories(work_.path() / "project");
  }
  fs::path vault_file() const { return work_.path() / "vault.db"; }

  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir work_;
};

TEST_F(ProtectedPaths, CoversTheVaultItsSideFilesTheDataFolderAndTheKeychains) {
  std::ofstream(vault_file()) << "x";
  fs::create_directory_symlink(paths::data_dir(), work_.path() / "link");
  const Protected set = build_protected(vault_file());
  struct Case {
    fs::path path;
    bool covered;
  };
  const std::vector<Case> cases = {
      {vault_file(), true},
      {work_.path() / "vault.db-wal", true},
      {work_.path() / "vault.db.backup", true},
      {work_.path() / "vault.dbx", true},  // begins with the protected file's text
      {work_.path() / "vault.d", false},   // a proper prefix of it
      {home_.path() / ".local" / "share" / "keyrings" / "login.keyring", true},
      {work_.path() / "link" / "other.db", true},  // through a link, not created yet
      {work_.path() / "link", true},
      {paths::data_dir() / "not-yet" / "deeper", true},  // inside a protected folder as written
      {work_.path() / "project" / "secrets.txt", false},
      {"/Library/Keychains/System.keychain", true},
  };
  for (const Case& c : cases) EXPECT_EQ(set.covers(c.path), c.covered) << c.path;
  // A path that reaches the data folder through ".." is covered.
  EXPECT_TRUE(set.covers(work_.path() / "project" / ".." / "link" / "vault.db"));
  EXPECT_TRUE(set.covers(paths::data_dir() / "vaults" / ".." / "vault.db"));
}

TEST_F(ProtectedPaths, WithoutHomeOnlyTheDataFolderAndTheSystemKeychainsAreFolders) {
  tovrel::testing::ScopedEnv no_home("HOME", std::nullopt);
  const Protected set = build_protected(vault_file());
  ASSERT_FALSE(set.dirs.empty());
  EXPECT_EQ(set.dirs.front(), paths::data_dir());
  for (const fs::path& dir : set.dirs) {
    EXPECT_EQ(dir.string().find("Mobile Documents"), std::string::npos) << dir;
    EXPECT_EQ(dir.string().find("keyrings"), std::string::npos) << dir;
    if (dir.string().find("Keychains") != std::string::npos) {
      EXPECT_EQ(dir, fs::path("/Library/Keychains"));
    }
  }
}

TEST_F(ProtectedPaths, EveryRegisteredVaultItsBackupAndItsSyncCopyAreCovered) {
  const fs::path other = work_.path() / "elsewhere" / "team.db";
  const fs::path sync_copy = work_.path() / "cloud" / "team.tovrel";
  fs::create_directories(other.parent_path());
  fs::create_directories(sync_copy.parent_path());
  std::ofstream(sync_copy) << "x";
  fs::create_symlink(sync_copy, work_.path() / "project" / "copy-link");
  const fs::path unsynced = work_.path() / "plain.db";
  EXPECT_FALSE(build_protected(vault_file()).covers(other));

  auto source = std::make_shared<ListedVaults>(std::vector<RegisteredVault>{
      {other, sync_copy}, {unsynced, std::nullopt}, {fs::path(), std::nullopt}});
  Installed installed(source);
  const Protected set = build_protected(vault_file());
  EXPECT_EQ(source->reads, 1);
  for (const fs::path& path : {other, fs::path(other.string() + "-wal"), fs::path(other.string() + ".backup"),
                               sync_copy, work_.path() / "project" / "copy-link", unsynced,
                               fs::path(unsynced.string() + ".backup")}) {
    EXPECT_TRUE(set.covers(path)) << path;
  }
  // An entry without a path protects nothing, rather than every path.
  EXPECT_FALSE(set.covers(work_.path() / "project" / "notes.txt"));
  // Read afresh for every set, so a vault added later is covered by the next request.
  (void)build_protected(vault_file());
  EXPECT_EQ(source->reads, 2);
}

TEST(PathHelpers, LexicalFormsAndHomeExpansion) {
  EXPECT_EQ(lexical("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(lexical("/../a"), fs::path("/a"));
  EXPECT_EQ(backup_of("/v/vault.db"), fs::path("/v/vault.db.backup"));
  {
    tovrel::testing::ScopedEnv home("HOME", "/home/owner");
    EXPECT_EQ(expand_home("~/x"), fs::path("/home/owner/x"));
    EXPECT_EQ(expand_home("~"), fs::path("~"));
    EXPECT_EQ(expand_home("~owner/x"), fs::path("~owner/x"));
  }
  tovrel::testing::ScopedEnv empty("HOME", "");
  EXPECT_EQ(expand_home("~/x"), fs::path("~/x"));
}

}  // namespace
}  // namespace tovrel::broker::agent_items
