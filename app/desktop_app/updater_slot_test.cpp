/*
 * Exercises the desktop side of self-updating: the start-up report, the restart step that frames
 * run, and what AppRestartHost answers and does. Tests that need an updater build a DesktopHarness
 * on scripted_updater(), put files into the data directory through the harness's set-up callback,
 * and finish with on_exit() and a bounded wait for the worker. The others build AppRestartHost
 * directly over the live app, so its answers follow each change of app state without a frame being
 * drawn.
 */
#include "app/desktop_app/updater_slot.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "app/desktop_app/shell.hpp"
#include "app/update/test_fake_system.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopHarness;
using update::UpdaterAdapter;
namespace fs = std::filesystem;

using testing::kPassphrase;

// The app's own wiring with an updater whose outside world is scripted and whose passes
// never come due during a test.
DesktopDeps scripted_updater() {
  DesktopDeps deps = app_deps();
  // The running build is 1.3.0, the version the start-up messages in the first test name; the
  // staged 1.4.0 is newer.
  deps.start_updater = update::updater_start(update::StartOptions{
      std::make_shared<update::testing::FakeSystem>(), "https://updates.test", update::Timing{1h, 6h, 1h},
      update::manifest::BuildIdentity::from("1.3.0", "", "")});
  return deps;
}

// The slot pointer has the interface type, and updater() is added by UpdaterAdapter itself, so the
// cast is how the tests reach running() and wait_for_worker(). The reference stays valid only
// while the app keeps this slot.
UpdaterAdapter& adapter_of(DesktopApp& app) {
  auto* adapter = dynamic_cast<UpdaterAdapter*>(app.updater.get());
  EXPECT_NE(adapter, nullptr);
  return *adapter;
}

// A staged app whose team is not a key id: starting its installer fails at the first check,
// so nothing is spawned and the failure shows how far the restart got.
void stage_update(const fs::path& data_dir) {
  // Creating the app folder also creates "update", where the archive is written next.
  fs::create_directories(data_dir / "update" / "Tovrel.app");
  update::testing::write_text(data_dir / "update" / "Tovrel-1.4.0.tar.gz", "x");
  update::store::UpdateFile f;
  // The last field is the team, and "NOT-A-KEY" is what makes the installer's start fail.
  f.staged = update::store::Staged{"1.4.0", "54e004d", std::string(update::testing::kTestCommit),
                                   update::store::StagedKind::App, "NOT-A-KEY"};
  ASSERT_TRUE(f.save(data_dir / "update.json"));
}

