// The window's screens driven headless through the real app on a temporary HOME: create a
// vault from the start screen, lock it with Ctrl+L, unlock it, and no typed byte left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/settings_state.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "desktop/ui/ui_prefs.hpp"
#include "desktop/ui/vaults/vault_settings.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/hand_click.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/window_texts.hpp"

namespace tovrel::desktop {
namespace {

constexpr int kEnter = 257;
using testing::kPassphrase;
using testing::open_unlocked;

using ui::kit::Key;

// Types into the focused field, then presses Return, a frame each.
void type_and_return(testing::DesktopHarness& h, std::string_view text) {
  h.events().type(text);
  h.ui_frame();
  h.events().tap(Key::Enter);
  h.ui_frames(2);
}

// The app with its real vault list in the temporary data folder.
DesktopDeps listed() {
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  return deps;
}

bool unlocked(DesktopApp& app) { return app.session().vault_path() && !app.session().is_locked(); }

// Nothing the owner typed into a passphrase field is left in the toolkit's edit state.
bool no_horse_bytes_left() {
  const ImGuiInputTextState& s = ImGui::GetCurrentContext()->InputTextState;
  const std::string_view needle = "horse";
  auto holds = [&](const char* data, int size) {
    return data && size > 0 && std::string_view(data, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
  };
  return !holds(s.TextA.Data, s.TextA.Capacity) && !holds(s.InitialTextA.Data, s.InitialTextA.Capacity);
}

TEST(Window, CreatesAVaultLocksItWithCtrlLAndUnlocksItLeavingNoTypedBytes) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  h.ui_frames(2);
  EXPECT_FALSE(app.session().vault_path());
  ASSERT_TRUE(h.press("Create my first vault"));
  h.ui_frames(3);
  EXPECT_EQ(app.start().start_page, 1);
  type_and_return(h, "Work");  // Return in Name moves on to the passphrase
  type_and_return(h, kPassphrase);
  type_and_return(h, kPassphrase);  // Return in Repeat creates the vault
  ASSERT_TRUE(unlocked(app)) << app.status_text << "/" << app.start().vault_name_input;
  EXPECT_EQ(app.status_text, "Your vault is ready. Add your first credential, then make a backup in Settings.");
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_repeat_input).empty());
  EXPECT_TRUE(no_horse_bytes_left());
  ASSERT_EQ(app.vault_rows().size(), 1u);
  EXPECT_EQ(app.vault_rows()[0].name, "Work");

  h.events().tap(Key::L, ui::kit::ctrl_mod);
  h.ui_frame();
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_TRUE(app.session().vault_path());

  h.ui_frames(3);  // the unlock page puts the focus in the passphrase by itself
  type_and_return(h, kPassphrase);
  EXPECT_TRUE(unlocked(app)) << app.status_text;
  EXPECT_EQ(app.status_text, "The vault is unlocked.");
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
  EXPECT_TRUE(no_horse_bytes_left());
}

TEST(Window, AWrongPassphraseShowsTheErrorAndEmptiesTheField) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  const auto path = h.home() / "v.db";
  ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
  h.ui_frames(3);
  ASSERT_TRUE(h.find("Unlock"));
  type_and_return(h, "not the passphrase");
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.status_tone, Tone::Error);
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
}

TEST(Window, ClosingASheetWipesThePassphrasesItHeld) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  h.ui_frame();
  auto& buffer = app.start().restore_passphrase;
  std::memcpy(buffer.data(), "a backup secret", 15);
  const std::size_t capacity = buffer.size();
  app.ui_state().sheet = ui::sheets::Restore{};
  ui::close_sheet(app);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_EQ(buffer.size(), capacity);  // the buffer stays, wiped
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + buffer.size(), [](std::uint8_t b) { return b == 0; }));
  ui::close_sheet(app);  // nothing open: harmless
}

