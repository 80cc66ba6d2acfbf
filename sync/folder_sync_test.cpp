/*
 * Tests folder sync end to end with a real vault and real files in a temporary drive folder; the
 * cloud service's answers are faked. The fixture makes the drive but not the vault folder inside
 * it, so enabling sync has to create that folder. Each call goes through a freshly built link, so
 * what one operation leaves for the next lies in the state file, the folder and the shared fake
 * cloud. Tests save, edit or delete the state file between calls to imitate a device that missed a
 * change or had sync turned off.
 */
#include "sync/folder_sync.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/codec.hpp"
#include "common/paths.hpp"
#include "sync/directory.hpp"
#include "platform/computer_name.hpp"
#include "sync/vault_sync.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::sync {
namespace {

using vault::Vault;
using vault::VaultErrorKind;
using vault::testing::kTestPassphrase;
using vault::testing::TestVault;

// A cloud service whose answers the test sets.
class FakeCloud final : public cloud::CloudProbe {
 public:
  // Empty until a test sets it. With no answer from the cloud, the folder file is read as an
  // ordinary local file.
  std::optional<cloud::CloudFileStatus> answer;
  int downloads = 0;
  std::optional<cloud::CloudFileStatus> status(const fs::path&) override { return answer; }
  // Counts the request and reports success without changing `answer`, so a test has to set the
  // delivered state itself.
  bool request_download(const fs::path&) override {
    ++downloads;
    return true;
  }
  std::string_view name() const override { return "FakeCloud"; }
};

vault::ItemDraft item(std::string title, std::string notes = {}) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.notes = std::move(notes);
  d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
  return d;
}

// The file must exist, because the result is dereferenced without a check.
std::string file_hash(const fs::path& path) { return *hash_path(path); }

class FolderSyncTest : public ::testing::Test {
 protected:
  // A fixed name keeps the real computer name out of the tests. The members are already
  // initialised when this body runs, so `drive` has its value; `folder` is left uncreated.
  FolderSyncTest() {
    platform::install_computer_name(platform::fixed_computer_name("Test Mac"));
    fs::create_directories(drive);
  }

  // `id` picks the state file: "v1" gives sync/v1.json in the data directory. Two configs with
  // different ids therefore hold separate links even when they share the folder.
  SyncConfig config_for(const fs::path& vault_path, std::string_view id) {
    return SyncConfig::in_data_dir(paths::data_dir(), vault_path, folder, id);
  }
  FolderSync link() { return FolderSync(config_for(vault.path(), "v1"), cloud); }
  // Only the outer result is unwrapped; the optional is left for the caller to check.
  std::optional<SyncState> state() { return *state::read(link().config().state_path); }
  std::string digest_of(Vault& v) {
    auto conn = v.connection();
    // The 34 must match kCurrentSchema, since the result is compared with the digest that sync
    // stores in `last_content`.
    return codec::hex_encode(*vault::merge::sync_content_digest(**conn, vault::sync::Schema::Main, 34));
  }
  // Another vault with sync on, whose file lies in the folder under `name`.
  void other_vault_file(const std::string& name, std::string_view display) {
    const fs::path path = paths::data_dir() / "vaults" / (name + ".db");
    auto made = Vault::create(path, kTestPassphrase);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->unlock(kTestPassphrase));
    auto enabled = FolderSync(config_for(path, name), cloud).enable(*made, display);
    ASSERT_TRUE(enabled) << enabled.error().debug();
  }

  // The order of these members matters: `vault` and `drive` are taken from `tv`, and `folder` from
  // `drive`, and members are initialised in the order they are declared.
  TestVault tv;
  Vault& vault = tv.vault();
  fs::path drive = tv.home() / "Dropbox";
  fs::path folder = drive / "Tovrel";
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
};

