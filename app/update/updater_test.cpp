/*
 * Runs a real updater, usually with its worker thread, against a fake system and a temporary data
 * directory, and checks what it shows, saves and installs. Tests write the saved state and the
 * install log before starting the updater, because starting is what reads them. The worker's
 * results arrive later, so tests request a pass, poll the view until the last result changes, and
 * then compare the view, the saved file, the update folder and the fake's call counts. The fake is
 * shared with the updater, so a test can change its answers between passes.
 */
#include "app/update/updater.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/test_fake_system.hpp"
#include "app/update/test_update_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update {
namespace {

using namespace std::chrono_literals;
using store::Staged;
using store::StagedKind;
using update::testing::FakeSystem;
using update::testing::kTeam;
using update::testing::read_all;
using update::testing::write_text;

// Equals, field by field, what a pass against an unchanged FakeSystem stages, so tests can compare
// it with the saved record as well as plant it there.
const Staged kApp{"1.4.0", "54e004d", std::string(update::testing::kTestCommit), StagedKind::App, kTeam};

// A started updater on a temporary data directory; its passes only run when asked.
struct Started {
  tovrel::testing::TempDir data;
  std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
  std::optional<Updater> updater;
  std::atomic<int> repaints{0};

  fs::path folder() const { return data / "update"; }
  // The default first pass is an hour away, so nothing but a request starts one during a test. The
  // repaint function captures this object, which therefore has to outlive the worker.
  void start(Timing timing = {std::chrono::hours(1), std::chrono::hours(6), std::chrono::hours(1)}) {
    updater.emplace(Updater::start(data.path(), [this] { ++repaints; },
                                   StartOptions{fake, "https://updates.test", timing,
                                                manifest::BuildIdentity::from("1.3.0", "", "")}));
  }
  void stage_app_on_disk() { fs::create_directories(folder() / "Tovrel.app"); }
  // Call it before `start`, which loads the file. A failed ASSERT here leaves this helper but not
  // the test that called it.
  void save(const store::UpdateFile& f) { ASSERT_TRUE(f.save(data / "update.json")); }
  // Loads from disk again, so a match proves that the change was saved and not just held in
  // memory.
  store::UpdateFile saved() const { return store::UpdateFile::load(data / "update.json"); }
  // Waits for the next recorded result other than `before`.
  std::optional<std::string> result_after(const std::optional<std::string>& before) {
    // Polls for up to 10 s (400 times 25 ms). On timeout it returns `before`, so the caller's
    // comparison with the expected text fails. A new pass that ends with the same text as `before`
    // cannot be told from a timeout.
    for (int i = 0; i < 400; ++i) {
      auto v = updater->view();
      if (v.last_result != before) return v.last_result;
      std::this_thread::sleep_for(25ms);
    }
    return before;
  }
  // Also runs when an ASSERT ends the test early. The worker is not joined by the updater, so the
  // wait keeps it from calling repaint on a destroyed counter or using the directory while it is
  // being removed.
  ~Started() {
    if (updater) {
      updater->stop();
      EXPECT_TRUE(updater->wait_for_worker(10s));
    }
  }
};

TEST(Updater, AnIdleUpdaterKeepsChangesInMemoryAndRefusesToInstall) {
  auto idle = Updater::idle(std::make_shared<FakeSystem>());
  idle.change([](store::UpdateFile& f) { f.auto_check = false; });
  EXPECT_FALSE(idle.view().auto_check);
  EXPECT_FALSE(idle.view().running);
  idle.request_check();  // ignored without a worker
  EXPECT_EQ(idle.install_job(true).error(), "Updates are not running in this window.");
  idle.install_at_quit();
}

TEST(Updater, ChecksOnRequestAndOnScheduleOnly) {
  for (bool by_request : {true, false}) {
    Started s;
    // The manifest offers the version that is already running, so the pass ends as up to date and
    // stages nothing.
    s.fake->manifest = update::testing::manifest_json("1.3.0").dump();
    store::UpdateFile f;
    f.auto_check = false;
    s.save(f);
    // With a first deadline of 0 ms the worker is due at once, so the missing fetch below comes
    // from automatic checks being off and not from the schedule.
    s.start({0ms, std::chrono::hours(6), std::chrono::hours(1)});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.fake->count("fetch"), 0u);
    // A request checks at once; so does turning automatic checks on once the first deadline passed.
    if (by_request) s.updater->request_check();
    else s.updater->change([](store::UpdateFile& file) { file.auto_check = true; });
    EXPECT_EQ(s.result_after(std::nullopt), "Tovrel 1.3.0 is up to date.");
    // Read as soon as the view shows the result, so the worker has to save the result no later
    // than it makes it visible.
    EXPECT_EQ(s.saved().last_result, "Tovrel 1.3.0 is up to date.");
    EXPECT_GT(s.repaints.load(), 0);
    // One fetch in both variants: after the pass the next deadline is 6 hours away.
    EXPECT_EQ(s.fake->count("fetch"), 1u);
  }
}

