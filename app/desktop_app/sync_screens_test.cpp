// The folder sync sheets, the sync settings section and the open-a-synced-vault screen,
// driven headless through the real app: two HOMEs whose Dropbox folders are one shared
// folder, folder sync turned on and off from the Sync group's picker and sheets, and the
// synced file adopted on the second HOME with the typed passphrase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
using ui::kit::Key;

using testing::type_into;
using testing::kMarker;

// This passphrase carries `kMarker`, the text the freed-memory scan in the adoption test looks
// for, so a block freed with the passphrase still in it can be recognised.
const std::string kMarkedPassphrase = fmt::format("correct horse {} staple", kMarker);

// Goes up three levels, so "/h/a/b/c" gives "/h". It holds only while the data directory lies
// exactly three levels below HOME and the path has no trailing slash, which would use up one of
// the steps.
fs::path home_of(const fs::path& data_dir) { return data_dir.parent_path().parent_path().parent_path(); }

// A HOME whose Dropbox folder is `shared`, made before the app looks for its sync folders.
std::unique_ptr<testing::DesktopHarness> harness_with(const fs::path& shared) {
  // HOME has to exist before the link is made, because creating a symlink does not create its
  // parent directories. Two harnesses given the same `shared` have different Dropbox paths that
  // lead to the same files.
  return std::make_unique<testing::DesktopHarness>(testing::listed_deps(), [&](const fs::path& data) {
    fs::create_directories(home_of(data));
    fs::create_directory_symlink(shared, home_of(data) / "Dropbox");
  });
}

// Creates the vault file, lists it, then unlocks it. Listing needs the session's vault path, so it
// comes after the creation. The checks are EXPECTs because a gtest ASSERT cannot be used in a
// function that returns a value; if listing fails, the returned id may be empty.
std::string open_vault(testing::DesktopHarness& h, std::string_view name) {
  DesktopApp& app = h.app();
  EXPECT_TRUE(app.session().create_file((h.home() / "v.db").string(), kMarkedPassphrase));
  app.list_open_vault(name);
  EXPECT_TRUE(app.session().unlock_checked(kMarkedPassphrase, false, 0, 2));
  (void)app.sync_after_unlock();
  h.ui_frames(2);
  return app.vaults.current.value_or("");
}

void add_item(DesktopApp& app, std::string title) {
  // The title is moved out inside the callback, so the callback is good for one run only.
  EXPECT_TRUE(app.session().with_vault([&](vault::Vault& v) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("a value")), true});
    EXPECT_TRUE(v.add(std::move(d)));
  }));
}

// Opens the picker showing `face` and clicks its row `row`.
void pick(testing::DesktopHarness& h, std::string_view face, std::string_view row) {
  // An ASSERT here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. `face` is what the picker shows now: "Off",
  // a known folder's label, or a full path.
  ASSERT_TRUE(h.press(face)) << face;
  // The rows can be pressed only once the opened menu has been drawn.
  h.ui_frames(2);
  ASSERT_TRUE(h.press(row)) << row;
  h.ui_frames(2);
}

template <class S>
bool sheet_is(DesktopApp& app) {
  // The optional is tested first, since reading an empty one is undefined. With no sheet open the
  // answer is false for every `S`.
  return app.ui_state().sheet && std::holds_alternative<S>(*app.ui_state().sheet);
}

void open_settings(testing::DesktopHarness& h) {
  h.events().tap(Key::Comma, ui::kit::ctrl_mod);
  h.ui_frames(3);
}