TEST(Window, EscapeClosesTheOpenSheetAndItsWiping) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h.ui_frames(2);
  app.ui_state().sheet = ui::sheets::ChangePassphrase{};
  h.ui_frames(2);
  h.events().tap(Key::Escape);
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
}

TEST(Window, CtrlAltSHidesTheSidebarInAWideWindowAndFloatsItInANarrowOne) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  const auto prefs = h.data_dir() / "ui.json";
  ImGui::GetIO().DisplaySize = ImVec2(999, 800);
  h.ui_frame();
  h.events().tap(Key::S, ui::kit::Mods{false, true, true, false});
  h.ui_frame();
  EXPECT_TRUE(app.ui_state().sidebar_float_open);
  EXPECT_FALSE(app.ui_state().sidebar_hidden);
  EXPECT_FALSE(std::filesystem::exists(prefs));

  ImGui::GetIO().DisplaySize = ImVec2(1000, 800);
  h.ui_frame();
  EXPECT_FALSE(app.ui_state().sidebar_float_open);  // a wide window closes the floating sidebar
  h.events().tap(Key::S, ui::kit::Mods{false, true, true, false});
  h.ui_frame();
  EXPECT_TRUE(app.ui_state().sidebar_hidden);
  EXPECT_TRUE(ui_prefs::UiPrefs::load(prefs).sidebar_hidden);
}

TEST(Window, ANoteFadesAfterItsTimeAndAnErrorStaysUntilEscape) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  auto shown = [&] { return app.ui_state().toast_dismissed != app.status_serial; };
  h.ui_frame();
  app.set_note("Saved.");
  h.ui_frame();
  EXPECT_TRUE(shown());
  h.clocks().advance(std::chrono::milliseconds(4800));
  h.ui_frame();
  EXPECT_TRUE(shown());  // fading
  EXPECT_EQ(h.ctx().earliest_delay(), std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(16)));
  h.clocks().advance(std::chrono::milliseconds(100));
  h.ui_frames(2);
  EXPECT_FALSE(shown());

  app.set_note("Saved.");  // the same text with a new counter starts again
  h.ui_frame();
  EXPECT_TRUE(shown());

  app.set_err("It failed.");
  h.ui_frame();
  h.clocks().advance(std::chrono::seconds(60));
  h.ui_frames(2);
  EXPECT_TRUE(shown());
  h.events().tap(Key::Escape);
  h.ui_frames(2);
  EXPECT_FALSE(shown());
}

TEST(Window, TheMenuSnapshotReadsTheSelectedIdAsANumber) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  h.ui_frame();
  app.selected_item() = "+12";
  EXPECT_EQ(ui::native_menu_context(app, {}).selected_ids, std::vector<std::uint64_t>{12});
  app.selected_item() = "12a";
  EXPECT_TRUE(ui::native_menu_context(app, {}).selected_ids.empty());
  app.ui_state().multi_selection = {3, 5};
  EXPECT_EQ(ui::native_menu_context(app, {}).selected_ids, (std::vector<std::uint64_t>{3, 5}));
}

TEST(Window, CtrlNOpensTheNewCredentialSheetOnlyWhileNoSheetIsOpen) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  app.place() = Agents{};
  h.events().tap(Key::N, ui::kit::ctrl_mod);
  h.ui_frame();
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::NewCredential>(*app.ui_state().sheet));
  EXPECT_EQ(app.place(), Place{CredentialList{}});
  app.ui_state().sheet = ui::sheets::Backup{};
  h.events().tap(Key::N, ui::kit::ctrl_mod);
  h.ui_frame();
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Backup>(*app.ui_state().sheet));
}

TEST(Window, LockingOnTheSettingsPageComesBackToAllCredentials) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  h.events().tap(Key::Comma, ui::kit::ctrl_mod);
  h.ui_frame();
  EXPECT_EQ(app.place(), Place{Settings{}});
  app.ui_state().multi_selection = {1};
  h.events().tap(Key::L, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.place(), Place{CredentialList{}});
  EXPECT_TRUE(app.ui_state().multi_selection.empty());
}

