/*
 * Checks relinking against real files in a temporary data directory, both through
 * load_file_registry, which starts from a damaged list and saves the result, and by direct calls
 * on a rebuilt list. The fixture writes two vault files, a broken vaults.json and an empty state
 * folder; each test then adds the states it needs. Results are read from the returned note, from
 * the list in memory or from the list saved on disk.
 */
#include "app/desktop_app/sync_relink.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop_app/vault_registry.hpp"
#include "sync/state.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::vault_list {
namespace {

namespace fs = std::filesystem;

// The id stored inside the states. The expected links do not contain it, as a link takes its id
// from the state's file name.
constexpr std::string_view kVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kMissed =
    "Tovrel could not link the sync of a vault in another folder. Open that vault, then choose its synced folder "
    "again in Settings > Vault > Sync; Tovrel then merges with the same file.";

// A data directory whose "vaults" folder holds vault files, whose list is damaged, and
// whose folder "sync" holds the states written by the test.
class SyncRelink : public ::testing::Test {
 protected:
  // The list file is deliberately not valid JSON, so that loading it has to rebuild the entries
  // from the two vault files.
  void SetUp() override {
    fs::create_directories(dir_ / "vaults");
    for (const char* name : {"home", "work"}) std::ofstream(vault(name)) << "vault";
    std::ofstream(dir_ / "vaults.json") << "{ damaged";
    ASSERT_TRUE(sync::state::ensure_private_dir(sync::state::folder(dir_.path())));
  }
  fs::path vault(std::string_view name) const { return dir_.path() / "vaults" / (std::string(name) + ".db"); }
  void write_state(std::string_view file, sync::SyncState state) const {
    ASSERT_TRUE(sync::state::write(sync::state::folder(dir_.path()) / file, state));
  }
  // Describes a vault file under "vaults" by name without creating it, so a name such as
  // "elsewhere" gives a state whose vault is not listed.
  sync::SyncState folder_state(std::string_view name) const {
    auto s = sync::SyncState::make("Home.tovrel", std::string(kVaultId));
    s.vault_path = vault(name);
    s.folder = dir_.path() / "Drive";
    return s;
  }
  // The entry of the vault file `name` in the saved list.
  std::optional<vaults::VaultEntry> saved(std::string_view name) const {
    // Reads the list from disk again, so a link that was set in memory but not saved would not be
    // found.
    auto read = vaults::Registry::read(dir_.path());
    if (!read || !*read) return std::nullopt;
    if (const auto* e = (*read)->find_path(vault(name))) return *e;
    return std::nullopt;
  }

  testing::TempDir dir_;
};

TEST_F(SyncRelink, ADamagedListGetsItsFolderAndRelayLinksBackAndSavesThem) {
  write_state("s-home.json", folder_state("home"));
  auto relay = sync::SyncState::make_relay("https://relay.example", "t_abcdefghij", 7, std::string(kVaultId));
  relay.vault_path = vault("work");
  write_state("s-work.json", relay);

  const Loaded loaded = load_file_registry(dir_.path());
  ASSERT_TRUE(loaded.note);
  // The names follow the sorted state files, s-home.json before s-work.json. Only the end is
  // compared, because the note begins with the text about the damaged list.
  EXPECT_TRUE(loaded.note->ends_with(" Sync is on again for home, work.")) << *loaded.note;
  const auto home = saved("home");
  ASSERT_TRUE(home && home->sync);
  EXPECT_EQ(*home->sync, vaults::SyncLink::make("s-home", dir_.path() / "Drive", "Home.tovrel"));
  const auto work = saved("work");
  ASSERT_TRUE(work && work->sync && work->sync->relay);
  EXPECT_EQ(work->sync->state, "s-work");
  // A relay link carries no folder; its address, team and device number sit in the relay part
  // alone.
  EXPECT_TRUE(work->sync->folder.empty());
  EXPECT_EQ(*work->sync->relay, vaults::RelayLink::make("https://relay.example", "t_abcdefghij", 7));
}

TEST_F(SyncRelink, FilesThatAreNoStateIdsAreSkippedAndUnusableStatesAreMissed) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string contents;  // empty: a valid folder state of "home"
    bool missed;
  };
  const std::vector<Case> cases = {
      {"an id of 65 characters", std::string(65, 'a') + ".json", "", false},
      {"an id with a dot", "a.b.json", "", false},
      {"an id with a blank", "a b.json", "", false},
      {"another extension", "s-home.txt", "", false},
      {"a damaged state", "s-bad.json", "{", true},
      {"a vault that is not listed", "s-gone.json", "gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync::state::folder(dir_.path()));
    ASSERT_TRUE(sync::state::ensure_private_dir(sync::state::folder(dir_.path())));
    // Empty contents stand for a usable state of "home", so in those cases the file name alone is
    // the reason for skipping. "gone" is a marker and is not written to the file.
    if (c.contents.empty()) write_state(c.file, folder_state("home"));
    else if (c.contents == "gone") write_state(c.file, folder_state("elsewhere"));
    else std::ofstream(sync::state::folder(dir_.path()) / c.file) << c.contents;
    auto list = vaults::Registry::rebuild(dir_.path());
    const auto note = relink_sync_states(list, dir_.path());
    if (c.missed) EXPECT_EQ(note, std::string(kMissed));
    else EXPECT_EQ(note, std::nullopt);
    // In both outcomes no vault may have gained a link, whether the file was skipped silently or
    // reported as missed.
    for (const auto& e : list.vaults) EXPECT_FALSE(e.sync) << e.name;
  }
}

TEST_F(SyncRelink, AVaultThatSyncsAlreadyKeepsItsLinkAndACleanListIsNeverRelinked) {
  auto list = vaults::Registry::rebuild(dir_.path());
  const auto linked = vaults::SyncLink::make("s-old", dir_.path() / "Other", "Old.tovrel");
  list.entry_mut(list.find_path(vault("home"))->id)->sync = linked;
  write_state("s-home.json", folder_state("home"));
  // The state's id "s-home" differs from the linked "s-old", so it is not skipped as in use; it
  // reaches the vault, finds a link there and is reported as missed.
  EXPECT_EQ(relink_sync_states(list, dir_.path()), std::string(kMissed));
  EXPECT_EQ(list.find_path(vault("home"))->sync, linked);

  // A list that loads cleanly leaves the states alone.
  ASSERT_TRUE(list.save(dir_.path()));
  // s-home.json is still in the folder here, so a missing note shows that relinking did not run
  // for a readable list.
  const Loaded loaded = load_file_registry(dir_.path());
  EXPECT_FALSE(loaded.note);
  EXPECT_EQ(saved("home")->sync, linked);
}

}  // namespace
}  // namespace tovrel::desktop::vault_list