TEST(FolderSyncSection, ThePickerTurnsFolderSyncOnAndTheSheetsMoveAndEndIt) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  const std::string id = open_vault(*h, "Personal");
  open_settings(*h);

  ASSERT_NO_FATAL_FAILURE(pick(*h, "Off", "Dropbox"));
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d syncs with Dropbox as Personal.tovrel. On your other computer, select "
                             "\u201cUse a vault from another computer\u201d.");
  // The file is looked for through `shared`, not through HOME: the picker's Dropbox row stands for
  // the Tovrel folder inside Dropbox, and the symlink makes both paths one directory.
  EXPECT_TRUE(fs::exists(shared.path() / "Tovrel" / "Personal.tovrel"));
  // Each round draws a frame and then reads the status again. The status is optional, so it is
  // tested before its kind is asked for.
  ASSERT_TRUE(h->frames_until([&] {
    h->ui_frame();
    auto status = app.sync_status_of(id);
    return status && status->is<sync_worker::UiStatus::Synced>();
  })) << "the row's status comes to saved";

  // A folder typed in the choose-folder sheet: a relative one is refused and the sheet stays.
  const fs::path other = h->home() / "Other";
  // The folder really exists under HOME, so the refusal of the typed "Other" below is about the
  // relative form and not about a missing folder.
  fs::create_directories(other);
  ASSERT_NO_FATAL_FAILURE(pick(*h, "Dropbox", "Choose folder\u2026"));
  ASSERT_TRUE(sheet_is<ui::sheets::SyncChooseFolder>(app));
  ASSERT_NO_FATAL_FAILURE(type_into(*h, "sync-folder", "Other"));
  ASSERT_TRUE(h->press("Sync here"));
  h->ui_frames(2);
  EXPECT_EQ(app.status_text, "Type the absolute path of a folder.");
  EXPECT_TRUE(sheet_is<ui::sheets::SyncChooseFolder>(app)) << "the sheet stays with the text";
  ASSERT_NO_FATAL_FAILURE(type_into(*h, "sync-folder", other.string()));
  // The accepted path is submitted with Return, while the refused one used the button, so both
  // ways are covered. The last callable returns true whatever happened, so the outcome is judged
  // by the checks that follow.
  testing::retried_while_synced(
      app,
      [&] {
        h->events().tap(Key::Enter);
        h->ui_frames(3);
      },
      [] { return true; });
  EXPECT_FALSE(app.ui_state().sheet) << app.status_text;
  // The move is read from the registry, not from the screen: the vault keeps its id, and its link
  // now points to the new folder.
  auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->folder, other);
  EXPECT_TRUE(fs::exists(other / "Personal.tovrel"));
  // The typed text goes once it is accepted, unlike after the refusal, where the sheet keeps it
  // for correction.
  EXPECT_TRUE(app.sync_screens_state.folder_text.empty());

  // Off asks first; the turn-off sheet ends sync and leaves the synced copy where it is.
  ASSERT_NO_FATAL_FAILURE(pick(*h, other.string(), "Off"));
  // The picker was found by the full path because this folder has no label of its own, and
  // `folder_label` then falls back to the path.
  ASSERT_TRUE(sheet_is<ui::sheets::SyncTurnOff>(app));
  ASSERT_TRUE(h->press("Turn off"));
  h->ui_frames(2);
  EXPECT_EQ(app.status_text,
            fmt::format("Sync of \u201cPersonal\u201d is off. The synced copy Personal.tovrel stays in {}.", other.string()));
  EXPECT_FALSE(app.ui_state().sheet);
  // Only the link is gone. The next check finds the file still in place, which is what the status
  // text promises.
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
  EXPECT_TRUE(fs::exists(other / "Personal.tovrel"));
  h->ui_frames(2);
  EXPECT_TRUE(h->find("Off")) << "the picker shows sync off";
}