TEST(Window, TheRenameSheetSavesWithTheTypedNameAndCancelEmptiesIt) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string id = *app.current_vault_id();
  ui::vaults::apply(app, ui::vaults::OpenSheet{ui::vaults::Rename{id}});
  EXPECT_EQ(app.rename_text(), "Personal");
  h.ui_frames(3);
  ASSERT_TRUE(h.find("Save"));
  h.events().push(ui::kit::InputEvent::edit_command(ui::kit::EditCommand::SelectAll));
  h.ui_frame();
  h.events().type("Team");
  h.ui_frame();
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_EQ(app.vault_rows()[0].name, "Team");
  EXPECT_EQ(app.status_text, "The vault is now \u201cTeam\u201d.");

  ui::vaults::apply(app, ui::vaults::OpenSheet{ui::vaults::Rename{id}});
  h.ui_frames(2);
  h.events().push(ui::kit::InputEvent::edit_command(ui::kit::EditCommand::SelectAll));
  h.ui_frame();
  h.events().tap(Key::Backspace);
  h.ui_frame();
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_TRUE(app.ui_state().sheet);  // refused: the sheet stays with what was typed
  EXPECT_EQ(app.status_tone, Tone::Error);
  ASSERT_TRUE(h.press("Cancel"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_TRUE(app.rename_text().empty());
}

TEST(Window, TheOpenVaultStaysInTheListAndShowInFinderReportsAFailure) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string id = *app.current_vault_id();
  EXPECT_FALSE(app.remove_vault(id));
  EXPECT_EQ(app.status_text, "The open vault stays in the list. Open another vault first, then remove this one.");
  auto reveal = std::make_shared<platform::FakeFileReveal>();
  reveal->error = "No such file or directory";
  app.file_reveal = reveal;
  ui::vaults::apply(app, ui::vaults::ShowFile{h.home() / "v.db"});
  EXPECT_EQ(reveal->shown.size(), 1u);
  EXPECT_EQ(app.status_text, fmt::format("Tovrel cannot show {} (No such file or directory).", (h.home() / "v.db").string()));
}

TEST(Window, TouchIdStartsByItselfOncePerVaultAndOnlyInAFocusedWindow) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  const auto path = h.home() / "v.db";
  ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
  // The scripted setting check: Touch ID unlock is on for this file.
  app.flows.unlock_setting_reader = [](const std::filesystem::path&) { return true; };
  app.flows.refresh_unlock_setting(path, {});
  ASSERT_TRUE(h.frames_until([&] { return app.touch_id().enabled.has_value(); }));
  testing::DesktopHarness::FrameInput background;
  background.focused = false;
  h.ui_frame(background);
  EXPECT_FALSE(app.touch_id().auto_started);  // a window in the background does not start it
  const auto serial = app.status_serial;
  h.ui_frame();
  EXPECT_TRUE(app.touch_id().auto_started);
  // Linux has no biometric unlock: the start ends at once in a message, the passphrase stays.
  EXPECT_EQ(app.status_serial, serial + 1);
  EXPECT_EQ(app.status_text.rfind("This computer has no Touch ID", 0), 0u) << app.status_text;
  h.ui_frames(3);
  EXPECT_EQ(app.status_serial, serial + 1);  // not again by itself for the same vault
  ASSERT_TRUE(h.find("Unlock with Touch ID"));
  ASSERT_TRUE(h.press("Unlock with Touch ID"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_serial, serial + 2);  // the button still starts it
}

