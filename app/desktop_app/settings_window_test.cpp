// The Settings place driven headless through the real app on a temporary HOME: the tool
// links against an installed tree, the passphrase sheet's re-key, and a backup after its
// owner check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/kit/access_texts.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/cli_tools.hpp"
#include "desktop/ui/settings/place.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/hand_click.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/window_texts.hpp"

namespace tovrel::desktop {
namespace {
namespace fs = std::filesystem;
using ui::kit::Key;
using ui::settings::SettingsSection;

using testing::kPassphrase;
using testing::all_zero;

// The re-key test later searches the edit buffers for the word "different", so this text must keep
// that word; without it the search would pass whatever was left behind.
constexpr std::string_view kNewPassphrase = "a different passphrase of some length";

// An installed tree beside the temporary HOME, with the four tools executable.
fs::path installed_tree(const fs::path& root) {
  // The tree lies under the given root but outside .local/bin, so the links and the programs they
  // point at are separate files. The scripts hold only a first line, because the tests look at
  // paths and links and do not run them. The returned path is the main program, and its parent is
  // the folder of all the tools.
  const fs::path macos = root / "prefix" / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (auto tool : ui::cli_tools::kTools) {
    std::ofstream(macos / tool) << "#!/bin/sh\n";
    fs::permissions(macos / tool, fs::perms::owner_all);
  }
  return macos / "tovrel";
}

// Each test starts with its own harness and home, and with a new vault that is listed as
// "Personal" and already unlocked. Tests queue input through events() and then run frames, since
// the screens take input and change state while a frame is drawn.
struct SettingsWindow : ::testing::Test {
  std::optional<testing::DesktopHarness> h;
  fs::path program;

  void SetUp() override {
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    h.emplace(std::move(deps));
    // The tree needs the home folder, which exists only once the harness is built, so the program
    // path is put into the deps afterwards and not passed in with the registry loader.
    program = installed_tree(h->home());
    // The harness has no installed main program; the tools sit beside this stand-in.
    const_cast<DesktopDeps&>(h->app().deps()).program_path = program;
    DesktopApp& app = h->app();
    // The file has to exist before it can be listed and unlocked. A fatal assertion in SetUp keeps
    // the test body from running, so the tests can count on an open vault.
    ASSERT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    h->ui_frames(2);
  }

  // Reaches a section as a screen reader would, through the labels of the access list. The
  // assertions here end only this helper and not the calling test, so a failure can be followed by
  // more failures in the caller.
  void open_section(SettingsSection section) {
    h->events().tap(Key::Comma, ui::kit::ctrl_mod);
    h->ui_frame();
    ASSERT_EQ(h->app().place(), Place{Settings{}});
    const std::string label(ui::settings::look(section).label);
    const ui::kit::AccessNode* row = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      // A row is labelled with the section's name alone or with the name, a comma and its state:
      // "Tools" matches "Tools, Command line installed". Asking for the comma keeps a longer name
      // that merely begins with the same word from matching.
      if (n.label == label || n.label.starts_with(label + ", ")) row = &n;
    }
    ASSERT_TRUE(row) << label;
    // The row points into the access list, so its id is used before another frame can rebuild that
    // list.
    ui::kit::press(row->id);
    h->ui_frames(2);
    ASSERT_EQ(h->app().ui_state().settings.section, section);
  }

  // Types each value into its field of the passphrase sheet, focusing the field first.
  void type_passphrases(std::string_view current, std::string_view fresh, std::string_view repeated) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"passphrase-current", current}, {"passphrase-new", fresh}, {"passphrase-repeat", repeated}};
    for (const auto& [id, text] : fields) {
      // Typed characters go to the field that holds the focus, so frames run after the request and
      // before the typing. Without them the text could land in the field filled before.
      ui::kit::request_focus(ui::kit::secret_field_id(id));
      h->ui_frames(2);
      h->events().type(text);
      h->ui_frame();
    }
  }

  // Where the install is expected to put a command's link. It only builds the path, so it also
  // serves for names that do not exist.
  fs::path link(std::string_view tool) const { return h->home() / ".local" / "bin" / tool; }
};