TEST_F(FolderSyncTest, WithoutAFolderStateEveryOperationIsNotEnabled) {
  EXPECT_EQ(link().sync(vault).error(), SyncError(SyncErrorKind::NotEnabled));
  EXPECT_EQ(link().status().error(), SyncError(SyncErrorKind::NotEnabled));
  EXPECT_EQ(link().local_changed(vault).error(), SyncError(SyncErrorKind::NotEnabled));
  // A state file now exists, but for a relay. Folder operations treat it like no state at all,
  // while enable refuses because the vault already syncs in another way.
  auto relay = SyncState::make_relay("https://relay.example", "t_abcde23456", 3, vault.sync_identity()->vault_id);
  ASSERT_TRUE(state::write(link().config().state_path, relay));
  EXPECT_EQ(link().sync(vault).error(), SyncError(SyncErrorKind::NotEnabled));
  EXPECT_EQ(link().replace_synced_file(vault).error(), SyncError(SyncErrorKind::NotEnabled));
  EXPECT_EQ(link().enable(vault, "Personal").error(), SyncError(SyncErrorKind::AlreadyEnabled));
  // None of the refused calls, enable included, may have created the vault folder.
  EXPECT_TRUE(fs::is_empty(drive));
}

TEST_F(FolderSyncTest, EnableWritesTheFirstCopyAndSyncsWithNothingToDo) {
  auto enabled = link().enable(vault, "Personal");
  ASSERT_TRUE(enabled) << enabled.error().debug();
  EXPECT_EQ(enabled->file_name, "Personal.tovrel");
  EXPECT_FALSE(enabled->merged_existing);
  EXPECT_TRUE(enabled->outcome.pushed);
  const fs::path file = folder / "Personal.tovrel";
  auto s = state();
  ASSERT_TRUE(s);
  // Two different records are kept: the hash of the file's bytes, which shows that the folder file
  // changed, and the digest of the vault's content, which shows that the local vault changed.
  EXPECT_EQ(s->last_file_sha256, file_hash(file));
  EXPECT_EQ(s->last_content, digest_of(vault));
  EXPECT_EQ(s->folder, folder);
  EXPECT_FALSE(*link().local_changed(vault));
  EXPECT_EQ(link().status()->status, FileStatus::UpToDate);

  const std::string before = file_hash(file);
  // An old time makes the update visible. Without it, enable and the idle sync could fall in the
  // same clock tick and the later EXPECT_GT would fail.
  s->last_sync_at = 1;
  ASSERT_TRUE(state::write(link().config().state_path, *s));
  auto idle = link().sync(vault);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->pushed);
  EXPECT_FALSE(idle->merge);
  EXPECT_EQ(file_hash(file), before);
  EXPECT_GT(*state()->last_sync_at, 1);
  // Work files end in their kind, such as ".push" or ".merge", so a leftover would show up here by
  // its extension.
  for (const auto& entry : fs::directory_iterator(link().config().state_dir)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();  // no work file stays
  }

  ASSERT_TRUE(vault.add(item("New")));
  EXPECT_TRUE(*link().local_changed(vault));
  EXPECT_TRUE(link().sync(vault)->pushed);
  EXPECT_NE(file_hash(file), before);
}

TEST_F(FolderSyncTest, AnEmptyFolderGetsTheFirstCopyOnSync) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  // The drive itself stays, so the folder counts as missing and not as unavailable. The vault has
  // not changed since the last sync; the absent file alone must cause the push.
  fs::remove_all(folder);
  auto again = link().sync(vault);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(again->pushed);
  EXPECT_EQ(state()->last_file_sha256, file_hash(folder / "Personal.tovrel"));
}

TEST_F(FolderSyncTest, EnableSkipsNamesOfOtherVaultsAndMergesItsOwnFile) {
  // The first vault takes Personal.tovrel and the second Personal-2.tovrel, which leaves -3 for
  // this one. All three share a passphrase, so being able to open a file does not make it this
  // vault's own.
  other_vault_file("o1", "Personal");
  other_vault_file("o2", "Personal");
  auto enabled = link().enable(vault, "Personal");
  ASSERT_TRUE(enabled) << enabled.error().debug();
  EXPECT_EQ(enabled->file_name, "Personal-3.tovrel");

  // Sync turned off and on again: the folder holds this vault's own file under the first free name.
  ASSERT_TRUE(state::remove(link().config().state_path));
  auto again = link().enable(vault, "Personal");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->file_name, "Personal-3.tovrel");
  EXPECT_TRUE(again->merged_existing);
  EXPECT_FALSE(fs::exists(folder / "Personal-4.tovrel"));
}