TEST(Window, NavigatingDropsTheMultiSelectionButTheGearButtonKeepsIt) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  DesktopApp& app = h.app();
  app.ui_state().multi_selection = {1, 2};
  app.show_archived() = true;
  ASSERT_TRUE(h.press("Settings  Ctrl+,"));
  h.ui_frames(2);
  EXPECT_EQ(app.place(), Place{Settings{}});
  EXPECT_EQ(app.ui_state().multi_selection.size(), 2u);
  app.selected_item() = "7";
  ui::sidebar::navigate(app, SharedVaultPlace{"s1"});
  EXPECT_TRUE(app.ui_state().multi_selection.empty());
  EXPECT_FALSE(app.show_archived());
  EXPECT_FALSE(app.selected_item());
  app.ui_state().multi_selection = {4};
  ui::sidebar::navigate(app, SharedVaultPlace{"s1"});  // the same place keeps it
  EXPECT_EQ(app.ui_state().multi_selection.size(), 1u);
  app.ui_state().selected_agent = 9;
  ui::sidebar::navigate(app, Agents{});
  EXPECT_FALSE(app.ui_state().selected_agent);
}

TEST(Window, BrowseOpensTheFilePanelAndTakesTheChosenPath) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  auto panels = std::make_shared<platform::FakeFilePanels>();
  app.file_picker_state = ui::files::FilePickerState(panels);
  h.ui_frame();
  ASSERT_TRUE(h.press("Open a local vault file\u2026"));
  h.ui_frames(2);
  EXPECT_EQ(app.start().start_page, 2);
  ASSERT_TRUE(h.press("Browse\u2026"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return !panels->shared()->requests.empty();
  }));
  EXPECT_EQ(panels->shared()->requests[0].title, "Select a vault file");
  EXPECT_EQ(panels->shared()->requests[0].directory, h.data_dir());  // the prefilled file's folder
  panels->shared()->answer = std::optional<std::filesystem::path>("/chosen/work.db");
  h.ui_frames(2);
  EXPECT_EQ(app.start().open_path_input, "/chosen/work.db");
  EXPECT_FALSE(app.file_picker_state.pending());
}

// A page is drawn where it stays: the create page, clicked into as soon as it shows, takes the
// typing in the field that was under the pointer.
TEST(Window, AQuickClickOnTheCreatePageLandsInTheFieldItShowed) {
  testing::DesktopHarness h(listed());
  h.ui_frames(3);
  const auto* button = h.find("Create my first vault");
  ASSERT_TRUE(button);
  h.hand_press(button->rect.GetCenter());
  h.ui_frame();  // the release opens the page
  ASSERT_EQ(h.app().start().start_page, 1);
  h.ui_frame();
  // The name field as the first frame of the page shows it, holding its suggestion.
  const auto* name = h.find("Personal");
  ASSERT_TRUE(name);
  const ImVec2 at = name->rect.GetCenter();
  h.hand_press(at);
  h.ui_frame();
  h.events().type("Work");
  h.ui_frames(2);
  EXPECT_EQ(h.app().start().vault_name_input, "Work");
  EXPECT_TRUE(ui::kit::secret_field_text(h.app().start().passphrase_input).empty());
  EXPECT_TRUE(ui::kit::secret_field_text(h.app().start().passphrase_repeat_input).empty());
  const auto* still = h.find("Personal");  // the field keeps its name
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->rect.Contains(at));
}

// After a vault is made on the welcome page, the create page opened again through the
// sidebar's vault switcher is a fresh page: nothing of the last vault stands in its fields.
TEST(Window, TheCreatePageOpenedFromTheSwitcherAfterAVaultWasMadeStartsEmpty) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  h.ui_frames(3);
  ASSERT_TRUE(testing::hand_click(h, "Create my first vault"));
  h.ui_frames(2);
  type_and_return(h, "Work");
  type_and_return(h, kPassphrase);
  type_and_return(h, kPassphrase);
  ASSERT_TRUE(unlocked(app)) << app.status_text;
  h.ui_frames(3);
  ASSERT_TRUE(testing::hand_click(h, "Vault Work"));
  ASSERT_TRUE(testing::hand_click(h, "New vault\u2026"));
  h.ui_frames(3);
  ASSERT_EQ(app.start().start_page, 1);
  const auto* name = h.find("For example Work");
  ASSERT_TRUE(name) << "no empty Name field";
  EXPECT_EQ(name->value, "");
  EXPECT_TRUE(name->focused) << "the focus is not in the Name field";
  ASSERT_TRUE(testing::hand_click(h, "Location"));
  h.ui_frames(2);
  const auto* file = h.find(app.new_vault_path("vault").string());
  ASSERT_TRUE(file) << "no File field showing the data folder's suggestion";
  EXPECT_EQ(file->value, "");
}