// Each case writes the log of an earlier install, starts the app and reads the status line, then
// checks that on_exit() lets the worker finish.
TEST(DesktopUpdater, TheLastInstallIsReportedAtStartUpAndQuittingEndsTheWorker) {
  struct Case {
    std::string log;
    std::string message_start;
    Tone tone;
  };
  const Case cases[] = {
      {"result: ok\n", "Tovrel is updated to 1.3.0.", Tone::Ok},
      {"result: failed: Tovrel did not quit\n", "The update did not install: Tovrel did not quit. Tovrel 1.3.0 still runs.",
       Tone::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // The log has to be in the data directory when the app starts, because the report is taken at
    // start-up; writing it after the harness is built would be too late.
    DesktopHarness h(scripted_updater(), [&](const fs::path& data_dir) {
      update::testing::write_text(data_dir / "update" / "install.log", c.log);
    });
    EXPECT_TRUE(h.app().status_text.starts_with(c.message_start)) << h.app().status_text;
    EXPECT_EQ(h.app().status_tone, c.tone);
    auto& updater = adapter_of(h.app()).updater();
    EXPECT_TRUE(updater.running());
    h.frame();
    h.app().on_exit();
    // True means the worker ended within ten seconds; a worker that ignored the stop would fail
    // here instead of hanging the test.
    EXPECT_TRUE(updater.wait_for_worker(10s));
  }
}

// Takes the blockers away one at a time, with a frame after each step: first unlocked, then locked
// with a sheet open, then locked with nothing open. The installer's team ID error serves as the
// sign that a restart was tried, so it must be absent after the first two frames and present after
// the third.
TEST(DesktopUpdater, AStagedUpdateRestartsByItselfOnlyOnceTheVaultIsLockedAndNothingIsBusy) {
  DesktopHarness h(scripted_updater(), stage_update);
  auto& app = h.app();
  auto& adapter = adapter_of(app);
  ASSERT_TRUE(app.owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app.owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // Empties the status line, so that text found there later comes from the steps below.
  app.set_note("");

  h.frame();  // unlocked
  EXPECT_FALSE(app.status_text.starts_with("The team ID")) << "no installer was tried";
  app.lock_vault(h.ctx());
  // The vault is locked by now, which leaves the sheet as the one thing holding the restart back.
  app.ui_state().sheet = ui::sheets::Backup{};
  h.frame();  // locked, but a sheet is open
  EXPECT_FALSE(app.status_text.starts_with("The team ID")) << "no installer was tried";

  app.ui_state().sheet.reset();
  h.frame();
  // The text joins the installer's own error with the advice for a vault that the restart found or
  // left locked.
  EXPECT_EQ(app.status_text,
            "The team ID of this copy is not valid. The vault is locked. Unlock it to go on, or quit Tovrel and install "
            "the new version from the site.");
  EXPECT_EQ(app.status_tone, Tone::Error);
  EXPECT_EQ(h.ctx().closes, 0);  // the window stays when the installer did not start
  h.app().on_exit();
  EXPECT_TRUE(adapter.updater().wait_for_worker(10s));
}

TEST(DesktopUpdater, TheAppIsBusyWhileTheOwnerMayBeTypingOrTheBrokerServes) {
  DesktopHarness h;
  auto& app = h.app();
  struct Case {
    const char* what;
    void (*set)(DesktopApp&);
  };
  // Each entry sets a single blocker, so a failure names the one that busy() overlooked.
  const Case cases[] = {
      {"a sheet", [](DesktopApp& a) { a.ui_state().sheet = ui::sheets::Backup{}; }},
      {"the file panel",
       [](DesktopApp& a) {
         // Fake panels let the picker count as open without a system dialog, and the callbacks
         // given to start() do nothing.
         a.file_picker_state = ui::files::FilePickerState(std::make_shared<platform::FakeFilePanels>());
         a.file_picker_state.start({[] {}, [](std::chrono::nanoseconds) {}}, "vault-open-path", "", ui::files::PanelKind::PickVault);
       }},
      {"the hosting sheet", [](DesktopApp& a) { a.ui_state().sheet = ui::sheets::BrainHosting{}; }},
      {"the delete alert", [](DesktopApp& a) { a.delete_alert_open = true; }},
  };
  // The baseline: an app just started is idle, and the broker flag alone is enough to make it
  // busy.
  EXPECT_FALSE(AppRestartHost(app, h.ctx(), false).busy());
  EXPECT_TRUE(AppRestartHost(app, h.ctx(), true).busy());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case set, so that only this case's own state can make the host
    // busy.
    app.ui_state().sheet.reset();
    app.file_picker_state.drop();
    app.delete_alert_open = false;
    c.set(app);
    EXPECT_TRUE(AppRestartHost(app, h.ctx(), false).busy());
  }
}

// What a restart would cut off beyond the window's sheets: an owner check, an unlock being
// typed, a command line connected to the owner socket, a browser waiting for the owner.
TEST(DesktopUpdater, TheAppIsBusyWhileAnOwnerCheckAnUnlockOrAConnectionWaits) {
  DesktopHarness h;
  auto& app = h.app();
  // The last part of the test connects to this server's socket, so it has to be running.
  ASSERT_TRUE(app.cli.server);
  // An owner check needs an open vault to ask about.
  ASSERT_TRUE(app.owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  // The vault stays unlocked through the cases, so the idle checks also show that an unlocked
  // vault is not in itself busy; vault_locked() answers that separately.
  ASSERT_TRUE(app.owner.session.unlock_checked(kPassphrase, false, 0, 2));
  struct Case {
    const char* what;
    std::function<void(DesktopApp&)> set;
  };
  const std::vector<Case> cases = {
      {"an owner check",
       [](DesktopApp& a) {
         browser::request::BrowserBypass once;
         once.description = "Fill one-time code at https://a.test";
         a.open_owner_check(owner_check::OwnerRequest::of(once), owner_check::Behind::Browser, {});
       }},
      {"an unlock being typed",
       [](DesktopApp& a) { std::memcpy(a.start_fields.passphrase_input.data(), "correct", 7); }},
      {"a browser request waiting for Allow once",
       [](DesktopApp& a) {
         a.browser.host.refusals.push_back({browser::RequestBinding{}, browser::bwire::Command{}, browser::Clock::now()});
       }},
      {"a browser waiting for its trust", [](DesktopApp& a) { a.browser.waiting_trust = browser_gate::InstanceIdentity{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked before every case, this also proves that the clean-up after the previous one left
    // nothing behind.
    EXPECT_FALSE(AppRestartHost(app, h.ctx(), false).busy());
    c.set(app);
    EXPECT_TRUE(AppRestartHost(app, h.ctx(), false).busy());
    // Undoes all four cases whichever one ran, since clearing state that was not set changes
    // nothing here.
    app.close_owner_check();
    ui::wipe_secret(app.start_fields.passphrase_input);
    app.browser.host.refusals.clear();
    app.browser.waiting_trust.reset();
  }

  // A command line that holds its connection open, until it hangs up.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = app.cli.server->path().string();
  // The path must be shorter than the array, not equal to it, because size() + 1 bytes are copied
  // with the closing zero. With the 108 bytes Linux gives sun_path, the longest path that passes
  // is 107 characters.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // connect() can return before the server has taken the connection, so the test polls for up to
  // ten seconds. The hang-up below is noticed with a similar delay.
  EXPECT_TRUE(testing::eventually([&] { return AppRestartHost(app, h.ctx(), false).busy(); }, 10s));
  ::close(fd);
  EXPECT_TRUE(testing::eventually([&] { return !AppRestartHost(app, h.ctx(), false).busy(); }, 10s));
}

TEST(DesktopUpdater, PreparingForTheRestartLocksTheVaultAndClosingClosesTheWindow) {
  DesktopHarness h;
  auto& app = h.app();
  ASSERT_TRUE(app.owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app.owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // The host holds references to the app and window, so the same object sees the vault go from
  // unlocked to locked.
  AppRestartHost host(app, h.ctx(), false);
  EXPECT_FALSE(host.vault_locked());
  host.prepare_for_restart(update::kRunsEndedByRestart);
  EXPECT_TRUE(host.vault_locked());
  EXPECT_TRUE(app.owner.session.is_locked());
  host.show_error("It broke.");
  EXPECT_EQ(app.status_text, "It broke.");
  EXPECT_EQ(app.status_tone, Tone::Error);
  host.close_window();
  // A count of exactly one shows that preparing and reporting an error did not close the window
  // themselves.
  EXPECT_EQ(h.ctx().closes, 1);
}

}  // namespace
}  // namespace tovrel::desktop