// Up and Down in the list of sections show the section they reach, as a click does.
TEST_F(SettingsWindow, DownAndUpShowTheSectionTheyReach) {
  h->events().tap(Key::Comma, ui::kit::ctrl_mod);
  h->ui_frames(2);
  const ui::kit::AccessNode* security = nullptr;
  for (const auto& n : ui::kit::access_list()) {
    if (n.label.starts_with("Security, ")) security = &n;
  }
  ASSERT_TRUE(security);
  ASSERT_TRUE(h->click(security->label));
  h->ui_frames(2);
  ASSERT_EQ(h->app().ui_state().settings.section, SettingsSection::Security);
  h->events().tap(Key::ArrowDown);
  h->ui_frames(3);
  EXPECT_EQ(h->app().ui_state().settings.section, SettingsSection::Devices);
  // From Devices, two steps up pass Security and end at Vault, which fixes the order Vault,
  // Security, Devices. Frames run between the two taps so that they count as separate key presses.
  h->events().tap(Key::ArrowUp);
  h->ui_frames(2);
  h->events().tap(Key::ArrowUp);
  h->ui_frames(3);
  EXPECT_EQ(h->app().ui_state().settings.section, SettingsSection::Vault);
}

TEST_F(SettingsWindow, InstallToolsMakesTheFourLinksAndTheToolsRowSaysSo) {
  open_section(SettingsSection::Tools);
  ASSERT_TRUE(h->find("Install tools\u2026"));
  ASSERT_TRUE(h->press("Install tools\u2026"));
  h->ui_frames(2);
  EXPECT_EQ(h->app().status_text,
            "CLI tools are installed in ~/.local/bin. Add it to PATH, then run eval \"$(tovrel login)\" in Terminal.");
  // read_symlink gives the target stored in the link without following it, so each link must name
  // the tool beside the program itself and not merely lead there in the end.
  for (auto tool : ui::cli_tools::kTools) EXPECT_EQ(fs::read_symlink(link(tool)), program.parent_path() / tool);
  // Once the links are in place the install button is gone, and the row in the list of sections
  // carries the new state in its label.
  EXPECT_FALSE(h->find("Install tools\u2026"));
  bool listed = false;
  for (const auto& n : ui::kit::access_list()) listed |= n.label == "Tools, Command line installed";
  EXPECT_TRUE(listed);
}

TEST_F(SettingsWindow, AForeignFileInTheLinkFolderBlocksTheInstallAndNothingIsLinked) {
  // The name "x" is only a way to get the folder of the links; no such file is made.
  fs::create_directories(link("x").parent_path());
  std::ofstream(link("tovrel-mcp")) << "someone else's program";
  open_section(SettingsSection::Tools);
  ASSERT_TRUE(h->press("Install tools\u2026"));
  h->ui_frames(2);
  EXPECT_EQ(h->app().status_tone, Tone::Error);
  EXPECT_EQ(h->app().status_text, fmt::format("{} already exists. No commands were replaced. Move that file or choose "
                                              "another installation folder.",
                                              link("tovrel-mcp").string()));
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent. The first tool is checked because one blocked name must stop the whole
  // install, not just its own link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("tovrel"))));
}