TEST(FolderSyncSection, ADamagedSyncedCopyIsReplacedFromItsNotice) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  const std::string id = open_vault(*h, "Personal");
  // Sync is turned on by a direct call here. The path goes through this HOME's symlink, so the
  // copy appears under `shared`, where the test damages it.
  auto enabled = app.sync_enable(id, home_of(h->data_dir()) / "Dropbox" / "Tovrel");
  ASSERT_TRUE(enabled) << enabled.error();
  const fs::path file = shared.path() / "Tovrel" / "Personal.tovrel";
  {
    // A page in the middle of the copy no longer passes its check.
    std::fstream damaged(file, std::ios::binary | std::ios::in | std::ios::out);
    // Opening with both in and out keeps the old content instead of truncating it. In a file of
    // 40960 bytes the write covers bytes 20480 to 20735, so the length stays the same and only the
    // content is wrong. The inner scope closes the stream, which flushes the bytes before the sync
    // pass.
    damaged.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    damaged << std::string(256, 'x');
  }
  // The damage is noticed by a sync pass; without this one the status could still be that of the
  // good copy.
  testing::folder_sync_now(app);
  open_settings(*h);
  auto status = app.sync_status_of(id);
  ASSERT_TRUE(status && status->is<sync_worker::UiStatus::Damaged>()) << app.status_text;
  ASSERT_TRUE(h->press("Replace with this computer's vault\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(sheet_is<ui::sheets::SyncReplace>(app));
  testing::retried_while_synced(
      app,
      [&] {
        // A failed ASSERT here leaves the lambda only, not the test, so the status and sheet
        // checks below still run.
        ASSERT_TRUE(h->press("Replace"));
        h->ui_frames(2);
      },
      [] { return true; });
  EXPECT_EQ(app.status_text, "The synced copy has the vault of this computer now.");
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_FALSE(app.sync.notice) << "the notice about the replaced copy goes";
  // This pass writes its own status text over the sheet's, so the text checked next tells how the
  // pass went on the replaced copy.
  testing::folder_sync_now(app);
  EXPECT_EQ(app.status_text, "Saved to the sync folder on this computer.") << "the folder holds a good copy again";
}

TEST(FolderSyncSection, TheSidebarNamesTheSyncFolderAndTheBannerAsksForThePassphraseChangedElsewhere) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  const std::string id = open_vault(*h, "Personal");
  h->ui_frames(2);
  // The row is found by its whole accessible name, which joins the vault's name and its place. The
  // place is the part that changes during this test.
  EXPECT_TRUE(h->find("Vault Personal, On this computer")) << "a vault without sync";
  ASSERT_TRUE(app.sync_enable(id, home_of(h->data_dir()) / "Dropbox" / "Tovrel"));
  testing::folder_sync_now(app);
  h->ui_frames(2);
  EXPECT_TRUE(h->find("Vault Personal, Dropbox")) << "a folder-synced vault names its folder";

  // Another Mac changed the passphrase of the synced copy.
  const fs::path file = shared.path() / "Tovrel" / "Personal.tovrel";
  {
    // The copy is opened as an ordinary vault file, past the app, which still knows only the old
    // passphrase. The scope ends before the next sync pass, so the file is closed by then.
    auto copy = vault::Vault::open(file);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->unlock(kMarkedPassphrase));
    ASSERT_TRUE(copy->change_passphrase(kMarkedPassphrase, "a passphrase from the other computer"));
  }
  testing::folder_sync_now(app);
  h->ui_frames(2);
  auto status = app.sync_status_of(id);
  ASSERT_TRUE(status && status->is<sync_worker::UiStatus::NeedsPassphrase>()) << app.status_text;
  EXPECT_TRUE(h->find("Vault Personal, Needs the new passphrase"));
  // The item view's only passphrase button is the banner's.
  ASSERT_TRUE(h->press("Type the new passphrase\u2026")) << "the banner above the item detail";
  h->ui_frames(2);
  EXPECT_TRUE(sheet_is<ui::sheets::SyncNewPassphrase>(app));
}

