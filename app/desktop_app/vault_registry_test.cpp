/*
 * Checks the vault list twice over: inside the whole running app, and as a bare FileRegistry built
 * by hand. The app tests seed the data folder in the harness's callback, then compare what the app
 * holds with a separate read of the same folder, so memory and disk are both covered. The registry
 * tests need no window and look at the error of a failed save and at the revision number.
 */
#include "app/desktop_app/vault_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/desktop_app/shell.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::DesktopHarness;

using testing::kPassphrase;

// The session lives only inside this function, so its vault is let go before anyone else opens the
// file. The check is an EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value; after a failure the path is still returned.
std::filesystem::path make_vault_in(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  owner::owner_store::OwnerSession session;
  EXPECT_TRUE(session.create_file(path.string(), kPassphrase));
  return path;
}

// The app's own wiring without the updater, whose worker would look for updates.
DesktopDeps list_only() {
  DesktopDeps deps = app_deps();
  deps.start_updater = nullptr;
  return deps;
}

TEST(DesktopVaultList, StartsWithTheLastUsedVaultOfVaultsJsonAndSavesItsOpening) {
  std::string work_id, home_id;
  std::filesystem::path home_file;
  // An ASSERT that fails in this callback leaves only the callback, and the test body still runs.
  DesktopHarness h(list_only(), [&](const std::filesystem::path& data_dir) {
    vaults::Registry list;
    work_id = *list.add("Work", make_vault_in(data_dir / "vaults" / "work.db"), 10);
    home_file = make_vault_in(data_dir / "vaults" / "home.db");
    home_id = *list.add("Home", home_file, 11);
    // Work gets the opening time 500 while last_used names Home, so a start that picked the most
    // recent opening would choose Work and fail below.
    ASSERT_TRUE(list.mark_opened(work_id, 500));
    list.last_used = home_id;
    ASSERT_TRUE(list.save(data_dir));
  });
  auto& app = h.app();
  const auto entries = app.vaults.registry->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Work");
  EXPECT_EQ(entries[0].last_opened_at, 500);
  EXPECT_EQ(app.vaults.current, home_id);
  EXPECT_TRUE(app.vault_open());
  EXPECT_TRUE(app.owner.session.is_locked());
  EXPECT_EQ(app.owner.path_text, home_file.string());
  EXPECT_EQ(app.vaults.registry->find_path(home_file)->id, home_id);
  EXPECT_EQ(app.vaults.registry->find("nope"), std::nullopt);

  // The opening is in the file, at the app's clock.
  auto on_disk = vaults::Registry::read(h.data_dir());
  // The result is unwrapped twice, so both the outer and the inner value must be present before it
  // is read.
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ((*on_disk)->last_used, home_id);
  // Seeding called mark_opened for Work alone, so this time comes from the app's start. The 500
  // below shows that saving it left Work's entry unchanged.
  EXPECT_EQ((*on_disk)->vaults[1].last_opened_at, std::optional<std::uint64_t>(1'800'000'000));
  EXPECT_EQ((*on_disk)->vaults[0].last_opened_at, std::optional<std::uint64_t>(500));

  const auto unknown = app.vaults.registry->mark_opened("nope", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (Error{"not_found", "This vault is not in the list."}));
}

TEST(DesktopVaultList, ADamagedVaultsJsonIsSetAsideAndTheOwnerIsTold) {
  DesktopHarness h(list_only(), [&](const std::filesystem::path& data_dir) {
    make_vault_in(data_dir / "vault.db");
    // The temporary stream closes at the end of this statement, which puts the text on disk before
    // the callback returns.
    std::ofstream(data_dir / "vaults.json") << "{ not json";
  });
  auto& app = h.app();
  EXPECT_TRUE(app.status_text.starts_with("Tovrel could not use the vault list: ")) << app.status_text;
  EXPECT_EQ(app.status_tone, Tone::Note);
  // The list is rebuilt from the vault files, and the one vault opens.
  const auto entries = app.vaults.registry->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Personal");
  EXPECT_EQ(app.vaults.current, entries[0].id);
  EXPECT_TRUE(app.vault_open());
  // This read can succeed only if a valid list has replaced the broken text.
  auto on_disk = vaults::Registry::read(h.data_dir());
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ((*on_disk)->vaults.size(), 1u);
}

TEST(DesktopVaultList, ASaveThatFailsIsReportedWithTheRegistrysReason) {
  testing::TempDir elsewhere;
  { std::ofstream(elsewhere / "file") << "x"; }
  vault_list::FileRegistry list{vaults::Registry{}};
  // A regular file stands where the path needs a folder, so the save fails whatever rights the
  // user running the test has.
  const auto saved = list.save(elsewhere / "file" / "data");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "io");
  EXPECT_TRUE(saved.error().message.starts_with("the vault list cannot be read or written (")) << saved.error().message;
}

// The sync poll rebuilds its plan only when the revision moves, so every change must move it and
// no other list may ever show the same number.
TEST(DesktopVaultList, EveryChangeOfTheListMovesItsRevisionAndNoTwoListsShareOne) {
  testing::TempDir dir;
  vault_list::FileRegistry list{vaults::Registry{}};
  vault_list::FileRegistry other{vaults::Registry{}};
  ASSERT_TRUE(list.revision() && other.revision());
  EXPECT_NE(list.revision(), other.revision());

  // Both starting numbers count as seen, so a change that lands on the other list's number fails
  // too.
  std::vector<std::uint64_t> seen{*list.revision(), *other.revision()};
  const auto moved = [&](std::string_view what) {
    const std::uint64_t now = *list.revision();
    EXPECT_EQ(std::ranges::count(seen, now), 0) << what;
    seen.push_back(now);
  };
  const auto id = list.add("Work", make_vault_in(dir / "work.db"), 10);
  ASSERT_TRUE(id);
  moved("add");
  ASSERT_TRUE(list.set_sync_link(*id, vaults::SyncLink::make(*id, dir / "Dropbox", "Work.tovrel")));
  moved("sync link");
  // Removing the link brings the list back to its content after the add. A revision computed from
  // the content alone would repeat that earlier number here.
  ASSERT_TRUE(list.set_sync_link(*id, std::nullopt));
  moved("sync link removed");
  ASSERT_TRUE(list.rename(*id, "Office"));
  moved("rename");
  ASSERT_TRUE(list.mark_opened(*id, 20));
  moved("opened");
  ASSERT_TRUE(list.remove(*id));
  moved("remove");

  // Reading and saving change nothing in the list, so they must not cause a rebuild of the plan.
  const std::uint64_t before = *list.revision();
  (void)list.entries();
  (void)list.sync_link(*id);
  (void)list.save(dir.path());
  EXPECT_EQ(list.revision(), before);
}

}  // namespace
}  // namespace tovrel::desktop