// Nothing the owner typed is left in the toolkit's edit state.
bool no_typed_bytes_left(std::string_view needle) {
  // ImGui keeps the text being edited in TextA and the text to revert to in InitialTextA. Both are
  // searched over their full capacity and not just their current size, since shortened or cleared
  // text can leave its old bytes beyond the end. A buffer with no memory counts as holding
  // nothing.
  const ImGuiInputTextState& s = ImGui::GetCurrentContext()->InputTextState;
  auto holds = [&](const char* data, int size) {
    return data && size > 0 && std::string_view(data, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
  };
  return !holds(s.TextA.Data, s.TextA.Capacity) && !holds(s.InitialTextA.Data, s.InitialTextA.Capacity);
}

TEST_F(SettingsWindow, ThePassphraseSheetReKeysTheFileOnATaskAndLeavesNoTypedByte) {
  open_section(SettingsSection::Security);
  ASSERT_TRUE(h->press("Change passphrase\u2026"));
  h->ui_frames(3);  // the first field takes the focus
  type_passphrases(kPassphrase, kNewPassphrase, kNewPassphrase);
  ASSERT_TRUE(h->press("Change passphrase"));
  h->ui_frame();
  DesktopApp& app = h->app();
  // The re-key runs beside the frames, so the condition draws a frame on each try until the task
  // slot is empty. The result can be read only after that.
  ASSERT_TRUE(h->frames_until([&] {
    h->ui_frame();
    return !app.ui_state().settings.passphrase_task.has_value();
  }));
  EXPECT_EQ(app.status_text, "The passphrase is changed. Unlock with the new passphrase from now on. Old backups still "
                             "need the old passphrase.")
      << app.status_text;
  EXPECT_FALSE(app.ui_state().sheet);
  const auto& st = app.ui_state().settings;
  EXPECT_TRUE(all_zero(st.passphrase_current) && all_zero(st.passphrase_new) && all_zero(st.passphrase_repeat));
  // The fields are wiped in place: the bytes are zero, but the buffers keep their full length for
  // the next edit.
  EXPECT_EQ(st.passphrase_current.size(), ui::settings::kSecretFieldBytes);
  EXPECT_TRUE(no_typed_bytes_left("horse"));
  EXPECT_TRUE(no_typed_bytes_left("different"));

  // The vault is locked first so that the next two calls test the file's passphrase and not a
  // session that is still open. The old passphrase must fail before the new one is tried.
  ASSERT_TRUE(app.session().lock_ending_runs(nullptr, "test"));
  EXPECT_FALSE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  EXPECT_TRUE(app.session().unlock_checked(kNewPassphrase, false, 0, 2));
}

// On a computer without Touch ID the greyed switch says why as soon as the section shows.
TEST_F(SettingsWindow, TheGreyedTouchIdSwitchSaysThisComputerHasNone) {
  const testing::WindowTexts texts;
  h->events().tap(Key::Comma, ui::kit::ctrl_mod);
  h->ui_frames(2);
  ASSERT_TRUE(testing::hand_click(*h, "Security"));
  h->ui_frames(2);
  ASSERT_EQ(h->app().ui_state().settings.section, SettingsSection::Security);
  constexpr std::string_view kNote = "This computer has no Touch ID. Unlock and owner checks use the passphrase.";
  EXPECT_TRUE(texts.shows(kNote));
  std::optional<ImRect> note;
  for (const auto& n : ui::kit::detail::access_list_with_texts()) {
    if (n.label == kNote) note = n.rect;
  }
  ASSERT_TRUE(note);
  const ImGuiViewport* view = ImGui::GetMainViewport();
  // A text can be drawn and still be cut off, so its right and bottom edges must also lie within
  // the window.
  EXPECT_LE(note->Max.x, view->Pos.x + view->Size.x);
  EXPECT_LE(note->Max.y, view->Pos.y + view->Size.y);
  const auto* toggle = h->find("Touch ID unlock");
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->enabled);
}

// The help of a row's info button at the window's right edge opens inside the window.
TEST_F(SettingsWindow, AnInfoButtonAtTheRightEdgeOpensItsHelpInsideTheWindow) {
  h->events().tap(Key::Comma, ui::kit::ctrl_mod);
  h->ui_frames(2);
  ASSERT_TRUE(testing::hand_click(*h, "Devices"));
  h->ui_frames(2);
  const auto* info = h->find("About Reachable on Your Tailnet");
  ASSERT_TRUE(info);
  const ImGuiViewport* view = ImGui::GetMainViewport();
  // This guards the test's own premise. In a window 1000 wide with the button at 750, the sum is
  // 1050, and help wider than 280 opened from there would run past the edge. With the button
  // further left the checks below would prove nothing.
  ASSERT_GT(info->rect.Min.x + 300, view->Pos.x + view->Size.x) << "the button stands near the right edge";
  ASSERT_TRUE(testing::hand_click(*h, "About Reachable on Your Tailnet"));
  // ImGui measures a popup that fits its contents during its first frames, so its place and size
  // are read only after several.
  h->ui_frames(4);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  ASSERT_FALSE(g.OpenPopupStack.empty());
  // The last entry is the popup opened most recently. Its window can be null until it is first
  // drawn, hence the check before its position is read.
  const ImGuiWindow* help = g.OpenPopupStack.back().Window;
  ASSERT_TRUE(help && help->Active);
  EXPECT_GE(help->Pos.x, view->Pos.x);
  EXPECT_LE(help->Pos.x + help->Size.x, view->Pos.x + view->Size.x) << "the help is cut by the window's right edge";
  EXPECT_LE(help->Pos.y + help->Size.y, view->Pos.y + view->Size.y);
  // Fitting inside the window is not enough: help pressed into a narrow strip would pass the edge
  // checks too.
  EXPECT_GT(help->Size.x, 280.0f) << "the help is squeezed by the edge";
}