// The vault list of Settings › Vault: a vault's location alone while it does not sync, then
// followed by the folder it syncs through.
TEST(FolderSyncSection, TheVaultListNamesTheSyncFolderAfterTheVaultsLocation) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  const std::string id = open_vault(*h, "Personal");
  const char* home = std::getenv("HOME");
  // The expected text comes from a call to `short_location`, so the test does not depend on where
  // the temporary HOME lies. An unset HOME becomes nullopt, because a path must not be built from
  // a null pointer.
  const std::string location = ui::vaults::short_location(
      h->home() / "v.db", home ? std::optional<fs::path>(home) : std::nullopt, h->data_dir());
  open_settings(*h);
  EXPECT_TRUE(h->find(location)) << location;
  ASSERT_TRUE(app.sync_enable(id, home_of(h->data_dir()) / "Dropbox" / "Tovrel"));
  testing::folder_sync_now(app);
  h->ui_frames(2);
  EXPECT_TRUE(h->find(location + " \u00b7 Dropbox"));
  // The new text still begins with the location, so this holds only because `find` compares whole
  // labels.
  EXPECT_FALSE(h->find(location));
}

// Fills the create-a-vault form of the start page; the sync choice is the caller's.
void fill_create_form(testing::DesktopHarness& h, std::string_view name) {
  // A failure in `type_into` is passed up one level at a time: it ends this helper, and the
  // caller's own wrapper then ends the test.
  ASSERT_NO_FATAL_FAILURE(type_into(h, "vault-create-name", name));
  ASSERT_NO_FATAL_FAILURE(type_into(h, "vault-passphrase", kMarkedPassphrase, true));
  ASSERT_NO_FATAL_FAILURE(type_into(h, "vault-passphrase-repeat", kMarkedPassphrase, true));
}

TEST(FolderSyncSection, TheCreateFormTurnsFolderSyncOnForTheNewVaultOrSaysWhyNot) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Create my first vault"));
  h->ui_frames(3);
  // The form is filled first: its focused field must not close the picker's menu.
  ASSERT_NO_FATAL_FAILURE(fill_create_form(*h, "Personal"));
  ASSERT_NO_FATAL_FAILURE(pick(*h, "Off", "Dropbox"));
  ASSERT_TRUE(h->press("Create vault"));
  h->ui_frames(2);
  EXPECT_EQ(app.status_text,
            "Your vault is ready. Add your first credential, then make a backup in Settings. Folder sync is on for "
            "Dropbox.");
  EXPECT_TRUE(fs::exists(shared.path() / "Tovrel" / "Personal.tovrel"));
  ASSERT_TRUE(app.vaults.current);
  // The link is asked for by the id in `current`, so sync must be on for the vault just created
  // and not merely for some entry in the list.
  EXPECT_TRUE(app.vaults.registry->sync_link(*app.vaults.current));

  // A second vault whose typed folder cannot be used is made all the same, without sync.
  app.lock_vault();
  h->ui_frames(2);
  // The page is set directly; page 1 holds the create form that the next step fills.
  app.start().start_page = 1;
  h->ui_frames(2);
  ASSERT_NO_FATAL_FAILURE(fill_create_form(*h, "Work"));
  ASSERT_NO_FATAL_FAILURE(pick(*h, "Off", "Choose folder\u2026"));
  ASSERT_TRUE(h->find("Off")) << "the picker reads Off while a folder is typed";
  ASSERT_NO_FATAL_FAILURE(type_into(*h, "sync-create-folder", "not/absolute"));
  ASSERT_TRUE(h->press("Create vault"));
  h->ui_frames(2);
  // Only the start and the end of the message are fixed. The reason between them is left open, so
  // a change in its wording does not break the test.
  EXPECT_TRUE(app.status_text.starts_with("The vault is ready, but sync is off: ")) << app.status_text;
  EXPECT_TRUE(app.status_text.ends_with(" Turn it on later in Settings > Vault > Sync.")) << app.status_text;
  ASSERT_TRUE(app.vaults.current);
  EXPECT_EQ(app.current_vault_name(), "Work");
  // "Work" is current but has no link, so the unusable folder stopped the sync and not the
  // creation.
  EXPECT_FALSE(app.vaults.registry->sync_link(*app.vaults.current));
  EXPECT_TRUE(app.sync_ui().folder_text.empty()) << "the typed folder goes with the creation";
}