TEST_F(FolderSyncTest, AFolderFileThatChangedIsMergedAndFlushedWithoutAPush) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  const fs::path file = folder / "Personal.tovrel";
  // The folder file is replaced by an equal copy written again (another generation).
  auto s = state();
  // Writing the same content again gives a file with another hash. Putting the older state back
  // afterwards makes the recorded hash stale, which is what makes sync merge.
  ASSERT_TRUE(link().replace_synced_file(vault));
  const std::string replaced = file_hash(file);
  ASSERT_TRUE(state::write(link().config().state_path, *s));  // as if this device had not seen it
  auto merged = link().sync(vault);
  ASSERT_TRUE(merged) << merged.error().debug();
  ASSERT_TRUE(merged->merge);
  // The merge brings nothing that the folder file lacks, so no new copy is put. The new hash must
  // still be recorded, or the next sync would merge the same file again.
  EXPECT_FALSE(merged->pushed);
  EXPECT_EQ(file_hash(file), replaced);
  EXPECT_EQ(state()->last_file_sha256, replaced);
}

TEST_F(FolderSyncTest, APutThatTimesOutRecordsNothing) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  ASSERT_TRUE(vault.add(item("New")));
  const auto before = state();
  const std::string file = file_hash(folder / "Personal.tovrel");
  std::promise<void> release;
  // A read that blocks on the gate keeps the folder's deadline thread busy, so the folder calls
  // made below run into their time limit. The future is shared because the gate is copied into the
  // inner function.
  auto hung = std::async(std::launch::async, [gate = release.get_future().share()] {
    return directory::read([gate] {
      gate.wait();
      return SyncResult<int>(0);
    });
  });
  // Gives the other thread time to start its read; otherwise the push could get in first and
  // succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto s = *before;
  EXPECT_EQ(link().push(vault, s).error(), SyncError(SyncErrorKind::TimedOut));
  // push works on the caller's state, so a failed one must leave that object untouched. The state
  // file is compared separately after the sync.
  EXPECT_EQ(s, *before);
  EXPECT_EQ(link().sync(vault).error(), SyncError(SyncErrorKind::TimedOut));
  // The gate opens before the file checks, so they also cover the moment when the blocked thread
  // is free again.
  release.set_value();
  (void)hung.get();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(file_hash(folder / "Personal.tovrel"), file);
}

TEST_F(FolderSyncTest, AFileTheCloudHasNotDeliveredIsNeverRead) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  // "downloaded" does not count as delivered; only "current" below lets the same unchanged file be
  // read.
  cloud->answer = cloud::CloudFileStatus{"downloaded", false, false};
  EXPECT_EQ(link().status()->status, FileStatus::NotDownloaded);
  EXPECT_EQ(link().sync(vault).error(), SyncError(SyncErrorKind::NotDownloaded));
  // The count covers both calls above: asking for the status and syncing together request one
  // download.
  EXPECT_EQ(cloud->downloads, 1);
  cloud->answer = cloud::CloudFileStatus{"current", false, false};
  EXPECT_EQ(link().status()->status, FileStatus::UpToDate);
  EXPECT_TRUE(*link().request_download());
}

TEST_F(FolderSyncTest, StatusReportsMissingFilesAndDuplicates) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  fs::copy_file(folder / "Personal.tovrel", folder / "Personal 2.tovrel");
  auto report = link().status();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->duplicates, std::vector<std::string>{"Personal 2.tovrel"});
  EXPECT_EQ(report->file_sha256, report->last_file_sha256);
  // Missing covers both a lost file, even with a duplicate beside it, and a lost folder whose
  // parent still exists. Once the parent is gone too, the answer becomes FolderUnavailable.
  fs::remove(folder / "Personal.tovrel");
  EXPECT_EQ(link().status()->status, FileStatus::Missing);
  fs::remove_all(folder);
  EXPECT_EQ(link().status()->status, FileStatus::Missing);
  fs::remove_all(drive);
  EXPECT_EQ(link().status()->status, FileStatus::FolderUnavailable);
}