// A sheet opened by a hand's click has its layout settled in the frames that the window draws
// by itself after the click (two, and every frame the toolkit asks for): no field moves when the
// owner's next key or click brings another frame.
TEST(Window, ASheetOpenedByAClickIsDrawnWhereItStaysBeforeTheWindowGoesIdle) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  h.ui_frames(3);
  const auto* add = h.find("Add Login\u2026");
  ASSERT_TRUE(add);
  h.hand_press(add->rect.GetCenter());
  (void)ui::kit::take_repaint_request();
  // The window's loop: after the frame of an input, two frames more, and one more for every
  // frame whose drawing asked for a repaint.
  int settle = 3, drawn = 0;
  for (; settle > 0 && drawn < 60; ++drawn) {
    const int asked = h.ctx().repaints();
    h.ui_frame();
    --settle;
    const bool kit_asked = ui::kit::take_repaint_request();
    if (kit_asked || h.ctx().repaints() != asked) settle = std::max(settle, 1);
  }
  ASSERT_LT(drawn, 60) << "the sheet asks for frames without end";
  const auto* name = h.find("Name");
  ASSERT_TRUE(name) << "the New login sheet did not open";
  const ImRect idle = name->rect;
  h.ui_frames(10);
  const auto* later = h.find("Name");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rect.Min.y, idle.Min.y) << "the Name field moved after the window went idle";
  EXPECT_EQ(later->rect.Min.x, idle.Min.x);
  EXPECT_EQ(later->rect.Max.x, idle.Max.x);
}

// A message longer than the one before, set by a frame that no input woke (a task that
// ended), is drawn whole before the window goes idle: the toast's card is not left cut.
TEST(Window, ALongerMessageIsDrawnWholeBeforeTheWindowGoesIdle) {
  testing::DesktopHarness h(listed());
  open_unlocked(h);
  h.app().set_ok("Done.");
  h.ui_frames(5);
  h.app().set_ok("The backup is written. The vault is locked, and the command-line session ended.");
  (void)ui::kit::take_repaint_request();
  // The window's loop for a frame without input: it, and one more for every frame whose
  // drawing asked for a repaint.
  int settle = 1, drawn = 0;
  for (; settle > 0 && drawn < 60; ++drawn) {
    h.ui_frame();
    --settle;
    if (ui::kit::take_repaint_request()) settle = std::max(settle, 1);
  }
  const ImGuiWindow* toast = ImGui::FindWindowByName("tovrel-toast");
  ASSERT_TRUE(toast);
  const ImVec2 idle = toast->Size;
  h.ui_frames(3);
  EXPECT_EQ(toast->Size.x, idle.x) << "the toast was left cut when the window went idle";
  EXPECT_EQ(toast->Size.y, idle.y);
}