// A folder typed from the home folder, as its hint shows it, is the folder under HOME.
TEST(FolderSyncSection, AFolderTypedFromTheHomeFolderSyncsThere) {
  testing::TempDir shared;
  auto h = harness_with(shared.path());
  DesktopApp& app = h->app();
  const std::string id = open_vault(*h, "Personal");
  open_settings(*h);
  const fs::path synced = h->home() / "Synced";
  fs::create_directories(synced);
  ASSERT_NO_FATAL_FAILURE(pick(*h, "Off", "Choose folder\u2026"));
  ASSERT_TRUE(sheet_is<ui::sheets::SyncChooseFolder>(app));
  ASSERT_NO_FATAL_FAILURE(type_into(*h, "sync-folder", "~/Synced"));
  testing::retried_while_synced(
      app,
      [&] {
        ASSERT_TRUE(h->click("Sync here"));
        h->ui_frames(2);
      },
      [] { return true; });
  EXPECT_FALSE(app.ui_state().sheet) << app.status_text;
  auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link) << app.status_text;
  // The link is compared with the full path, so the tilde must have been replaced before the
  // folder was stored.
  EXPECT_EQ(link->folder, synced);
  EXPECT_TRUE(fs::exists(synced / "Personal.tovrel"));
}

// Adopts the selected file with `passphrase`, by the button or by Return in the field, and
// waits for the task.
void use_vault(testing::DesktopHarness& h, std::string_view passphrase, bool by_return = false) {
  ASSERT_NO_FATAL_FAILURE(type_into(h, "vault-passphrase", passphrase, true));
  if (by_return) {
    h.events().tap(Key::Enter);
    // One frame only: the next check must still see the task running, and further frames could let
    // it finish first.
    h.ui_frames(1);
    ASSERT_TRUE(h.app().sync_adopting()) << "Return in the field submits";
  } else {
    ASSERT_TRUE(h.press("Use this vault"));
  }
  // Adoption runs as a task over several frames, so the result is not known right after the
  // submit. The wait ends on success and on refusal alike, and the caller checks which it was.
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return !h.app().sync_adopting();
  }));
  h.ui_frames(2);
}