TEST_F(SettingsWindow, AWrongCurrentPassphraseKeepsTheSheetOpenWithEmptyFields) {
  open_section(SettingsSection::Security);
  ASSERT_TRUE(h->press("Change passphrase\u2026"));
  h->ui_frames(3);
  type_passphrases("not the passphrase", kNewPassphrase, kNewPassphrase);
  ASSERT_TRUE(h->press("Change passphrase"));
  DesktopApp& app = h->app();
  ASSERT_TRUE(h->frames_until([&] {
    h->ui_frame();
    return !app.ui_state().settings.passphrase_task.has_value();
  }));
  EXPECT_EQ(app.status_text, "The current passphrase is incorrect. The passphrase did not change.");
  EXPECT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(all_zero(app.ui_state().settings.passphrase_current));
  // Locking and opening again with the old passphrase shows that the refused change left the file
  // as it was.
  ASSERT_TRUE(app.session().lock_ending_runs(nullptr, "test"));
  EXPECT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
}

// Opens the backup sheet, types the path with spaces around it and submits it.
void submit_backup(testing::DesktopHarness& h, const fs::path& target) {
  // The spaces typed around the path must be dropped, since callers look for the file at the bare
  // path. The typing relies on the sheet's field having taken the focus during the frames before
  // it.
  ASSERT_TRUE(h.press("Back up now\u2026"));
  h.ui_frames(3);
  ASSERT_TRUE(h.find("Back up")) << h.app().status_text;
  h.events().type(fmt::format("  {}  ", target.string()));
  h.ui_frame();
  ASSERT_TRUE(h.press("Back up"));
  h.ui_frames(2);
  EXPECT_FALSE(h.app().ui_state().sheet);  // closed before the owner check shows
  ASSERT_TRUE(h.app().owner_dialog());
}

// The same backup is submitted twice. The cancelled owner check must leave no file and an open
// vault; the confirmed one must write the file and lock.
TEST_F(SettingsWindow, ABackupIsWrittenOnlyAfterItsOwnerCheckAndLocksTheVault) {
  open_section(SettingsSection::Vault);
  const fs::path target = h->home() / "backups" / "tovrel.backup";
  fs::create_directories(target.parent_path());
  DesktopApp& app = h->app();

  submit_backup(*h, target);
  ASSERT_TRUE(testing::cancel_owner_check(*h));
  h->ui_frames(2);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(app.session().is_locked());
  // Empties the field, so that the second typing cannot join a path kept from the cancelled round.
  app.ui_state().settings.backup_path.clear();

  submit_backup(*h, target);
  EXPECT_EQ(app.owner_dialog()->request.describe(), fmt::format("Write an encrypted vault backup to {}", target.string()));
  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(app.status_text, "The backup is written. The vault is locked, and the command-line session ended.");
  EXPECT_TRUE(app.session().is_locked());
  // The copy is opened as a vault of its own with the same passphrase, which shows more than that
  // a file exists.
  auto copy = vault::Vault::open(target);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->unlock(kPassphrase));
}

// A path typed with "~/" names the owner's home folder, as the import sheet and the file
// picker take it; the backup leaves no lock file beside itself.
TEST_F(SettingsWindow, ABackupTypedUnderTheHomeFolderIsWrittenThereWithNoLockFileBesideIt) {
  open_section(SettingsSection::Vault);
  fs::create_directories(h->home() / "Documents");
  submit_backup(*h, "~/Documents/personal.backup");
  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  const fs::path written = h->home() / "Documents" / "personal.backup";
  EXPECT_TRUE(fs::exists(written)) << h->app().status_text;
  EXPECT_FALSE(fs::exists(written.string() + ".lock"));
  // The standard library gives "~" no meaning, so a path left unexpanded would name a real folder
  // called "~".
  EXPECT_FALSE(fs::exists(h->home() / "~"));
}

