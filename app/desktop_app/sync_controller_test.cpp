// The window's folder sync operations driven through the real app in a temporary HOME: the
// refusals that change nothing, turning folder sync on and off with the vault list and the
// sync state on disk, and a repeated failure shown once until a success.
#include <thread>

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop_app/vault_registry.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::listed_deps;

// Opens the vault file v.db unlocked under the name "Personal" and returns its id in the vault
// list.
std::string open_personal(testing::DesktopHarness& h) { return testing::open_unlocked(h, h.home() / "v.db", "Personal"); }

// Reads the list from disk and not from the app's registry, so the tests see what was really
// saved. A missing list, an unknown id and a vault without a link all give nothing.
std::optional<vaults::SyncLink> saved_link(const testing::DesktopHarness& h, const std::string& id) {
  auto list = vaults::Registry::read(h.data_dir());
  if (!list || !*list) return std::nullopt;
  for (const auto& e : (*list)->vaults) {
    if (e.id == id) return e.sync;
  }
  return std::nullopt;
}

// Turns folder sync on, again while the sync thread's round holds the vault, as the owner
// would click again.
std::expected<std::string, std::string> enable_when_free(DesktopApp& app, const std::string& id,
                                                          const std::filesystem::path& folder) {
  auto enabled = app.sync_enable(id, folder);
  // Repeats just for the busy answer, recognised by its ending; another error comes back at once.
  // 300 waits of 100 ms make about 30 seconds at most.
  for (int i = 0; i < 300 && !enabled && enabled.error().ends_with("Try again when it is done."); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    enabled = app.sync_enable(id, folder);
  }
  return enabled;
}

TEST(FolderSyncOperations, ARefusedTurnOnSaysWhyAndLeavesTheVaultWithoutSync) {
  testing::DesktopHarness h(listed_deps());
  const std::string id = open_personal(h);
  DesktopApp& app = h.app();
  const fs::path shared = h.home() / "Shared";
  struct Case {
    std::string id;
    fs::path folder;
    bool lock_first;
    std::string problem;
  };
  // The order matters: lock_vault is not undone, so the case that locks comes last. The relative
  // path has to meet an unlocked vault, because sync_enable checks the lock before the path.
  const std::vector<Case> cases{
      {"no-such-vault", shared, false, "This vault is not in the list any more."},
      {id, "Shared", false, "Type the absolute path of a folder."},
      {id, shared, true, "Unlock the vault first."},
  };
  for (const auto& c : cases) {
    if (c.lock_first) app.lock_vault();
    auto enabled = app.sync_enable(c.id, c.folder);
    ASSERT_FALSE(enabled) << c.problem;
    EXPECT_EQ(enabled.error(), c.problem);
    // Checked for the real vault in each case, also when the call named an unknown one.
    EXPECT_FALSE(saved_link(h, id));
    EXPECT_FALSE(fs::exists(shared));
  }
}

TEST(FolderSyncOperations, TurningFolderSyncOnWritesTheFileAndTheLinkAndTurningItOffRemovesTheLinkAndState) {
  testing::DesktopHarness h(listed_deps());
  const std::string id = open_personal(h);
  DesktopApp& app = h.app();
  const fs::path shared = h.home() / "Shared";

  auto enabled = enable_when_free(app, id, shared);
  ASSERT_TRUE(enabled) << enabled.error();
  auto link = saved_link(h, id);
  ASSERT_TRUE(link && link->file_path());
  EXPECT_EQ(*enabled, "\u201cPersonal\u201d syncs with " + shared.string() + " as " + link->file +
                          ". On your other computer, select \u201cUse a vault from another computer\u201d.");
  EXPECT_TRUE(fs::is_regular_file(*link->file_path()));
  // The state file is named after the vault's id, since sync_enable uses that id as the link's
  // state.
  const fs::path state = sync::state::folder(h.data_dir()) / (id + ".json");
  EXPECT_TRUE(fs::exists(state));
  // A frame passes before the status is read, so the check also covers the copy of the statuses
  // that the window keeps between frames.
  h.ui_frame();
  ASSERT_TRUE(app.sync.statuses.contains(id));
  EXPECT_TRUE(app.sync.statuses.at(id).is<sync_worker::UiStatus::Synced>());

  auto removed = app.sync_disable(id);
  ASSERT_TRUE(removed);
  // The second part of the answer is the file name from the link that was just removed.
  EXPECT_EQ(removed->second, link->file);
  EXPECT_FALSE(saved_link(h, id));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::is_regular_file(*link->file_path())) << "the synced copy stays in its folder";
  EXPECT_FALSE(app.sync.statuses.contains(id));
}

// Binary mode keeps the bytes as they are on each platform, so two reads can be compared exactly.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FolderSyncOperations, LockingTheVaultPushesItsLastChangeIntoTheFolder) {
  testing::DesktopHarness h(listed_deps());
  const std::string id = open_personal(h);
  DesktopApp& app = h.app();
  // The link has to exist before the change, so that the lock hook has a folder target to push to.
  ASSERT_TRUE(enable_when_free(app, id, h.home() / "Shared"));
  const fs::path file = *app.vaults.registry->sync_link(id)->file_path();
  // The sync thread leaves the vault alone, so only the push at lock can write the file.
  app.sync.worker.track_sync(std::nullopt, app.session().slot());
  const std::string before = file_bytes(file);
  // The change is made after the bytes were read, so a different file below can be traced back to
  // the push.
  ASSERT_TRUE(app.session().with_vault([](vault::Vault& v) {
    vault::ItemDraft d;
    d.title = "Changed right before the lock";
    d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("a value")), true});
    EXPECT_TRUE(v.add(std::move(d)));
  }));
  app.lock_vault();
  EXPECT_NE(file_bytes(file), before);
  h.ui_frame();
  // A failed push would have left a message in the hook; the frame would have collected it and set
  // last_failure.
  EXPECT_FALSE(app.sync.last_failure);
}

// Feeds made-up results to sync_take_result, so the outcome does not depend on a real disk error.
TEST(FolderSyncOperations, TheSameFailureShowsOnceUntilASuccessClearsIt) {
  testing::DesktopHarness h(listed_deps());
  const std::string id = open_personal(h);
  DesktopApp& app = h.app();
  auto enabled = enable_when_free(app, id, h.home() / "Shared");
  ASSERT_TRUE(enabled) << enabled.error();
  auto target = app.vault_sync_of(id);
  ASSERT_TRUE(target);
  const DesktopApp::RoundResult failed = sync::fail(sync::SyncErrorKind::Io);
  const std::string words = "Sync: " + sync::SyncError(sync::SyncErrorKind::Io).text() + ".";

  // The serial is compared with its starting value: two equal failures raise it by 1, and the
  // failure after the success brings it to 2.
  const auto serial = app.status_serial;
  app.sync_take_result(id, *target, failed);
  app.sync_take_result(id, *target, failed);
  EXPECT_EQ(app.status_serial, serial + 1);
  EXPECT_EQ(app.status_text, words);
  EXPECT_EQ(app.sync.statuses.at(id), sync_worker::UiStatus::from_error(sync::SyncErrorKind::Io));

  // A default outcome has no merge and no push. It still counts as a success, which clears the
  // remembered failure.
  app.sync_take_result(id, *target, sync::SyncOutcome{});
  EXPECT_TRUE(app.sync.statuses.at(id).is<sync_worker::UiStatus::Synced>());
  app.sync_take_result(id, *target, failed);
  EXPECT_EQ(app.status_serial, serial + 2);
}

}  // namespace
}  // namespace tovrel::desktop