// Restore from a backup, reached from the unlock page and pressed as the owner does: a name
// the list already has and a wrong passphrase each say why and add nothing (the first keeps
// the typed passphrase, the second empties it); the right one lists the copy as a new vault,
// held locked, and the unlock page asks for it.
TEST(Window, RestoreFromABackupListsTheCopyLockedAndAFailedOneAddsNothing) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  const auto backup = h.home() / "work.backup";
  ASSERT_TRUE(app.session().create_file((h.home() / "work.db").string(), kPassphrase));
  app.list_open_vault("Work");
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  const auto made = app.session().backup_inner(backup.string(), std::nullopt);  // the vault locks after it
  ASSERT_TRUE(made) << made.error().message;
  const auto target = app.new_vault_target("", "Restored");
  ASSERT_TRUE(target);
  h.ui_frames(3);
  ASSERT_TRUE(h.click("Restore\u2026"));
  h.ui_frames(2);
  ASSERT_EQ(app.start().start_page, 3);
  auto type_into = [&](ui::kit::WidgetId field, std::string_view text) {
    ui::kit::request_focus(field);
    h.ui_frames(2);
    h.events().type(text);
    h.ui_frames(2);
  };
  type_into(ui::kit::text_field_id("vault-restore-source"), backup.string());
  const struct {
    std::string_view name, passphrase;
    bool keeps_passphrase;
  } refused[] = {{"Work", kPassphrase, true}, {"", "not the passphrase", false}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.passphrase);
    if (!c.name.empty()) type_into(ui::kit::text_field_id("vault-restore-name"), c.name);
    type_into(ui::kit::secret_field_id("vault-passphrase"), c.passphrase);
    ASSERT_TRUE(h.click("Restore"));
    EXPECT_EQ(app.status_tone, Tone::Error) << app.status_text;
    EXPECT_EQ(app.start().start_page, 3);
    EXPECT_EQ(app.vault_rows().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(target->second));
    EXPECT_EQ(ui::kit::secret_field_text(app.start().passphrase_input), c.keeps_passphrase ? c.passphrase : "");
    // The name field has lost the focus to the passphrase; the next case types after what is
    // kept, which is a wrong passphrase all the same.
    app.start().vault_name_input.clear();
  }
  type_into(ui::kit::secret_field_id("vault-passphrase"), kPassphrase);
  ASSERT_TRUE(h.click("Restore"));
  EXPECT_EQ(app.status_text, "The backup is restored. Unlock the vault, then review each credential.");
  const auto rows = app.vault_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(rows, [&](const ui::VaultRow& r) { return r.name == "Restored"; }));
  EXPECT_EQ(app.session().vault_path(), std::optional<std::filesystem::path>(target->second));
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
  h.ui_frames(2);
  EXPECT_EQ(app.start().start_page, 0);
  EXPECT_TRUE(h.find("Unlock"));
}

// The unlock page's vault picker and the missing-file notice (its buttons clicked as a hand
// does): the picker opens another listed vault, locked; a vault whose file is gone is refused with where
// it was looked for, "Try again" looks again, and "Remove from list" takes it off the list and
// leaves its file alone.
TEST(Window, TheUnlockPickerSwitchesVaultsAndAMissingFileLeavesTheListOnlyWhenAsked) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  const auto work = h.home() / "work.db", home = h.home() / "home.db", moved = h.home() / "elsewhere.db";
  for (const auto& [path, name] : {std::pair(work, "Work"), std::pair(home, "Home")}) {
    ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
    app.list_open_vault(name);
  }
  app.leave_vault();
  h.ui_frames(3);
  auto shown = [] {
    std::string out;
    for (const auto& n : ui::kit::access_list()) out += " [" + n.label + "]";
    return out;
  };
  // A hand clicks what it sees once it stays where it is.
  auto click_when_still = [&](std::string_view label) {
    std::optional<ImRect> last;
    for (int still = 0, frame = 0; frame < 120; ++frame) {
      h.ui_frame();
      const auto* node = h.find(label);
      still = node && last && node->rect.Min.x == last->Min.x && node->rect.Min.y == last->Min.y &&
              node->rect.Max.x == last->Max.x && node->rect.Max.y == last->Max.y ? still + 1 : 0;
      if (still == 3) return h.click(label);
      last = node ? std::optional(node->rect) : std::nullopt;
    }
    return false;
  };
  // The picker's face shows the vault to unlock; a click on it opens the list of vaults.
  ASSERT_TRUE(h.click("Home")) << shown();
  h.ui_frames(2);
  ASSERT_TRUE(h.click("Work")) << shown();
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "\u201cWork\u201d is open. Unlock it.");
  EXPECT_EQ(app.current_vault_name(), "Work");
  EXPECT_EQ(app.session().vault_path(), std::optional<std::filesystem::path>(work));
  EXPECT_TRUE(app.session().is_locked());

  std::filesystem::rename(home, moved);
  const std::string missing = fmt::format(
      "Tovrel cannot find the file of \u201cHome\u201d at {}. Move the file back, or remove the vault from the list. "
      "Tovrel does not delete a file.",
      home.string());
  ASSERT_TRUE(h.click("Work")) << shown();
  h.ui_frames(2);
  ASSERT_TRUE(h.click("Home")) << shown();
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, missing);
  EXPECT_EQ(app.current_vault_name(), "Work") << "the refused switch keeps the vault that was there";
  ASSERT_TRUE(click_when_still("Try again")) << shown();
  h.ui_frames(2);
  EXPECT_TRUE(app.missing_vault_id());
  EXPECT_EQ(app.vault_rows().size(), 2u) << "a missing file alone takes no vault off the list";
  ASSERT_TRUE(click_when_still("Remove from list")) << shown();
  h.ui_frames(2);
  const auto rows = app.vault_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Work");
  EXPECT_FALSE(h.find("Remove from list"));
  EXPECT_TRUE(std::filesystem::exists(moved));
  EXPECT_FALSE(h.find("Home")) << "the picker shows no vault once one is left";
}