TEST_F(FolderSyncTest, AdoptRefusesBadNamesAndWrongPassphrases) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  const fs::path other = paths::data_dir() / "vaults" / "adopted.db";
  // Another vault path and another id let one process act as a second device on the same folder.
  FolderSync adopter(config_for(other, "v2"), cloud);
  EXPECT_EQ(adopter.adopt(".x.tovrel", kTestPassphrase).error(), SyncError(SyncErrorKind::InvalidName));
  EXPECT_EQ(adopter.adopt("None.tovrel", kTestPassphrase).error(), SyncError::vault(VaultErrorKind::NotFound));
  EXPECT_EQ(adopter.adopt("Personal.tovrel", "wrong passphrase").error(),
            SyncError::vault(VaultErrorKind::WrongKeyOrCorrupt));
  // The three refusals must leave nothing at the target path, so that the right passphrase can
  // still succeed there.
  EXPECT_FALSE(fs::exists(other));
  auto adopted = adopter.adopt("Personal.tovrel", kTestPassphrase);
  ASSERT_TRUE(adopted) << adopted.error().debug();
  // The adopted vault keeps the vault id of its source, which is how later syncs know the two as
  // one vault.
  EXPECT_EQ(adopted->second.identity.vault_id, vault.sync_identity()->vault_id);
  EXPECT_EQ(adopter.adopt("Personal.tovrel", kTestPassphrase).error(), SyncError(SyncErrorKind::AlreadyEnabled));
  EXPECT_EQ(*state::read(adopter.config().state_path).value()->last_file_sha256, file_hash(folder / "Personal.tovrel"));
}

TEST_F(FolderSyncTest, ALinkChecksItsVault) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  // Same id, so the same valid state file, but the config names another path than the open
  // vault's. The second half keeps the path right and changes the id in the state.
  FolderSync elsewhere(config_for(paths::data_dir() / "vaults" / "missing.db", "v1"), cloud);
  EXPECT_EQ(elsewhere.sync(vault).error(), SyncError(SyncErrorKind::WrongVault));
  auto s = *state();
  s.vault_id = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(state::write(link().config().state_path, s));
  EXPECT_EQ(link().sync(vault).error(), SyncError(SyncErrorKind::WrongVault));
}

TEST_F(FolderSyncTest, APassNeedsTheLinksOpenVault) {
  ASSERT_TRUE(link().enable(vault, "Personal"));
  VaultSync pass(link());
  vault::VaultSlot slot;
  const auto same = [&](const Vault& v) { return same_path(v.path(), tv.path()); };
  EXPECT_EQ(pass.sync_shared(slot, same).error(), SyncError::vault(VaultErrorKind::Locked));
  // The fixture's vault is closed before the same file is opened into the slot. From here on
  // `vault` must not be used.
  tv.close();
  auto reopened = Vault::open(tv.path());
  ASSERT_TRUE(reopened);
  slot.vault.emplace(std::move(*reopened));
  EXPECT_EQ(pass.sync_shared(slot, same).error(), SyncError::vault(VaultErrorKind::Locked));  // locked
  ASSERT_TRUE(slot.vault->unlock(kTestPassphrase));
  // The vault is open and unlocked here, but the predicate rejects it. That gives the same error
  // as an empty slot or a locked vault.
  EXPECT_EQ(pass.sync_shared(slot, [](const Vault&) { return false; }).error(),
            SyncError::vault(VaultErrorKind::Locked));
  EXPECT_TRUE(pass.sync_shared(slot, same));
}

TEST(VaultSyncLinks, SameLinksCompareTheirPathsComponentByComponent) {
  const auto config = [](const std::string& vault) {
    return SyncConfig{vault, "/drive/Tovrel", "/data/sync/v.json", "/data/sync"};
  };
  // A null probe is enough, as only the configs are compared. Plain path comparison already
  // ignores the doubled separator but not the inner ".".
  VaultSync a(FolderSync(config("/data/vaults/p.db"), nullptr));
  EXPECT_TRUE(a.same_as(VaultSync(FolderSync(config("/data//vaults/./p.db"), nullptr))));
  EXPECT_FALSE(a.same_as(VaultSync(FolderSync(config("/data/vaults/q.db"), nullptr))));
  EXPECT_EQ(work_file("/s", "P.tovrel", WorkKind::Merge), fs::path("/s/.P.tovrel.merge"));
}

}  // namespace
}  // namespace tovrel::sync
