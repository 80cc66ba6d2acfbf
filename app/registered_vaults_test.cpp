// The registry as the broker sees it: a real "vaults.json" read for the protected paths
// of agent captures.
#include "app/registered_vaults.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::vaults {
namespace {

using broker::agent_items::RegisteredVault;
using tovrel::testing::TempDir;

class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_.path()); }
  // Adds a vault, syncing through `state` into the cloud folder when a state is given.
  void add(std::string_view name, const fs::path& path, std::optional<std::string> state = std::nullopt) {
    auto id = registry_.add(name, path, 1000);
    ASSERT_TRUE(id) << id.error().message();
    if (state) registry_.entry_mut(*id)->sync = SyncLink::make(*state, cloud_.path(), std::string(name) + ".tovrel");
    ASSERT_TRUE(registry_.save(data_.path()));
  }

  TempDir data_;
  TempDir cloud_;
  Registry registry_;
};

TEST_F(RegistryFiles, EachEntryGivesItsFileAndItsSyncCopyUnderAValidState) {
  add("Personal", data_.path() / "vaults" / "personal.db");
  add("Team", data_.path() / "vaults" / "team.db", "team-sync_1");
  add("Odd", data_.path() / "vaults" / "odd.db", "../escape");
  const std::vector<RegisteredVault> listed = RegistryVaultFiles(data_.path()).read();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].path, data_.path() / "vaults" / "personal.db");
  EXPECT_FALSE(listed[0].sync_file);
  EXPECT_EQ(listed[1].path, data_.path() / "vaults" / "team.db");
  EXPECT_EQ(listed[1].sync_file, cloud_.path() / "Team.tovrel");
  EXPECT_FALSE(listed[2].sync_file);  // a state name that is not an id names no sync copy
}

TEST_F(RegistryFiles, AMissingOrDamagedListGivesNothing) {
  EXPECT_TRUE(RegistryVaultFiles(data_.path()).read().empty());
  std::ofstream(registry_path(data_.path())) << "{ not json";
  EXPECT_TRUE(RegistryVaultFiles(data_.path()).read().empty());
  EXPECT_TRUE(fs::exists(registry_path(data_.path())));  // reading moves nothing aside
}

TEST_F(RegistryFiles, InstalledTheBrokerProtectsEveryListedVaultFromCaptures) {
  tovrel::testing::TempHome home;
  const fs::path elsewhere = cloud_.path() / "work" / "work.db";
  add("Work", elsewhere, "work");
  const auto before = broker::agent_items::build_protected(home.path() / "open.db");
  EXPECT_FALSE(before.covers(elsewhere));

  install_registry_protected_paths(data_.path());
  const auto after = broker::agent_items::build_protected(home.path() / "open.db");
  broker::agent_items::install_registered_vaults(nullptr);
  for (const fs::path& path : {elsewhere, fs::path(elsewhere.string() + "-shm"), fs::path(elsewhere.string() + ".backup"),
                               cloud_.path() / "Work.tovrel"}) {
    EXPECT_TRUE(after.covers(path)) << path;
  }
  EXPECT_FALSE(after.covers(cloud_.path() / "notes.txt"));
}

}  // namespace
}  // namespace tovrel::vaults