// A backup typed into a folder that does not exist yet (a fresh home has no Documents) is
// written all the same, clicked as a hand does: the folder is made, private.
TEST_F(SettingsWindow, ABackupIntoAFolderNotMadeYetMakesItPrivateAndIsWritten) {
  open_section(SettingsSection::Vault);
  DesktopApp& app = h->app();
  const fs::path folder = h->home() / "Documents";
  ASSERT_FALSE(fs::exists(folder));
  ASSERT_TRUE(testing::hand_click(*h, "Back up now\u2026"));
  h->ui_frames(2);
  h->events().type("~/Documents/personal.backup");
  h->ui_frame();
  ASSERT_TRUE(testing::hand_click(*h, "Back up"));
  ASSERT_TRUE(app.owner_dialog());
  h->ui_frames(2);
  h->events().type(kPassphrase);
  h->ui_frame();
  ASSERT_TRUE(testing::hand_click(*h, "Confirm"));
  // Frames must go on while waiting, because they take up the result and close the dialog. 3000
  // turns of 10 ms wait at least 30 seconds before giving up.
  for (int i = 0; i < 3000 && app.owner_dialog(); ++i) {  // the passphrase check runs on its own thread
    h->ui_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(app.owner_dialog()) << app.status_text;
  EXPECT_EQ(app.status_text, "The backup is written. The vault is locked, and the command-line session ended.");
  const fs::path written = folder / "personal.backup";
  ASSERT_TRUE(fs::exists(written)) << app.status_text;
  // The mask drops the special bits and leaves the nine ordinary ones, so the folder must be
  // exactly 0700: no access for group or others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto copy = vault::Vault::open(written);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->unlock(kPassphrase));
}

// The vault section ends with the import group, whatever the vault holds.
TEST_F(SettingsWindow, TheVaultSectionOpensTheImportAndDuplicatesSheets) {
  open_section(SettingsSection::Vault);
  ASSERT_TRUE(h->press("Import\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(h->app().ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Import>(*h->app().ui_state().sheet));
  // The sheet is dropped directly in the state, so that the section's next button can be pressed
  // without going through the import.
  h->app().ui_state().sheet.reset();
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Find Duplicates\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(h->app().ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Duplicates>(*h->app().ui_state().sheet));
}

TEST_F(SettingsWindow, CtrlQQuitsAsTheMenuSays) {
  // The harness counts close requests, so quitting is seen as one more than before and the test
  // itself goes on.
  const int before = h->ctx().closes;
  h->events().tap(Key::Q, ui::kit::ctrl_mod);
  h->ui_frame();
  EXPECT_EQ(h->ctx().closes, before + 1);
}

TEST_F(SettingsWindow, AFailedIPhoneListenerSaysSoAndTryAgainTriesAgain) {
  open_section(SettingsSection::Devices);
  EXPECT_FALSE(h->find("Listen on This Network"));  // off, and no iPhone paired
  DesktopApp& app = h->app();
  // Another program holds the vault's companion port.
  const std::uint16_t port = testing::free_port();
  {
    // The port is written straight into the vault's settings row under the slot's mutex. The inner
    // block releases the lock before the app is asked to start the listener.
    auto slot = app.session().slot();
    std::lock_guard lock(slot->mutex);
    const auto sql = fmt::format("UPDATE companion_setting SET port = {} WHERE id = 1", port);
    ASSERT_TRUE((*slot->vault->connection())->exec(sql.c_str()));
  }
  io::Socket other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address means every local interface, so this socket holds the port wherever the app
  // tries to bind it.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ASSERT_EQ(::bind(other.fd(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(other.fd(), 1), 0);

  app.set_companion_on(true);
  const std::string failure = fmt::format(
      "The iPhone listener did not start: another program already uses port {}. Nothing listens on the network.", port);
  EXPECT_EQ(app.status_text, failure);
  h->ui_frames(2);
  ASSERT_TRUE(h->find("Listen on This Network"));
  // The port is still held, so this try must fail with the same text. Only after the other socket
  // closes can the next one succeed; it had accepted no connection that could keep the port busy.
  ASSERT_TRUE(h->press("Try Again"));
  h->ui_frames(2);
  EXPECT_EQ(app.companion_view().failure, failure);
  other.close();
  ASSERT_TRUE(h->press("Try Again"));
  h->ui_frames(2);
  EXPECT_TRUE(app.companion_view().running);
  // The row was shown while the listener was wanted, even when it had failed. Switching it off
  // hides the row again, as at the start of the test.
  ASSERT_TRUE(h->press("Listen on This Network"));
  h->ui_frames(2);
  EXPECT_EQ(app.status_text, "The iPhone listener is off. Nothing listens on the network.");
  EXPECT_FALSE(h->find("Listen on This Network"));
}

}  // namespace
}  // namespace tovrel::desktop
