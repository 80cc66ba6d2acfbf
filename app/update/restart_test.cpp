/*
 * Runs RestartStep frame by frame with a real Updater on a temporary data folder and a host that
 * only records what it is asked to do. Each test sets the host's state, calls frame, and counts
 * preparations, notifications and errors. A restart gets as far as the installer's first check and
 * fails there, so a preparation followed by an error stands for a restart that was tried.
 */
#include "app/update/restart.hpp"

#include <gtest/gtest.h>

#include "app/update/test_fake_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update {
namespace {

using store::Staged;
using store::StagedKind;
using update::testing::FakeSystem;

// The defaults, locked, idle and with notifications running, are those under which an automatic
// restart may go ahead; tests switch off what they need.
struct Host : RestartHost {
  bool locked = true;
  bool is_busy = false;
  bool centre = true;
  std::optional<std::string> action;
  std::vector<std::string> notified;
  std::vector<std::string> errors;
  int prepared = 0;
  int closed = 0;
  bool vault_locked() const override { return locked; }
  bool busy() const override { return is_busy; }
  bool notifications_running() const override { return centre; }
  void notify_update_ready(const std::string& version) override { notified.push_back(version); }
  // Empties the action as it returns it, as the interface demands, so one click cannot act in two
  // frames.
  std::optional<std::string> take_restart_action() override { return std::exchange(action, std::nullopt); }
  void prepare_for_restart(std::string_view message) override {
    EXPECT_EQ(message, kRunsEndedByRestart);
    ++prepared;
  }
  void show_error(const std::string& message) override { errors.push_back(message); }
  void close_window() override { ++closed; }
};

// The staged team is not a key id, so starting the installer fails at its first check and
// nothing is spawned; the failure shows that the restart got that far.
const std::string kStopped =
    "The team ID of this copy is not valid. The vault is locked. Unlock it to go on, or quit Tovrel and install the new "
    "version from the site.";

struct Step {
  tovrel::testing::TempDir data;
  // Optional so that it can be built in the constructor body, after the files it starts from have
  // been written.
  std::optional<Updater> updater;
  Host host;
  RestartStep step;

  explicit Step(StagedKind kind = StagedKind::App, bool auto_install = true) {
    // Both staged forms are put on disk, so the record's files are in place whichever kind a test
    // picks.
    fs::create_directories(data / "update" / "Tovrel.app");
    update::testing::write_text(data / "update" / "Tovrel-1.4.0.tar.gz", "x");
    store::UpdateFile f;
    f.staged = Staged{"1.4.0", "54e004d", std::string(update::testing::kTestCommit), kind, "NOT-A-KEY"};
    f.auto_install = auto_install;
    EXPECT_TRUE(f.save(data / "update.json"));
    updater.emplace(Updater::start(data.path(), [] {},
                                   StartOptions{std::make_shared<FakeSystem>(), "https://updates.test",
                                                Timing{std::chrono::hours(1), std::chrono::hours(6), std::chrono::hours(1)},
                                                manifest::BuildIdentity::from("1.3.0", "", "")}));
  }
  // The worker must have ended before the members go, since the temporary folder is removed with
  // them.
  ~Step() {
    updater->stop();
    EXPECT_TRUE(updater->wait_for_worker(std::chrono::seconds(10)));
  }
  void frame() { step.frame(*updater, host); }
};

// A frame while the centre is off must not mark the version as notified, or the later notice would
// be lost. The third frame stays silent because the saved version already equals 1.4.0.
TEST(RestartStep, NotifiesOncePerStagedVersionWhileTheCentreRuns) {
  Step s;
  s.host.locked = false;
  s.host.centre = false;
  s.frame();
  EXPECT_TRUE(s.host.notified.empty());
  s.host.centre = true;
  s.frame();
  s.frame();
  EXPECT_EQ(s.host.notified, std::vector<std::string>{"1.4.0"});
  EXPECT_EQ(store::UpdateFile::load(s.data / "update.json").notified_version, "1.4.0");
}

TEST(RestartStep, TheNotificationRestartsOnlyIntoTheVersionItNamed) {
  Step s;
  s.host.locked = false;
  s.host.action = "1.2.0";
  s.frame();
  EXPECT_EQ(s.host.prepared, 0);
  // The action for 1.2.0 is used up even though it matches nothing, so it cannot fire later.
  EXPECT_FALSE(s.host.action);
  s.host.action = "1.4.0";
  s.frame();
  EXPECT_EQ(s.host.prepared, 1);
  EXPECT_EQ(s.host.errors, std::vector<std::string>{kStopped});
  // The window closes only after the installer has started, and here the start fails.
  EXPECT_EQ(s.host.closed, 0);
}

// The locked, idle host and automatic install would allow a restart, so only the archive kind
// holds it back. The direct call skips that test in frame and is refused by install_job instead.
TEST(RestartStep, AnArchiveIsNeverRestartedInto) {
  Step s(StagedKind::Image);
  s.host.action = "1.4.0";
  s.frame();
  s.frame();
  EXPECT_EQ(s.host.prepared, 0);
  EXPECT_TRUE(s.host.notified.empty());
  s.step.restart_to_update(*s.updater, s.host);
  EXPECT_EQ(s.host.errors, std::vector<std::string>{"The new version is not ready to install. Check again."});
}

TEST(RestartStep, RestartsByItselfOnlyWhileLockedAndIdleAndOncePerBuild) {
  Step s;
  s.host.locked = false;
  for (int i = 0; i < 3; ++i) s.frame();
  EXPECT_EQ(s.host.prepared, 0);
  s.host.locked = true;
  s.host.is_busy = true;  // an open sheet or a waiting browser request
  // A busy frame returns before the attempt is marked as tried, so the next idle frame can still
  // use it.
  s.frame();
  EXPECT_EQ(s.host.prepared, 0);
  s.host.is_busy = false;
  s.frame();
  EXPECT_EQ(s.host.prepared, 1);
  // The attempt is saved before the restart begins, so it also counts after the program has
  // closed.
  EXPECT_TRUE(store::UpdateFile::load(s.data / "update.json").auto_restart_attempt);
  // Unlocking re-arms the step, but the build had its one automatic attempt.
  s.host.locked = false;
  s.frame();
  s.host.locked = true;
  s.frame();
  EXPECT_EQ(s.host.prepared, 1);
  // The owner can still restart by hand.
  s.step.restart_to_update(*s.updater, s.host);
  EXPECT_EQ(s.host.prepared, 2);
}

// The host is locked and idle by default, which leaves the setting as the only thing that stops
// the restart.
TEST(RestartStep, NoAutomaticRestartWithAutomaticInstallOff) {
  Step s(StagedKind::App, /*auto_install=*/false);
  s.frame();
  EXPECT_EQ(s.host.prepared, 0);
}

}  // namespace
}  // namespace tovrel::desktop::update