TEST(Updater, ARequestDuringAPassIsTakenRightAfterIt) {
  Started s;
  s.fake->manifest = update::testing::manifest_json("1.3.0").dump();
  // Keeps the first pass busy long enough for the second request to arrive while it runs.
  s.fake->fetch_delay = 300ms;
  s.start();
  s.updater->request_check();
  for (int i = 0; i < 200 && s.fake->count("fetch") == 0; ++i) std::this_thread::sleep_for(10ms);
  s.updater->request_check();
  // Calls to `macos_version` stand for passes here: two requests must give two, which shows that
  // the second was not lost or merged into the running pass.
  for (int i = 0; i < 400 && s.fake->count("macos_version") < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(s.fake->count("macos_version"), 2u);
}

TEST(Updater, UpToDateRemovesTheStagedUpdateAndFailuresKeepIt) {
  Started s;
  s.stage_app_on_disk();
  write_text(s.folder() / "Tovrel-1.2.0.tar.gz.part", "x");
  store::UpdateFile f;
  f.staged = kApp;
  s.save(f);
  s.fake->fail_at = "fetch";
  s.start();
  // The staged 1.4.0 is newer than the running 1.3.0 and its app folder exists, so the phase is
  // Ready before any pass.
  EXPECT_TRUE(std::holds_alternative<pipeline::phase::Ready>(s.updater->view().phase));
  s.updater->request_check();
  EXPECT_EQ(s.result_after(std::nullopt), "The last check failed: fetch failed");
  auto v = s.updater->view();
  ASSERT_TRUE(std::holds_alternative<pipeline::phase::Ready>(v.phase));
  EXPECT_EQ(std::get<pipeline::phase::Ready>(v.phase).staged, kApp);

  s.fake->fail_at.clear();
  s.fake->manifest = update::testing::manifest_json("1.3.0").dump();
  s.updater->request_check();
  // Passing the earlier failure text makes the poll skip it and wait for the second pass.
  EXPECT_EQ(s.result_after(v.last_result), "Tovrel 1.3.0 is up to date.");
  EXPECT_TRUE(std::holds_alternative<pipeline::phase::Idle>(s.updater->view().phase));
  EXPECT_FALSE(s.saved().staged);
  // Both the staged app and the leftover partial download must be gone, but the folder itself must
  // stay, since `is_empty` throws for a missing path.
  EXPECT_TRUE(fs::is_empty(s.folder()));
}

TEST(Updater, ANewerVersionIsDownloadedWhenAutomaticInstallIsOn) {
  Started s;
  s.start();
  s.updater->request_check();
  EXPECT_EQ(s.result_after(std::nullopt), "Tovrel 1.4.0 is ready.");
  EXPECT_EQ(s.saved().staged, kApp);

  Started off;
  store::UpdateFile f;
  f.auto_install = false;
  off.save(f);
  off.start();
  off.updater->request_check();
  EXPECT_EQ(off.result_after(std::nullopt), "Tovrel 1.4.0 is available.");
  EXPECT_EQ(off.fake->count("download"), 0u);
  // With automatic installation off, a check stops at "available"; this explicit request is what
  // carries it on to the staged app.
  off.updater->request_download();
  EXPECT_EQ(off.result_after("Tovrel 1.4.0 is available."), "Tovrel 1.4.0 is ready.");
}

TEST(Updater, TheInstallLogDecidesTheStartNotice) {
  struct Case {
    std::string log;
    std::optional<Notice> notice;
    bool log_kept;
  } cases[] = {
      {"Installing ...\nresult: failed: the new version is missing\n",
       Notice{true, "The update did not install: the new version is missing. Tovrel 1.3.0 still runs. Details: "}, false},
      {"result: failed: the folder of the app is missing\nresult: ok\n", Notice{false, "Tovrel is updated to 1.3.0."}, false},
      {"result: ??\n", Notice{true, "The update did not install: the installer stopped without a result. Tovrel 1.3.0 still runs. Details: "}, false},
      {"Installing ...\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    Started s;
    s.stage_app_on_disk();
    store::UpdateFile f;
    // 1.5.0 is above the running 1.3.0, so the record is not dropped for its version and the log
    // alone decides whether it survives.
    f.staged = Staged{"1.5.0", "54e004d", kApp.commit, StagedKind::App, kTeam};
    s.save(f);
    write_text(s.folder() / "install.log", c.log);
    s.start();
    auto notice = s.updater->take_notice();
    ASSERT_EQ(notice.has_value(), c.notice.has_value()) << c.log;
    if (notice) {
      EXPECT_EQ(notice->is_error, c.notice->is_error);
      const std::string expected = c.notice->message + (c.notice->is_error ? (s.folder() / "install-failed.log").string() : "");
      EXPECT_EQ(notice->message, expected);
      EXPECT_EQ(s.saved().last_install->message, expected);
      EXPECT_EQ(s.saved().last_install->ok, !c.notice->is_error);
      // A failed install without an automatic attempt drops the staged update.
      EXPECT_EQ(s.saved().staged.has_value(), !c.notice->is_error);
    }
    EXPECT_EQ(fs::exists(s.folder() / "install.log"), c.log_kept);
    // A failed log lives on under the name that the notice gives; after a success neither log
    // remains.
    EXPECT_EQ(fs::exists(s.folder() / "install-failed.log"), notice && notice->is_error);
    EXPECT_FALSE(s.updater->take_notice());
  }
}

TEST(Updater, AStagedUpdateThatIsNotNewerIsDroppedAtStart) {
  Started s;
  s.stage_app_on_disk();
  store::UpdateFile f;
  f.staged = Staged{"1.3.0", "54e004d", kApp.commit, StagedKind::App, kTeam};
  s.save(f);
  s.start();
  // Checked without waiting: the equal version has to be dropped before `start` returns.
  EXPECT_FALSE(s.saved().staged);
  EXPECT_FALSE(fs::exists(s.folder() / "Tovrel.app"));
  EXPECT_TRUE(std::holds_alternative<pipeline::phase::Idle>(s.updater->view().phase));
}

TEST(Updater, OneAutomaticRestartPerStagedBuild) {
  {
    Started s;
    s.stage_app_on_disk();
    store::UpdateFile f;
    f.staged = kApp;
    s.save(f);
    s.start();
    EXPECT_FALSE(s.updater->automatic_retry_message(kApp));
    Staged other = kApp;
    // Only the team differs, so the record is matched on more than version and build.
    other.team = "ZZZZZZZZZZ";
    EXPECT_EQ(s.updater->record_automatic_restart(other).error(), "The staged update changed or was already attempted.");
    ASSERT_TRUE(s.updater->record_automatic_restart(kApp));
    EXPECT_EQ(s.updater->record_automatic_restart(kApp).error(), "The staged update changed or was already attempted.");
    EXPECT_TRUE(s.saved().auto_restart_attempt);
  }
}

TEST(Updater, AFailedAutomaticAttemptTurnsIntoTheRetryMessage) {
  Started s;
  s.stage_app_on_disk();
  store::UpdateFile f;
  f.staged = kApp;
  // With an attempt already recorded for this build, the failure keeps the staged update and shows
  // the retry text in place of the log's reason.
  f.auto_restart_attempt = store::AutoRestartAttempt{kApp, 5};
  s.save(f);
  write_text(s.folder() / "install.log", "result: failed: Tovrel did not quit\n");
  s.start();
  const std::string retry = "Tovrel couldn't install 1.4.0 automatically. Choose Restart to update to try again.";
  auto notice = s.updater->take_notice();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->is_error);
  EXPECT_EQ(notice->message, retry);
  EXPECT_EQ(s.saved().staged, kApp);
  EXPECT_EQ(s.updater->automatic_retry_message(kApp), retry);
}

TEST(Updater, ItUpdatesOnlyATreeItCanReplaceAndNotOneAPackageManagerOwns) {
  for (const bool writable : {true, false}) {
    Started s;
    s.fake->where = system::Location{"/usr/lib/tovrel/Tovrel.app", writable};
    s.start();
    EXPECT_EQ(s.updater->view().supported, writable);
  }
}

// The test build, like a build made without -DTOVREL_UPDATE_ORIGIN, has no update server.
TEST(Updater, ABuildWithoutAnUpdateOriginNeverChecksAndSaysItIsNotConfigured) {
  tovrel::testing::TempDir data;
  auto fake = std::make_shared<FakeSystem>();
  Updater updater = Updater::start(data.path(), [] {}, StartOptions{fake, "", {}, manifest::BuildIdentity::from("1.3.0", "", "")});
  // No worker is running to take the request, so the checks below need no waiting.
  updater.request_check();
  const auto view = updater.view();
  EXPECT_FALSE(view.configured);
  EXPECT_FALSE(view.running);
  EXPECT_TRUE(std::holds_alternative<pipeline::phase::Idle>(view.phase));
  EXPECT_EQ(fake->count("fetch"), 0u);
}

TEST(Updater, InstallJobsNeedAStagedAppInAWritableTree) {
  Started s;
  s.stage_app_on_disk();
  write_text(s.folder() / "Tovrel-1.4.0.tar.gz", "x");
  store::UpdateFile f;
  // The kind decides: an Image record is refused although a Tovrel.app folder is on disk.
  f.staged = Staged{"1.4.0", "54e004d", kApp.commit, StagedKind::Image, kTeam};
  s.save(f);
  s.start();
  EXPECT_EQ(s.updater->install_job(true).error(), "The new version is not ready to install. Check again.");
  s.updater->change([](store::UpdateFile& file) { file.staged = kApp; });
  // Changed after the start, yet the next call sees it, so `install_job` asks for the location
  // each time.
  s.fake->where->writable = false;
  EXPECT_EQ(s.updater->install_job(true).error(),
            "Tovrel cannot replace itself in /opt/tovrel. Download the new version from the site.");
  s.fake->where.reset();
  EXPECT_EQ(s.updater->install_job(true).error(), std::string(pipeline::kNoBundleNote));
  s.fake->where = system::Location{"/opt/tovrel/Tovrel.app", true};
  auto job = s.updater->install_job(true);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->staged, s.folder() / "Tovrel.app");
  EXPECT_EQ(job->installed, "/opt/tovrel/Tovrel.app");
  EXPECT_EQ(job->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(job->relaunch);

  // Each copy breaks one field, so the error names the check that refused it. The second call
  // still gets its own error, which shows that a failed start does not count as the one allowed
  // per process.
  install::Job bad = *job;
  bad.team = "ABCDEFGHI";
  EXPECT_EQ(s.updater->start_install(bad).error(), "The team ID of this copy is not valid.");
  bad = *job;
  bad.installed = "opt/Tovrel.app";
  EXPECT_EQ(s.updater->start_install(bad).error(), "The paths of the update are not valid.");
  // A failed start still stops the worker.
  EXPECT_TRUE(s.updater->wait_for_worker(10s));
}

// Returns the pid of a child that has exited and been reaped, so the installer is given a process
// that is already gone. The child uses `_exit` to skip the exit handlers and buffered output
// copied from the test process.
std::uint32_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

TEST(Updater, StartInstallRunsTheInstallerOnce) {
  Started s;
  update::testing::make_tree(s.folder(), {.key_id = kTeam, .marker = "new"});
  update::testing::make_tree(s.data / "apps", {.version = "1.3.0", .key_id = kTeam, .marker = "old"});
  store::UpdateFile f;
  f.staged = kApp;
  s.save(f);
  s.start();
  install::Job job{s.folder() / "Tovrel.app", s.data / "apps" / "Tovrel.app", kTeam, s.folder() / "install.log",
                   ended_pid(), false};
  ASSERT_TRUE(s.updater->start_install(job));
  for (int i = 0; i < 400 && read_all(job.log).find("result: ") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_NE(read_all(job.log).find("result: ok"), std::string::npos) << read_all(job.log);
  EXPECT_EQ(read_all(job.installed / "Contents" / "MacOS" / "tovrel"), "#!/bin/sh\necho new\n");
  // A second call succeeds without starting another installer, which would remove the log first.
  ASSERT_TRUE(s.updater->start_install(job));
  // Gives a wrongly started second installer time to remove the log before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(job.log));
}

TEST(Updater, InstallAtQuitOnlyWithAutomaticInstallAndAStagedApp) {
  {
    Started s;
    s.stage_app_on_disk();
    store::UpdateFile f;
    f.staged = kApp;
    f.auto_install = false;
    s.save(f);
    s.start();
    s.updater->install_at_quit();
    EXPECT_FALSE(fs::exists(s.folder() / "install.log"));
  }
  Started s;
  s.stage_app_on_disk();
  store::UpdateFile f;
  f.staged = kApp;
  s.save(f);
  s.fake->where.reset();
  s.start();
  s.updater->install_at_quit();
  // The refusal is written as a result line, the same form that the next start reads for its
  // notice.
  EXPECT_EQ(read_all(s.folder() / "install.log"), "result: failed: " + std::string(pipeline::kNoBundleNote) + "\n");
}

TEST(Updater, StagedIsNewerNeedsTwoVersions) {
  EXPECT_TRUE(staged_is_newer("1.4.0", "1.3.0"));
  EXPECT_FALSE(staged_is_newer("1.3.0", "1.3.0"));
  // "1.4" lacks the third part and "dev" is no version, so both comparisons are false rather than
  // guessed.
  EXPECT_FALSE(staged_is_newer("1.4", "1.3.0"));
  EXPECT_FALSE(staged_is_newer("1.4.0", "dev"));
}

}  // namespace
}  // namespace tovrel::desktop::update