TEST(OpenSyncedVault, ASecondMacAdoptsTheSyncedFileWithThePassphraseAndLeavesNoCopyOfIt) {
  testing::TempDir shared;
  {
    // The first app lives only in this scope, so it is gone before the second starts and the
    // second has just the file to work from. The item is added before sync is turned on, so the
    // first copy already holds it.
    auto a = harness_with(shared.path());
    const std::string id = open_vault(*a, "Work");
    add_item(a->app(), "Made on the first Mac");
    auto enabled = a->app().sync_enable(id, home_of(a->data_dir()) / "Dropbox" / "Tovrel");
    ASSERT_TRUE(enabled) << enabled.error();
  }
  const fs::path file = shared.path() / "Tovrel" / "Work.tovrel";
  ASSERT_TRUE(fs::exists(file));

  auto b = harness_with(shared.path());
  DesktopApp& app = b->app();
  b->ui_frames(2);
  ASSERT_TRUE(b->press("Use a vault from another computer\u2026"));
  b->ui_frames(3);
  // The list is optional, so it is asserted to exist before the next line reads its size.
  ASSERT_TRUE(app.sync_screens_state.open_files);
  ASSERT_EQ(app.sync_screens_state.open_files->size(), 1u) << "the synced file is listed";
  ASSERT_TRUE(b->press("Work.tovrel"));
  b->ui_frames(2);
  EXPECT_TRUE(b->find("Work.tovrel, Selected")) << "the row carries the Selected tag";
  EXPECT_EQ(app.start().vault_name_input, "Work") << "the name comes from the file";

  struct Case {
    std::string passphrase;
    std::string status;
  };
  const std::vector<Case> refused = {
      {"", "Type the passphrase of the vault."},
      {fmt::format("wrong {}", kMarker),
       "The passphrase does not open this synced vault, or the file is damaged. Nothing changed on this computer."},
  };
  // Started after `refused` is built: the vector copies its initializer list, and the destroyed
  // originals would free blocks that hold the marker. `refused` itself outlives the last look at
  // the hits.
  testing::FreedMarkerScan scan(kMarker);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.status);  // never the passphrase: the trace's copy would be freed
    // The empty case types nothing and waits for no task, because its refusal is expected within
    // two frames. The wrong passphrase goes through the whole task.
    if (c.passphrase.empty()) {
      ASSERT_TRUE(b->press("Use this vault"));
      b->ui_frames(2);
    } else {
      ASSERT_NO_FATAL_FAILURE(use_vault(*b, c.passphrase));
    }
    EXPECT_EQ(app.status_text, c.status);
    EXPECT_TRUE(app.vaults.registry->entries().empty()) << "no vault was added";
    EXPECT_EQ(app.start().start_page, 4) << "the screen stays with its selection";
    EXPECT_TRUE(app.sync_screens_state.selected_file);
  }
  EXPECT_TRUE(b->find("Retry")) << "after an error the list's button reads Retry";

  ASSERT_NO_FATAL_FAILURE(use_vault(*b, kMarkedPassphrase, true));
  EXPECT_EQ(app.status_text, "\u201cWork\u201d is on this computer. Folder sync is on for Dropbox.");
  ASSERT_TRUE(app.vaults.current);
  EXPECT_FALSE(app.session().is_locked());
  EXPECT_TRUE(testing::has_item(app, "Made on the first Mac"));
  auto link = app.vaults.registry->sync_link(*app.vaults.current);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->file, "Work.tovrel");
  // The link holds this HOME's own Dropbox path, not the first one's, though both lead to the same
  // file.
  EXPECT_EQ(link->folder, home_of(b->data_dir()) / "Dropbox" / "Tovrel");
  EXPECT_EQ(app.start().start_page, 0);
  // Every byte of the buffer is checked, not just those up to the first zero, so text left behind
  // a terminator would be found too.
  for (std::size_t i = 0; i < app.start().passphrase_input.size(); ++i) {
    ASSERT_EQ(app.start().passphrase_input.data()[i], 0) << "the field is wiped";
  }
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the typed passphrase";

  // A change on this computer reaches the synced file.
  add_item(app, "Made on the second Mac");
  testing::folder_sync_now(app);
  EXPECT_EQ(app.status_text, "Saved to the sync folder on this computer.");
}

TEST(SyncWords, PickerRowsLabelsAndStateNames) {
  const std::vector<ui::sync::SyncFolder> folders = {{"Dropbox", "/h/Dropbox/Tovrel"}, {"iCloud Drive", "/h/i/Tovrel"}};
  std::vector<std::string> labels;
  for (const auto& [pick, label] : ui::sync::picker_choices(folders, true)) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Off", "Dropbox", "iCloud Drive", "Tovrel relay", "Choose folder\u2026"}));
  labels.clear();
  // The third argument adds the "Tovrel Connect" row between the relay and "Choose folder…"; the
  // call above shows that it is left out by default.
  for (const auto& [pick, label] : ui::sync::picker_choices(folders, true, true)) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Off", "Dropbox", "iCloud Drive", "Tovrel relay", "Tovrel Connect",
                                              "Choose folder\u2026"}));
  EXPECT_EQ(ui::sync::folder_label(folders, "/h/Dropbox/Tovrel/"), "Dropbox") << "a trailing slash is the same folder";
  EXPECT_EQ(ui::sync::folder_label(folders, "/elsewhere"), "/elsewhere");
  // The table marks the limits: 1 to 64 characters, with letters, digits, "-" and "_" accepted. 64
  // letters pass and 65 do not, and an empty text or one with a slash counts as off.
  for (const auto& [state, on] : std::vector<std::pair<std::string, bool>>{
           {"abc-DEF_09", true}, {"", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"a/b", false}}) {
    EXPECT_EQ(ui::sync::sync_is_on(state), on) << state;
  }
}

}  // namespace
}  // namespace tovrel::desktop