// The Settings › Vault list as a hand uses it: a vault whose file is gone carries "File
// missing" on its own row, each row's menu offers what fits the row (the rows that need the
// file dimmed without it), "Remove from list…" asks first and Cancel keeps the vault, the
// sheet's "Remove from list" takes it off the list and leaves its file; switching to the
// vault whose file is missing opens the missing-file sheet, whose Close keeps the vault.
TEST(Window, TheVaultListRemovesAVaultFromItsMenuAndTagsAMissingFile) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  const auto home = h.home() / "home.db", old = h.home() / "old.db", moved = h.home() / "moved.db";
  for (const auto& [path, name] : {std::pair(home, "Home"), std::pair(old, "Old")}) {
    ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
    app.list_open_vault(name);
  }
  open_unlocked(h);  // "Personal", open and unlocked
  std::filesystem::rename(old, moved);
  const testing::WindowTexts texts;
  h.events().tap(Key::Comma, ui::kit::ctrl_mod);
  h.ui_frame();
  ASSERT_EQ(app.place(), Place{Settings{}});
  ASSERT_EQ(app.ui_state().settings.section, ui::settings::SettingsSection::Vault);
  auto shown = [] {
    std::string out;
    for (const auto& n : ui::kit::access_list()) out += " [" + n.label + "]";
    return out;
  };
  auto count = [](std::string_view label) {
    const auto& list = ui::kit::access_list();
    return std::ranges::count_if(list, [&](const ui::kit::AccessNode& n) { return n.label == label; });
  };
  // The file states are looked at on their own thread; the window shows them once known.
  for (int i = 0; i < 300 && count("File missing") == 0; ++i) {
    h.ui_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count("File missing"), 1) << shown();
  EXPECT_EQ(count("Open"), 2) << "the open vault's tag and the Open button of Home" << shown();
  const auto rect_of = [](std::string_view label) -> std::optional<ImRect> {
    for (const auto& n : ui::kit::detail::access_list_with_texts()) {
      if (n.label == label) return n.rect;
    }
    return std::nullopt;
  };
  const auto tag = rect_of("File missing"), name = rect_of("Old");
  ASSERT_TRUE(tag && name) << shown();
  EXPECT_NEAR(tag->GetCenter().y, name->GetCenter().y, 4.0f) << "the tag stands on the missing vault's row";

  struct MenuCase {
    const char* opener;
    std::vector<std::pair<const char*, bool>> rows;  // label, enabled
    const char* absent;
  };
  const MenuCase menus[] = {
      {"Personal actions", {{"Show in File Manager", true}, {"Rename\u2026", true}, {"Lock now", true}}, "Remove from list\u2026"},
      {"Home actions", {{"Show in File Manager", true}, {"Open", true}, {"Remove from list\u2026", true}}, "Lock now"},
      {"Old actions", {{"Show in File Manager", false}, {"Open", false}, {"Remove from list\u2026", true}}, "Lock now"},
  };
  auto menu_row = [](std::string_view label) -> const ui::kit::AccessNode* {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == label && n.role == ui::kit::Role::SelectableItem) return &n;
    }
    return nullptr;
  };
  for (const auto& m : menus) {
    ASSERT_TRUE(testing::hand_click(h, m.opener));
    h.ui_frames(2);
    for (const auto& [label, enabled] : m.rows) {
      const auto* row = menu_row(label);
      ASSERT_TRUE(row) << m.opener << ": " << label << shown();
      EXPECT_EQ(row->enabled, enabled) << m.opener << ": " << label;
    }
    EXPECT_FALSE(menu_row(m.absent)) << m.opener;
    h.events().tap(Key::Escape);
    h.ui_frames(2);
    ASSERT_FALSE(ui::kit::any_popup_open()) << m.opener;
  }

  ASSERT_TRUE(testing::hand_click(h, "Old actions"));
  h.ui_frames(2);
  ASSERT_TRUE(testing::hand_click(h, "Remove from list\u2026"));
  h.ui_frames(3);
  EXPECT_TRUE(texts.shows("Remove \u201cOld\u201d from the list?")) << shown();
  EXPECT_TRUE(texts.shows(fmt::format(
      "The file stays at {}. Tovrel does not delete it. You can open it again with \u201cOpen vault file\u2026\u201d. A "
      "vault file outside the Tovrel data folder is then not closed to agents that start later: move it into a safe "
      "place, or delete it yourself.",
      old.string())));
  ASSERT_TRUE(testing::hand_click(h, "Cancel"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_EQ(app.vault_rows().size(), 3u);

  ASSERT_TRUE(testing::hand_click(h, "Home actions"));
  h.ui_frames(2);
  ASSERT_TRUE(testing::hand_click(h, "Remove from list\u2026"));
  h.ui_frames(3);
  EXPECT_TRUE(texts.shows("Remove \u201cHome\u201d from the list?")) << shown();
  ASSERT_TRUE(testing::hand_click(h, "Remove from list"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_EQ(app.status_text,
            fmt::format("\u201cHome\u201d is not in the list now. The file stays at {}.", home.string()));
  EXPECT_EQ(app.vault_rows().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(home));
  EXPECT_EQ(count("Home actions"), 0) << shown();

  // The switcher at the sidebar's foot reaches the vault whose file is missing.
  const std::string missing_title = "The file of \u201cOld\u201d is missing";
  for (const char* answer : {"Close", "Remove from list"}) {
    ASSERT_TRUE(testing::hand_click(h, "Vault Personal"));
    h.ui_frames(2);
    ASSERT_TRUE(testing::hand_click(h, "Old \u2014 file missing"));
    h.ui_frames(3);
    ASSERT_TRUE(texts.shows(missing_title)) << shown();
    EXPECT_TRUE(texts.shows(fmt::format("Tovrel cannot find the file of \u201cOld\u201d at {}. Move the file back, or "
                                   "remove the vault from the list. Tovrel does not delete a file.",
                                   old.string())))
        << shown();
    EXPECT_EQ(app.current_vault_name(), "Personal");
    ASSERT_TRUE(testing::hand_click(h, answer));
    h.ui_frames(2);
    EXPECT_FALSE(texts.shows(missing_title)) << answer;
  }
  const auto rows = app.vault_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Personal");
  EXPECT_TRUE(std::filesystem::exists(moved));
}

}  // namespace
}  // namespace tovrel::desktop
