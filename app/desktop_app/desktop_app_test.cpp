/*
 * Runs the desktop app in-process, frame by frame, and checks what its clients, helper programs,
 * vault list and shutdown would see. A test fills DesktopDeps with fakes before it builds a
 * DesktopHarness, because start-up calls them while the harness is being constructed. Results from
 * worker threads and sockets take effect when a frame collects them, so a test acts, then runs
 * frames until the effect shows. Idle deadlines are reached by moving the harness clocks instead
 * of waiting. Shutdown tests let a fake updater write down each step it is asked for, so that the
 * order of the steps can be compared as a list.
 */
#include "app/desktop_app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/update/restart.hpp"
#include "owner/socket/line_io.hpp"
#include "common/socket_files.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopHarness;
using testing::FakeHelper;

using testing::kPassphrase;

// The serial counts messages set, not changes of text: the same note twice gives 1, then 2, so a
// reader that compares serials notices the repeat. The second half covers apply, which turns a
// model result into a status line and hands the value back.
TEST(DesktopAppStatus, EveryChangeMovesTheSerialAndApplyTellsFailureFromFalse) {
  DesktopApp app;
  EXPECT_EQ(app.status_text, "");
  EXPECT_EQ(app.status_tone, Tone::Note);
  EXPECT_EQ(app.status_serial, 0u);
  app.set_note("same");
  EXPECT_EQ(app.status_serial, 1u);
  app.set_note("same");
  EXPECT_EQ(app.status_serial, 2u);

  using owner::model::ModelError;
  // The error's message becomes the status text; its code, "storage" here, does not appear there.
  // On this path the "done" text goes unused.
  std::expected<bool, ModelError> failed = std::unexpected(ModelError{"storage", "It broke. Nothing changed."});
  EXPECT_EQ(app.apply(std::move(failed), "done"), std::nullopt);
  EXPECT_EQ(app.status_tone, Tone::Error);
  EXPECT_EQ(app.status_text, "It broke. Nothing changed.");
  // A false value is still a success, so it comes back as a filled optional with the Ok tone. A
  // caller has to look inside the optional: testing it alone separates failure from success, not
  // true from false.
  EXPECT_EQ(app.apply(std::expected<bool, ModelError>(false), "done"), std::optional<bool>(false));
  EXPECT_EQ(app.status_tone, Tone::Ok);
  std::expected<void, ModelError> void_failed = std::unexpected(ModelError{"io", "No."});
  // With a void result there is no value to hand back, so the return is a plain yes or no.
  EXPECT_FALSE(app.apply(std::move(void_failed), "done"));
  // With the broker off, ending waiting runs touches nothing else.
  app.end_waiting_runs();
  EXPECT_TRUE(std::holds_alternative<BrokerOff>(app.broker));
}

// Sends one owner-wire line to the socket and reads the one answer line.
std::string ask(const std::filesystem::path& socket, std::string line) {
  // Failures come back as text instead of as test assertions, because this runs on a worker
  // thread; the caller's search for the expected answer then fails and prints that text.
  const auto address = socket_files::socket_address(socket);
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) return "connect failed";
  // The newline ends the request. It is added before the single write below, and a write shorter
  // than the whole line counts as a failure.
  line.push_back('\n');
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
  std::string answer;
  // Reading byte by byte stops exactly at the newline. A closed connection or a read error also
  // ends the loop, and what has arrived so far is returned, possibly nothing.
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') answer.push_back(c);
  return answer;
}

// Fixture for tests in which a client talks to the running app. The client blocks until its answer
// comes, and the answer needs a frame, so the client runs on its own thread while the test thread
// runs the frames.
class DesktopAppFrames : public ::testing::Test {
 protected:
  // The path and the line are captured by value because the task outlives this call. A future from
  // std::async waits for its task when destroyed, so a request that no frame answers would hold up
  // the end of the test.
  std::future<std::string> ask_async(std::string line) {
    return std::async(std::launch::async, [path = h.data_dir() / "owner.sock", line] { return ask(path, line); });
  }
  // Answers frames until the reply has come.
  std::string answered(std::future<std::string>& reply) {
    // A wait of zero seconds just polls, which leaves this thread free to run the frame that the
    // reply depends on.
    EXPECT_TRUE(h.frames_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
  }
  // Built anew for each test, so start-up has finished when a test body begins.
  DesktopHarness h;
};

// The owner socket takes commands for the vault, so both the folder and the socket must be closed
// to other users from the start, and the socket file must not outlive the app.
TEST_F(DesktopAppFrames, StartUpListensOnPrivateSocketsAndExitRemovesTheOwnerSocket) {
  struct stat dir{}, sock{};
  ASSERT_EQ(::stat(h.data_dir().c_str(), &dir), 0);
  // The mask drops the file type bits: a folder's mode of 040700 becomes 0700, which gives other
  // users no access.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((h.data_dir() / "owner.sock").c_str(), &sock), 0);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_TRUE(std::holds_alternative<BrokerRunning>(h.app().broker));
  EXPECT_TRUE(h.app().cli.start_error.empty());
  h.exit();
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "owner.sock"));
}

// Checks wiring by pointer identity: the worker must share the broker's own queue and the
// session's own vault slot. Equal but separate objects would leave its questions unseen by the
// broker.
TEST_F(DesktopAppFrames, TheQuestionsWorkerRunsOnTheBrokersQueueFromStartUpUntilExit) {
  ASSERT_TRUE(h.app().questions_worker);
  EXPECT_EQ(h.app().questions_worker->shared()->queue.get(), h.app().approval_queue());
  EXPECT_EQ(h.app().questions_worker->shared()->vault, h.app().owner.session.slot());
  h.frame();
  EXPECT_FALSE(h.app().questions_view.linked);  // no vault with a questions team is open
  h.app().on_exit();
  EXPECT_FALSE(h.app().questions_worker);  // stopped, its threads joined
}

// An empty delay means the frame asked for no later repaint, so an idle app does not keep waking
// up. Under a timed policy the same reading is 30 s.
TEST_F(DesktopAppFrames, IdleWithNeverAsksForNoTimedFrame) {
  h.frame();
  EXPECT_FALSE(h.ctx().earliest_delay());
}

// Checks the order of the gates in front of a command: the protocol version first, then the
// session.
TEST_F(DesktopAppFrames, VersionAndSessionGatesAnswerBeforeAnyCommandRuns) {
  struct Case {
    std::string line;
    std::string code;
  };
  // The version 2 lock is refused although lock with version 1 needs no session, which shows that
  // the version is judged before the command. A made-up session token gets the same answer as a
  // missing one, so a caller cannot tell the two apart.
  const std::vector<Case> cases = {
      {R"({"v":0,"command":{"cmd":"status"}})", "bad_version"},
      {R"({"v":2,"command":{"cmd":"lock"}})", "bad_version"},
      {R"({"v":1,"command":{"cmd":"status"}})", "ok"},
      {R"({"v":1,"command":{"cmd":"show"}})", "ok"},
      {R"({"v":1,"command":{"cmd":"lock"}})", "ok"},
      {R"({"v":1,"command":{"cmd":"logout"}})", "session_required"},
      {R"({"v":1,"session":"tovrel_cli_forged","command":{"cmd":"agent_list"}})", "session_required"},
  };
  for (const auto& c : cases) {
    // Each request is answered before the next is sent, so an answer cannot be matched with the
    // wrong case.
    auto reply = ask_async(c.line);
    const std::string answer = answered(reply);
    // Looks for the quoted code pair in the raw line. Successful answers carry a code as well,
    // "ok", so one check serves both kinds.
    EXPECT_NE(answer.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.line << " -> " << answer;
  }
}

// A frame has to empty the queue. If it took one request at a time, three clients would need three
// frames and the later ones would wait on an idle window.
TEST_F(DesktopAppFrames, RequestsQueuedBetweenFramesAreAllAnsweredInOneFrame) {
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(ask_async(R"({"v":1,"command":{"cmd":"status"}})"));
  // Each queued request wakes the window.
  for (int i = 0; i < 400 && h.ctx().repaints() < 3; ++i) std::this_thread::sleep_for(5ms);
  // The repaint count shows that the three requests have reached the app. The wait above sleeps
  // for at most 400 × 5 ms = 2 s. More than three is accepted, since other work may ask for a
  // repaint too.
  ASSERT_GE(h.ctx().repaints(), 3);
  // Exactly one frame: calling frames_until here would hide a queue that is emptied one request
  // per frame.
  h.frame();
  for (auto& r : replies) {
    // The frame has produced the answer, but it still has to travel back over the socket to the
    // client thread, hence the bounded wait.
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_NE(r.get().find("No vault is open."), std::string::npos);
  }
}

// The two sockets start independently. The owner must still reach the app when the agent side
// cannot start, and the failure is kept as a state with a message.
TEST(DesktopAppStartUp, AnUnusableBrokerSocketFailsTheBrokerButNotTheOwnerSocket) {
  testing::TempDir elsewhere;
  // A regular file where the broker's folder should be.
  const auto blocked = elsewhere / "not-a-folder";
  { std::ofstream(blocked) << "x"; }
  DesktopDeps deps;
  // A path below a regular file can never be created, so the broker's start fails whatever the
  // user's rights are. The owner socket is unaffected because it lives in the harness's own data
  // folder.
  deps.broker_socket = blocked / "broker.sock";
  DesktopHarness h(std::move(deps));
  const auto* failed = std::get_if<BrokerFailed>(&h.app().broker);
  ASSERT_NE(failed, nullptr);
  // The fixed start of the message, with the path, is compared; the cause after the colon is left
  // open and is printed if the check fails.
  EXPECT_TRUE(failed->message.starts_with("The agent broker did not start at " + (blocked / "broker.sock").string() + ": "))
      << failed->message;
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "owner.sock"));
}

// The vault list as a test scripts it.
class ListedVaults final : public vault_list::Registry {
 public:
  // Without a last used id, start-up chooses by the entries' last-opened times; with one, that id
  // decides.
  explicit ListedVaults(std::vector<vault_list::VaultEntry> entries, std::optional<std::string> last = {})
      : entries_(std::move(entries)), last_(std::move(last)) {}
  // Returns a copy, so a caller can walk the list while entries are added or removed.
  std::vector<vault_list::VaultEntry> entries() const override { return entries_; }
  std::optional<std::string> last_used() const override { return last_; }
  std::optional<vault_list::VaultEntry> find(std::string_view id) const override {
    for (const auto& e : entries_) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }
  std::optional<vault_list::VaultEntry> find_path(const std::filesystem::path& p) const override {
    for (const auto& e : entries_) {
      if (e.path == p) return e;
    }
    return std::nullopt;
  }
  // Remembers the id alone. The time is ignored and the entry keeps its old one, so after this
  // call last_used and the entry times can point at different vaults.
  Status mark_opened(std::string_view id, std::uint64_t) override {
    last_ = std::string(id);
    return {};
  }
  // Counts the calls and writes nothing, which lets a test show that an action left the list file
  // alone.
  Status save(const std::filesystem::path&) override {
    ++saves;
    return {};
  }
  std::expected<std::string, std::string> check_new(std::string_view name, const std::filesystem::path&) const override {
    return std::string(name);
  }
  std::expected<std::string, std::string> add(std::string_view name, const std::filesystem::path& path,
                                              std::uint64_t) override {
    // The name serves as the id too, and the entry starts with a last-opened time of 0. Duplicates
    // are not refused, and find then returns the earlier one.
    entries_.push_back({std::string(name), std::string(name), path, 0});
    return std::string(name);
  }
  std::expected<vault_list::VaultEntry, std::string> remove(std::string_view id) override {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        // Copied out before the erase, which invalidates the iterator; returning at once keeps the
        // loop from advancing it.
        auto e = *it;
        entries_.erase(it);
        return e;
      }
    }
    return std::unexpected(std::string("not listed"));
  }
  // Reports success and changes nothing.
  std::expected<void, std::string> rename(std::string_view, std::string_view) override { return {}; }
  std::string free_name(std::string_view wanted) const override { return std::string(wanted); }
  std::filesystem::path new_vault_path(const std::filesystem::path& dir, std::string_view name) const override {
    return dir / "vaults" / (std::string(name) + ".db");
  }
  bool syncs(std::string_view) const override { return false; }
  std::optional<vaults::SyncLink> sync_link(std::string_view) const override { return std::nullopt; }
  // Always fails, in keeping with syncs and sync_link, which report that no vault here is synced.
  Status set_sync_link(std::string_view, std::optional<vaults::SyncLink>) override {
    return std::unexpected(Error{"not_found", "The vault is not in the list."});
  }
  // Public so that a test holding a pointer to the list can compare the count before and after an
  // action.
  int saves = 0;

 private:
  std::vector<vault_list::VaultEntry> entries_;
  std::optional<std::string> last_;
};

// Writes a real vault file and returns its path. The session is local, so it has ended before the
// app under test opens the same file.
std::filesystem::path make_vault(const std::filesystem::path& path) {
  owner::owner_store::OwnerSession session;
  EXPECT_TRUE(session.create_file(path.string(), kPassphrase));
  return path;
}

// Start-up opens a vault without unlocking it. When the last used file is gone it records that and
// opens nothing, so the user never lands in a different vault unawares.
TEST(DesktopAppStartUp, OpensTheLastVaultLockedAndMarksAMissingOneWithoutAMessage) {
  testing::TempDir files;
  const auto a = make_vault(files / "a.db");
  const auto b = make_vault(files / "b.db");
  {
    // Equal last-opened times: the later entry wins.
    DesktopDeps deps;
    // The folder argument is ignored because the list is scripted. The second part of the result
    // is a message for the status line, or nothing.
    deps.load_registry = [&](const std::filesystem::path&) {
      return vault_list::Loaded{std::make_unique<ListedVaults>(std::vector<vault_list::VaultEntry>{
                                {"v1", "A", a, 100}, {"v2", "B", b, 100}}),
                            std::nullopt};
    };
    DesktopHarness h(std::move(deps));
    EXPECT_EQ(h.app().vaults.current, "v2");
    EXPECT_TRUE(h.app().vault_open());
    EXPECT_TRUE(h.app().owner.session.is_locked());
    EXPECT_EQ(h.app().owner.path_text, b.string());
  }
  {
    DesktopDeps deps;
    deps.load_registry = [&](const std::filesystem::path&) {
      // The last used id outranks the times: "gone" has time 1 against 100 for "v1" and is still
      // the one start-up goes for.
      return vault_list::Loaded{std::make_unique<ListedVaults>(std::vector<vault_list::VaultEntry>{
                                {"v1", "A", a, 100}, {"gone", "Gone", files / "gone.db", 1}},
                                                           std::string("gone")),
                            std::string("The vault list was repaired.")};
    };
    DesktopHarness h(std::move(deps));
    EXPECT_EQ(h.app().vaults.missing, "gone");
    EXPECT_FALSE(h.app().vault_open());  // no other vault is opened instead
    // The list's own message survives start-up, so the missing file has put no message of its own
    // over it.
    EXPECT_EQ(h.app().status_text, "The vault list was repaired.");
    EXPECT_EQ(h.app().status_tone, Tone::Note);
  }
}

// Fixture with an open, unlocked vault and a scripted helper that stands for the computer's
// protected settings and clipboard.
class UnlockedVault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper has to exist before the harness, since start-up asks for it. It is shared with
    // the app, so a test can change its answers later.
    helper = std::make_shared<FakeHelper>();
    DesktopDeps deps;
    deps.locate_helper = [this] { return helper; };
    h = std::make_unique<DesktopHarness>(std::move(deps));
    // A fatal failure in SetUp keeps the test body from running, so no test works on a vault that
    // did not open.
    ASSERT_TRUE(h->app().owner.session.create_file((h->home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(h->app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  }
  // Stores a policy in the helper, has the app read it again and returns once a frame has taken
  // the result over.
  void use_policy(std::string policy) {
    {
      // The app's worker threads read the helper, hence the lock. The scope gives it up before the
      // frames run; held longer, it would keep the read from finishing and the wait would time
      // out.
      std::lock_guard lock(helper->mutex);
      helper->stored_policy = std::move(policy);
    }
    h->app().start_auto_lock_read(h->shared_ctx());
    ASSERT_TRUE(h->frames_until([&] { return !h->app().auto_lock.policy_result; }));
  }
  // Asks from a second thread, under the slot's mutex, the way the broker sees the vault. No frame
  // runs here, so the answer shows the state before the window has reacted.
  bool vault_locked_for_others() {
    const auto& slot = h->app().owner.session.slot();
    bool locked = false;
    std::thread broker_thread([&] {
      std::lock_guard lock(slot->mutex);
      locked = slot->vault->is_locked();
    });
    // The join comes before the result is read, which is what makes a plain bool enough to pass it
    // between the threads.
    broker_thread.join();
    return locked;
  }
  // Members are destroyed in reverse order, so the app below ends while the helper is still there.
  std::shared_ptr<FakeHelper> helper;
  std::unique_ptr<DesktopHarness> h;
};

// Locking has two stages. At the deadline the vault turns locked for readers on other threads,
// even with no frame running; the next frame then ends the session's epoch, disarms the timer and
// tells the user.
TEST_F(UnlockedVault, ATimedPolicyLocksForEveryThreadAtTheDeadlineAndTheNextFrameLocksForGood) {
  use_policy("15m");
  EXPECT_EQ(h->app().auto_lock.policy, auto_lock::LockPolicy::FifteenMinutes);
  h->frame();
  // The lock is at least minutes away, yet the frame asks to be run again in 30 s, so the idle
  // state is looked at regularly.
  EXPECT_EQ(h->ctx().earliest_delay(), std::optional<std::chrono::nanoseconds>(30s));
  auto& idle = h->app().auto_lock.idle;
  // Twenty minutes pass on the clock, but the reading says 899 idle seconds, one short of 15 × 60
  // = 900, so the vault stays open. Idle time counts, not time since the unlock.
  h->clocks().advance(20min);
  (void)idle.record(true, 899, false);
  EXPECT_FALSE(vault_locked_for_others());
  // One more second brings the reading to 900, which is the limit itself: reaching it is enough.
  h->clocks().advance(1s);
  (void)idle.record(true, 900, false);
  EXPECT_TRUE(vault_locked_for_others());  // no frame has run since the reading
  // This frame completes the lock. Without an epoch, work tied to the old unlock no longer
  // matches.
  h->frame();
  EXPECT_EQ(h->app().status_text, "The vault is locked. Item details are hidden.");
  EXPECT_FALSE(h->app().owner.session.epoch());
  EXPECT_FALSE(h->app().auto_lock.timer.armed);
}

// A frequency comes into force when the helper's answer names one the app knows. In the failing
// cases the app falls back to checking every time, the strictest setting, and explains it in a
// note.
TEST_F(UnlockedVault, TheOwnerCheckFrequencyInForceIsTheOneTheHelperReadBack) {
  using broker::approvals::owner_window::OwnerFrequency;
  auto& app = h->app();
  // The owner flows are polled by the window's drawing, as every frame of the window does.
  auto ui_frames_until = [&](auto done) {
    // Sleeps for at most 400 × 5 ms = 2 s in all before it gives up.
    for (int i = 0; i < 400; ++i) {
      h->ui_frame();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Lets the read from start-up finish first. A late result could otherwise replace the setting
  // that a case below has just put in force.
  ASSERT_TRUE(ui_frames_until([&] { return !app.flows.frequency_result; }));
  EXPECT_EQ(app.owner.session.window().policy(), OwnerFrequency::EveryTime);
  EXPECT_FALSE(app.frequency_note);

  struct Case {
    const char* what;
    // Two layers: an empty optional makes the task throw, while a filled one may still hold an
    // error that the helper reported.
    std::optional<Result<std::string>> answer;  // none: the task ends without one
    OwnerFrequency in_force;
    std::string status;  // after a save
  };
  // The order matters. The first case puts fifteen minutes in force, so the failed save after it
  // shows that a failure drops the earlier, looser setting instead of keeping it.
  const Case cases[] = {
      {"a stored frequency", std::string("15m"), OwnerFrequency::FifteenMinutes, "Saved for this computer."},
      {"a failed save", Result<std::string>(fail("failed", "The keychain save failed.")), OwnerFrequency::EveryTime,
       "The keychain save failed."},
      {"a frequency the app does not know", std::string("2m"), OwnerFrequency::EveryTime,
       "The owner-check setting cannot be verified."},
      {"a task without an answer", std::nullopt, OwnerFrequency::EveryTime, "The protected setting service stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for the task, which runs on another thread and must not refer to the loop's data.
    auto answer = c.answer;
    // The task goes straight into the slot that a save would fill, so the case decides the answer
    // and the app's normal collecting code handles it.
    app.flows.frequency_save = owner_check::spawn<Result<std::string>>(
        [answer]() -> Result<std::string> {
          // The exception ends the task without a value, which the app reports as the service
          // having stopped.
          if (!answer) throw std::runtime_error("gone");
          return *answer;
        },
        h->app().wake());
    EXPECT_TRUE(app.security_view().frequency_busy);
    ASSERT_TRUE(ui_frames_until([&] { return !app.flows.frequency_save; }));
    EXPECT_EQ(app.owner.session.window().policy(), c.in_force);
    // In these cases the note goes with the fallback. The read at start-up also led to checking
    // every time, but without a note, since nothing had failed there.
    EXPECT_EQ(app.frequency_note.has_value(), c.in_force == OwnerFrequency::EveryTime);
    EXPECT_EQ(app.status_text, c.status);
  }
  // The start-up read puts a stored frequency in force without a word in the status line.
  {
    std::lock_guard lock(helper->mutex);
    helper->stored_frequency = std::string("1h");
  }
  // Clears the last case's message, so the empty status checked below shows that the read itself
  // stayed silent.
  app.set_note("");
  app.flows.start_startup_tasks(app.wake());
  ASSERT_TRUE(ui_frames_until([&] { return !app.flows.frequency_result; }));
  EXPECT_EQ(app.owner.session.window().policy(), OwnerFrequency::OneHour);
  EXPECT_FALSE(app.frequency_note);
  EXPECT_EQ(app.status_text, "");
}

// A stand-in of tovrel-helper's event stream beside the app: a heartbeat, then a screen
// lock once the test makes the file "lock-now", then nothing until its input ends.
std::filesystem::path lifecycle_stand_in(const std::filesystem::path& dir) {
  const auto script = dir / "tovrel-helper";
  // The script first takes one line of input, the mode. It then looks for the file every 50 ms,
  // and its final cat keeps it alive until the app closes its input, so its end is the app's
  // doing. The lock event raises the lock counter from 0 to 1 and the sequence from 1 to 2.
  std::ofstream(script) << "#!/bin/sh\n"
                           "read mode\n"
                           "echo '{\"active\":true,\"event\":\"heartbeat\",\"idle_seconds\":0,\"lock_counter\":0,"
                           "\"ok\":true,\"revoke\":false,\"screen_locked\":false,\"sequence\":1}'\n"
                           "while [ ! -e '" + (dir / "lock-now").string() + "' ]; do sleep 0.05; done\n"
                           "echo '{\"active\":false,\"event\":\"screen_locked\",\"idle_seconds\":1,\"lock_counter\":1,"
                           "\"ok\":true,\"revoke\":true,\"screen_locked\":true,\"sequence\":2}'\n"
                           "exec cat >/dev/null\n";
  // Adds the right to execute, which a newly written file lacks. The temporary stream above is
  // closed by now, so the script is complete on disk.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The path of an app that need not exist: the helpers are looked up beside it.
  return dir / "tovrel";
}

// Covers the whole path from a real child process to a locked vault: the script prints an event,
// the app's lifecycle reads it and a frame applies it under the session policy.
TEST(DesktopAppLifecycle, TheHelpersSessionLockLocksTheVaultUnderTheSessionPolicy) {
  testing::TempDir place;
  auto helper = std::make_shared<FakeHelper>();
  // No mutex is needed yet, because the app and its threads do not exist.
  helper->stored_policy = std::string("session");
  DesktopDeps deps;
  deps.locate_helper = [helper] { return helper; };
  deps.locate_native_helpers = [&] { return native::NativeHelper::for_executable(lifecycle_stand_in(place.path())); };
  DesktopHarness h(std::move(deps));
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.flows.lifecycle) << "the lifecycle did not start with the helper programs";
  ASSERT_TRUE(app.owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app.owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // The policy comes from a separate read. The screen lock must not be sent before it is in force,
  // or the event could arrive under a different policy.
  ASSERT_TRUE(h.frames_until([&] { return app.auto_lock.policy == auto_lock::LockPolicy::Session; }));
  h.frame();
  EXPECT_FALSE(app.owner.session.is_locked()) << "a heartbeat locks nothing";
  { std::ofstream(place / "lock-now") << ""; }
  // The lock and its status line come with the frame that reads the helper's event.
  ASSERT_TRUE(h.frames_until([&] {
    return app.owner.session.is_locked() && app.status_text == "The vault is locked. Item details are hidden.";
  })) << app.status_text;
  app.on_exit();
  EXPECT_FALSE(app.flows.lifecycle) << "the lifecycle stops with the app";
}

// The clock moves five hours past a one-hour limit and the vault stays open, because elapsed time
// is no proof that the user is away. The regular 30 s check goes on, so later readings would still
// be noticed.
TEST_F(UnlockedVault, WithoutIdleReadingsATimedPolicyNeverLocks) {
  use_policy("1h");
  h->frame();
  h->clocks().advance(5h);
  h->frame();
  EXPECT_FALSE(h->app().owner.session.is_locked());
  EXPECT_EQ(h->ctx().earliest_delay(), std::optional<std::chrono::nanoseconds>(30s));
}

TEST_F(UnlockedVault, SessionPolicyLocksOnARevokeLineWithinOneFrame) {
  use_policy("session");
  h->frame();
  // Zero idle seconds, so the revoke flag alone causes the lock.
  EXPECT_TRUE(h->app().auto_lock.idle.record(false, 0, true));
  h->frame();
  EXPECT_TRUE(h->app().owner.session.is_locked());
}

// Policy names are matched exactly: "15M" is not "15m". An unknown value turns the timed lock off
// and shows a fixed note, so text from the helper does not reach the user.
TEST_F(UnlockedVault, AnUnreadablePolicyMeansNeverWithANoteAndNoHelperText) {
  use_policy("15M");
  EXPECT_EQ(h->app().auto_lock.policy, auto_lock::LockPolicy::Never);
  EXPECT_EQ(h->app().auto_lock.note, std::optional<std::string>(std::string(auto_lock::kPolicyNote)));
  {
    std::lock_guard lock(helper->mutex);
    // From here on the helper answers with this value whatever was saved, as if the write had not
    // taken hold.
    helper->readback = "never";
  }
  h->app().save_auto_lock(auto_lock::LockPolicy::OneHour, h->shared_ctx());
  h->frame();
  EXPECT_TRUE(h->frames_until([&] { return !h->app().auto_lock.policy_result; }));
  EXPECT_EQ(h->app().auto_lock.policy, auto_lock::LockPolicy::Never);  // the readback differed
  {
    std::lock_guard lock(helper->mutex);
    // Back to answering with what was really stored, so the next save can succeed.
    helper->readback.reset();
  }
  {
    // The helper answers only once this frame has seen the write still waiting.
    std::lock_guard hold(helper->mutex);
    // Holding the mutex keeps the save from completing, so the frame below is sure to meet it half
    // done.
    h->app().save_auto_lock(auto_lock::LockPolicy::OneHour, h->shared_ctx());
    h->frame();
    // While a write is waiting the frame asks for the next one in 250 ms, much sooner than the
    // usual 30 s, so that its result is picked up quickly.
    EXPECT_EQ(h->ctx().earliest_delay(), std::optional<std::chrono::nanoseconds>(250ms));
  }
  EXPECT_TRUE(h->frames_until([&] { return !h->app().auto_lock.policy_result; }));
  EXPECT_EQ(h->app().auto_lock.policy, auto_lock::LockPolicy::OneHour);
  // A confirmed save clears the note that the earlier failures left.
  EXPECT_FALSE(h->app().auto_lock.note);
}

// A copied code must not stay on the clipboard once the vault is locked. The clock never moves in
// this test, so the clearing comes from the lock and not from the 10-second limit.
TEST_F(UnlockedVault, LockingTakesBackTheClipboardCopyAtTheNextFrame) {
  const auto epoch = h->app().owner.session.epoch();
  ASSERT_TRUE(epoch);
  // Passes the current epoch, which ties the copy to this unlock, and the harness clock's time,
  // from which the countdown runs.
  auto answer = h->app().flows.complete_cli_code(SecretText("123456"), 4, epoch, h->clocks().clocks()->mono());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.message, "The code is copied. Tovrel clears the clipboard in 10 seconds if it still holds the code.");
  h->frame();
  // The full 10 s, since no time has passed since the copy.
  EXPECT_EQ(h->ctx().earliest_delay(), std::optional<std::chrono::nanoseconds>(10s));
  EXPECT_EQ(helper->clipboard, "123456");
  h->app().lock_vault(h->ctx());
  h->frame();
  EXPECT_EQ(helper->clipboard, "");
  EXPECT_FALSE(h->app().flows.clipboard.pending());
}

}  // namespace
}  // namespace tovrel::desktop

namespace tovrel::desktop {
namespace {

// An updater that records what the app asks of it.
class RecordingUpdater final : public update::UpdaterSlot {
 public:
  // Writes into a list owned by the test, which can still be read after the app has released the
  // updater.
  explicit RecordingUpdater(std::vector<std::string>* calls) : calls_(calls) {}
  std::optional<update::StartupNotice> take_startup_notice() override {
    // Hands the notice out once; a second call gets nothing, so the app cannot show it again.
    return std::exchange(notice_, std::nullopt);
  }
  void frame(WindowContext&, update::RestartHost& host) override {
    // Notes whether the app called itself busy in this frame, so an expected list also checks that
    // state.
    calls_->push_back(host.busy() ? "frame busy" : "frame");
  }
  void stop() override { calls_->push_back("stop"); }
  void install_at_quit() override { calls_->push_back("install_at_quit"); }

 private:
  std::vector<std::string>* calls_;
  // The true flag goes with the Error tone that the shutdown test below expects.
  std::optional<update::StartupNotice> notice_ = update::StartupNotice{true, "The update did not install."};
};

// The updater's log gives the shutdown order: it is stopped first and asked to install after that,
// with no frame in between.
TEST(DesktopAppShutdown, LocksTheVaultEndsSessionsAndInstallsAStagedUpdateLast) {
  std::vector<std::string> calls;
  DesktopDeps deps;
  deps.start_updater = [&](const std::filesystem::path&, SharedContext) {
    return std::make_unique<RecordingUpdater>(&calls);
  };
  DesktopHarness h(std::move(deps));
  // Start-up has already taken the updater's notice by the time the harness is built.
  EXPECT_EQ(h.app().status_text, "The update did not install.");
  EXPECT_EQ(h.app().status_tone, Tone::Error);
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  ASSERT_TRUE(h.app().cli.open_session(*h.app().owner.session.epoch(), BootClock::time_point(1h)));
  h.frame();
  // An entry without "busy" shows that an unlocked vault and an open command-line session do not
  // make the app count as busy.
  EXPECT_EQ(calls, std::vector<std::string>{"frame"});
  h.exit();
  EXPECT_EQ(calls, (std::vector<std::string>{"frame", "stop", "install_at_quit"}));
}

// Locking at exit must not depend on the broker having started, or a failed start would leave the
// vault unlocked on the way out.
TEST(DesktopAppShutdown, WithTheBrokerFailedTheVaultIsStillLocked) {
  testing::TempDir elsewhere;
  { std::ofstream(elsewhere / "file") << "x"; }
  DesktopDeps deps;
  deps.broker_socket = elsewhere / "file" / "broker.sock";
  DesktopHarness h(std::move(deps));
  ASSERT_TRUE(std::holds_alternative<BrokerFailed>(h.app().broker));
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  h.app().on_exit();
  EXPECT_TRUE(h.app().owner.session.is_locked());
  EXPECT_EQ(h.app().cli.session_count(), 0u);
}

// A missing file is noticed before anything is given up, so the open vault stays unlocked. The
// user is told which file is gone and offered its removal from the list.
TEST(DesktopAppVaults, SwitchingToAMissingFileKeepsTheOpenVaultAndNamesThePath) {
  testing::TempDir files;
  const auto a = make_vault(files / "a.db");
  ListedVaults* list = nullptr;
  DesktopDeps deps;
  deps.load_registry = [&](const std::filesystem::path&) {
    auto registry = std::make_unique<ListedVaults>(
        std::vector<vault_list::VaultEntry>{{"v1", "Work", a, 5}, {"v2", "Home", files / "gone.db", 1}});
    // Moving the unique_ptr into the result does not move the object, so this pointer stays valid
    // for as long as the app keeps the list.
    list = registry.get();
    return vault_list::Loaded{std::move(registry), std::nullopt};
  };
  DesktopHarness h(std::move(deps));
  ASSERT_EQ(h.app().vaults.current, "v1");
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // The count is taken after start-up, which may save the list itself, so the final check covers
  // the three switches alone.
  const int saves = list->saves;

  h.app().switch_vault("v1", h.ctx());  // the open one: nothing is locked or reset
  EXPECT_FALSE(h.app().owner.session.is_locked());

  h.app().switch_vault("v2", h.ctx());
  EXPECT_FALSE(h.app().owner.session.is_locked());
  EXPECT_EQ(h.app().vaults.missing, "v2");
  EXPECT_TRUE(h.app().ui_state().sheet);  // the remove sheet, in its missing-file form
  EXPECT_EQ(h.app().status_text, "Tovrel cannot find the file of \u201cHome\u201d at " + (files / "gone.db").string() +
                                     ". Move the file back, or remove the vault from the list. Tovrel does not "
                                     "delete a file.");
  // An id that is not listed gets its own message, different from the one for a listed vault whose
  // file is gone.
  h.app().switch_vault("v9", h.ctx());
  EXPECT_EQ(h.app().status_text, "This vault is not in the list any more.");
  EXPECT_EQ(list->saves, saves);
}

// Here the file exists, so the switch gets further than with a missing one: the old vault is
// locked and its screens are cleared before the open fails. Afterwards the old vault is still the
// open one, but needs its passphrase again.
TEST(DesktopAppVaults, SwitchingToAFileThatDoesNotOpenKeepsTheOldVaultLocked) {
  testing::TempDir files;
  const auto a = make_vault(files / "a.db");
  { std::ofstream(files / "junk.db") << "not a vault at all"; }
  // A folder where its lock file belongs: the file cannot be taken for this process.
  std::filesystem::create_directory(files / "junk.db.lock");
  DesktopDeps deps;
  deps.load_registry = [&](const std::filesystem::path&) {
    return vault_list::Loaded{std::make_unique<ListedVaults>(std::vector<vault_list::VaultEntry>{
                              {"v1", "Work", a, 5}, {"v2", "Junk", files / "junk.db", 1}}),
                          std::nullopt};
  };
  DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // A marker for state that belongs to the open vault; it must be gone after the switch, although
  // the switch failed.
  h.app().search = "stripe";
  h.app().switch_vault("v2", h.ctx());
  EXPECT_TRUE(h.app().status_text.starts_with("Tovrel cannot open \u201cJunk\u201d. ")) << h.app().status_text;
  EXPECT_EQ(h.app().status_tone, Tone::Error);
  EXPECT_TRUE(h.app().vault_open());
  EXPECT_TRUE(h.app().owner.session.is_locked());
  // Compared with the resolved path, since the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(h.app().owner.session.vault_path(), std::filesystem::canonical(a));
  EXPECT_TRUE(h.app().search.empty());  // the per-vault screens were cleared
}

}  // namespace
}  // namespace tovrel::desktop

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopHarness;

// Fixture that keeps three settings from the surrounding environment out of the app. As members
// they take effect before a test body builds its harness.
class DesktopAppServices : public ::testing::Test {
 protected:
  testing::ScopedEnv no_url_{"TOVREL_BOUNCER_URL", std::nullopt};
  testing::ScopedEnv no_key_{"TOVREL_BOUNCER_KEY", std::nullopt};
  testing::ScopedEnv no_mode_{"QUELM_FAKE_MODE", std::nullopt};
};

// Follows the model server through its whole life: the broker must receive it as its gate at
// start-up, its process must end on exit, and no reference may keep the object alive afterwards.
TEST_F(DesktopAppServices, TheModelServerStartsBeforeTheBrokerGatesItAndShutsDownOnExit) {
  testing::FakeModelHost fake;
  // A weak pointer can watch the server's release without delaying it.
  std::weak_ptr<broker::model_server::ModelServer> started;
  DesktopDeps deps;
  deps.start_model_server = [&] {
    auto server = fake.start();
    started = server;
    return server;
  };
  // On the heap so that the app can be destroyed in the middle of the test.
  auto h = std::make_unique<DesktopHarness>(std::move(deps));
  ASSERT_TRUE(h->app().model_server);
  const auto* running = std::get_if<BrokerRunning>(&h->app().broker);
  ASSERT_NE(running, nullptr);
  // The cast gives both sides the same base pointer type, so this compares which object it is.
  EXPECT_EQ(running->handle->context().model_gate.get(),
            static_cast<const broker::bouncer::ModelGate*>(h->app().model_server.get()));
  EXPECT_EQ(running->handle->model_url(), fake.url());
  bool up = false;
  // Checks for up to 300 × 50 ms = 15 s. No frames are needed, because the server is asked for its
  // state directly.
  for (int i = 0; i < 300 && !up; ++i) {
    up = std::holds_alternative<broker::model_server::state::Running>(h->app().model_server->status().state);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the fake model server started with the app";

  // Exit ends the app's services; the reset then drops the app's own references. The checks below
  // need both.
  h->exit();
  h.reset();
  bool answering = true;
  // A process takes a moment to end, so it may go on answering for up to 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && answering; ++i) {
    answering = fake.answering();
    if (answering) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(answering) << "the model server's process ended on exit";
  // Another thread may still hold the last reference briefly, hence a further 300 × 10 ms = 3 s.
  for (int i = 0; i < 300 && !started.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(started.expired()) << "nothing holds the model server after the app is released";
}

// Without a server the gate is empty and the broker still runs, so the model server is optional.
TEST_F(DesktopAppServices, WithoutAModelServerTheBrokerHasNoModelGate) {
  DesktopHarness h;
  EXPECT_FALSE(h.app().model_server);
  const auto* running = std::get_if<BrokerRunning>(&h.app().broker);
  ASSERT_NE(running, nullptr);
  EXPECT_FALSE(running->handle->context().model_gate);
}

}  // namespace
}  // namespace tovrel::desktop

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopHarness;

// Helper programs at a place with nothing there: the centre runs, its notifier calls fail.
std::optional<native::NativeHelper> helpers_in(const std::filesystem::path& dir) {
  return native::NativeHelper::for_executable(dir / "tovrel");
}

// Records each step the frame loop and the shutdown ask of the updater, with what the app
// had already stopped when the updater stopped.
class WatchingUpdater final : public update::UpdaterSlot {
 public:
  // Takes the address of the test's app pointer, because the updater is made while the harness is
  // still being built. The test fills that pointer in afterwards, and it is followed as late as
  // stop.
  WatchingUpdater(DesktopApp** app, std::vector<std::string>* calls, std::function<bool()> model_answering)
      : app_(app), calls_(calls), model_answering_(std::move(model_answering)) {}
  std::optional<update::StartupNotice> take_startup_notice() override { return std::nullopt; }
  void frame(WindowContext&, update::RestartHost& host) override {
    calls_->push_back(host.notifications_running() ? "frame, notifications" : "frame");
    // Taking the action also removes it, so a clicked update is acted on in one frame and not
    // again in the next.
    if (auto version = host.take_restart_action()) calls_->push_back("restart to " + *version);
  }
  void stop() override {
    // Needs the test to have set its app pointer by now. The snapshot shows what was already
    // stopped when the updater's turn came.
    const DesktopApp& a = **app_;
    calls_->push_back(fmt::format("stop: notifications {}, bridge {}, locked {}, model answering {}",
                                  a.notifications ? "on" : "off", a.platform.running() ? "on" : "off",
                                  a.owner.session.is_locked(), model_answering_()));
  }
  void install_at_quit() override { calls_->push_back("install_at_quit"); }

 private:
  DesktopApp** app_;
  std::vector<std::string>* calls_;
  std::function<bool()> model_answering_;
};

// The notification centre needs both a running broker and the helper programs; the three blocks
// leave out the helpers, then the broker, then neither.
TEST(DesktopAppNotifications, TheCentreRunsOnlyWithTheBrokerAndTheHelpers) {
  testing::TempDir place;
  {
    DesktopHarness h;  // no helper programs found
    EXPECT_TRUE(std::holds_alternative<BrokerRunning>(h.app().broker));
    EXPECT_FALSE(h.app().notifications);
    h.frame();
    // Without the centre a question still wakes the window, until the app ends.
    const int before = h.ctx().repaints();
    // A question arrives between frames, so the queue itself has to wake the window. After on_exit
    // the same call must leave the repaint count unchanged, because the window is no longer there
    // to be woken.
    h.app().approval_queue()->notify_owner();
    EXPECT_GT(h.ctx().repaints(), before);
    h.app().on_exit();
    const int ended = h.ctx().repaints();
    h.app().approval_queue()->notify_owner();
    EXPECT_EQ(h.ctx().repaints(), ended);
  }
  {
    { std::ofstream(place / "file") << "x"; }
    DesktopDeps deps;
    deps.broker_socket = place / "file" / "broker.sock";
    deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
    DesktopHarness h(std::move(deps));
    EXPECT_TRUE(std::holds_alternative<BrokerFailed>(h.app().broker));
    EXPECT_FALSE(h.app().notifications);
  }
  {
    DesktopDeps deps;
    deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
    DesktopHarness h(std::move(deps));
    ASSERT_TRUE(h.app().notifications);
    h.frame();
    h.app().on_exit();
    EXPECT_FALSE(h.app().notifications);
  }
}

// A click on an update is passed to the updater in the next frame and then forgotten. The second
// half checks that a click from before a new unlock is dropped.
TEST(DesktopAppNotifications, AClickedUpdateNotificationReachesTheUpdateStepOnce) {
  testing::TempDir place;
  std::vector<std::string> calls;
  DesktopApp* app = nullptr;
  DesktopDeps deps;
  deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
  deps.start_updater = [&](const std::filesystem::path&, SharedContext) {
    return std::make_unique<WatchingUpdater>(&app, &calls, [] { return false; });
  };
  DesktopHarness h(std::move(deps));
  // Set before the first frame, since the updater refers to this variable.
  app = &h.app();
  // Put in place directly, as if the centre had just delivered the click.
  h.app().notification_action = notify::NotificationDestination{notify::NotificationDestination::Update{"1.2.0"}};
  h.frame();
  h.frame();
  EXPECT_EQ(calls, (std::vector<std::string>{"frame, notifications", "restart to 1.2.0", "frame, notifications"}));

  // Another vault's notification state goes with its epoch.
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // Creating and unlocking the vault has begun a new epoch, but no frame has seen it yet. The next
  // frame drops the waiting click and raises the generation by one; the frame after that finds the
  // same epoch and leaves it alone.
  const auto generation = h.app().notifications_generation;
  h.app().notification_action = notify::Gone{};
  h.frame();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(h.app().notification_action));
  EXPECT_EQ(h.app().notifications_generation, generation + 1);
  h.frame();
  EXPECT_EQ(h.app().notifications_generation, generation + 1);
}

// A click taken from the centre reaches the window's routing: a waiting run opens its
// decision, a click whose item is gone routes nowhere, and only while the centre runs.
TEST(DesktopAppNotifications, AClickReachesTheWindowAsItsDestination) {
  testing::TempDir place;
  DesktopDeps deps;
  deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
  DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().has_notification_center());
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  h.frame();  // the new epoch's frame clears what the old one held
  using Item = notify::NotificationDestination::Item;
  using Update = notify::NotificationDestination::Update;
  struct Case {
    std::string_view name;
    notify::Activation clicked;
    ui::NotificationDestination routed;
  };
  // A number becomes text on the way, so run 7 is routed as "run" and "7". With no updater in this
  // app, the update click is left for the window. A click whose item is gone yields an empty
  // destination, which still differs from no click at all.
  const std::vector<Case> cases = {
      {"a run", notify::NotificationDestination{Item{{notify::EventKey::Kind::Run, 7}, {}, {}}}, {"run", "7"}},
      {"a request", notify::NotificationDestination{Item{{notify::EventKey::Kind::Request, 3}, {}, {}}}, {"request", "3"}},
      {"a correction", notify::NotificationDestination{Item{{notify::EventKey::Kind::Correction, 4}, {}, {}}},
       {"correction", "4"}},
      {"an activity", notify::NotificationDestination{Item{{notify::EventKey::Kind::Activity, 9}, {}, {}}},
       {"activity", "9"}},
      {"an update without an updater", notify::NotificationDestination{Update{"1.2.0"}}, {"update", "1.2.0"}},
      {"a click that is gone", notify::Gone{}, {}},
  };
  for (const Case& c : cases) {
    h.app().notification_action = c.clicked;
    h.frame();  // the frame logic keeps it for the window
    // The first take returns the click and the second finds nothing, so one click cannot open a
    // place twice.
    EXPECT_EQ(h.app().take_notification_activation(), std::optional(c.routed)) << c.name;
    EXPECT_EQ(h.app().take_notification_activation(), std::nullopt) << c.name;
  }
  h.app().notification_action = notify::NotificationDestination{Item{{notify::EventKey::Kind::Run, 7}, {}, {}}};
  // Unlike frame, this also draws the window, which takes the click and opens the place itself.
  h.ui_frame();
  EXPECT_TRUE(std::holds_alternative<Decisions>(h.app().place()));
  h.app().on_exit();
  EXPECT_FALSE(h.app().has_notification_center());
}

// An update's click opens Settings at Updates; an activity's opens Logs on that event with
// the page's earlier filters and another computer's scope let go.
TEST(DesktopAppNotifications, AClickedUpdateOrActivityOpensItsOwnSectionOrEvent) {
  testing::TempDir place;
  DesktopDeps deps;
  deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
  DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // Lets the new epoch's reset happen now; otherwise it would throw away the first click below.
  h.ui_frame();
  using Item = notify::NotificationDestination::Item;
  using ui::bouncer::DeviceScope;

  h.app().notification_action = notify::NotificationDestination{notify::NotificationDestination::Update{"1.2.0"}};
  h.ui_frame();
  EXPECT_TRUE(std::holds_alternative<Settings>(h.app().place()));
  EXPECT_EQ(h.app().ui_state().settings.section, ui::settings::SettingsSection::Updates);

  // A scope set to another computer widens to all, since it could hide the clicked event, while
  // the scope for this computer is kept.
  const struct {
    const char* scope_name;
    DeviceScope before, after;
  } scopes[] = {{"another computer", DeviceScope::device("feed-b"), DeviceScope::all()},
                {"this computer", DeviceScope::this_mac(), DeviceScope::this_mac()}};
  for (const auto& c : scopes) {
    SCOPED_TRACE(c.scope_name);
    auto& logs = h.app().ui_state().logs;
    // Leftovers from earlier use of the page. Each could keep event 9 out of sight, so the click
    // has to clear them.
    logs.filter.query = "deploy";
    logs.filter.agent = "Codex";
    logs.selected = 3;
    h.app().ui_state().bouncer.scope = {std::string("api"), c.before};
    h.app().notification_action = notify::NotificationDestination{Item{{notify::EventKey::Kind::Activity, 9}, {}, {}}};
    h.ui_frame();
    EXPECT_TRUE(std::holds_alternative<Logs>(h.app().place()));
    EXPECT_TRUE(logs.filter.query.empty());
    EXPECT_FALSE(logs.filter.agent);
    EXPECT_FALSE(logs.selected);
    // The old selection is dropped and event 9 is left as a pending choice for the page to select.
    EXPECT_TRUE(logs.pending_select);
    EXPECT_EQ(logs.pending_id, 9u);
    EXPECT_EQ(h.app().ui_state().bouncer.shown_activity, std::optional<std::int64_t>(9));
    EXPECT_EQ(h.app().ui_state().bouncer.scope.device, c.after);
    EXPECT_FALSE(h.app().ui_state().bouncer.scope.project);
  }
}

std::string bridge_request(const std::string& rid, const std::filesystem::path& extension, std::string_view op,
                           json::Json payload = json::Json::object()) {
  // The payload was passed by value, so adding the operation here does not change the caller's
  // object.
  payload["op"] = op;
  const json::Json line = {
      {"type", "request"},
      {"v", 1},
      {"rid", rid},
      {"owner_check", true},
      {"peer",
       {{"check", "code_signature"}, {"path", extension.string()}, {"pid", 42u},
        {"signing_identifier", "com.ostrun.tovrel.autofill"}, {"source", "macos_autofill_extension"},
        {"team", "K2W9P4Z7RD"}}},
      {"payload", payload}};
  // Requests are separated by newlines, so several of these strings can be joined and sent in one
  // go.
  return line.dump() + "\n";
}

// Fixture with a fake bridge and a vault that exists but is still locked, so a test can watch what
// unlocking starts.
class BridgeFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopDeps deps;
    deps.bridge = bridge.setting();
    h = std::make_unique<DesktopHarness>(std::move(deps));
    ASSERT_EQ(h->app().platform.path, bridge.program());
    ASSERT_TRUE(h->app().owner.session.create_file((h->home() / "v.db").string(), kPassphrase));
  }
  // Declared before the app, so it is destroyed after it and is still there while the app shuts
  // down.
  testing::FakeBridge bridge;
  std::unique_ptr<DesktopHarness> h;
};

// The bridge follows the lock state from frame to frame: unlocking starts it, locking stops it.
// The three requests cover an empty but successful answer, an operation the app does not support,
// and an id that is not in the vault.
TEST_F(BridgeFrames, RunsOnlyWhileUnlockedAndAnswersItsRequests) {
  const std::string rid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string unknown = "0F8FAD5B-D9CB-469F-A165-70867728950F";
  const std::string fill = "0F8FAD5B-D9CB-469F-A165-708677289510";
  // The requests are ready before the bridge starts, so they wait there until the vault is
  // unlocked.
  bridge.lines(bridge_request(rid, bridge.extension(), "credential_identities") +
               bridge_request(unknown, bridge.extension(), "passkey_sheet") +
               bridge_request(fill, bridge.extension(), "autofill_credential", {{"id", 9}}));
  h->frame();
  EXPECT_FALSE(h->app().platform.running());  // locked: no bridge
  ASSERT_TRUE(h->app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  h->frame();
  EXPECT_TRUE(h->app().platform.running()) << h->app().platform.error.value_or("");
  // Waits for the id of the last request; answers go out in the order of the requests, so the
  // other two are there by then.
  ASSERT_TRUE(h->frames_until([&] { return bridge.written().find(fill) != std::string::npos; }));
  // The whole output is compared, so an extra line, a different order or a changed key would fail
  // the test.
  EXPECT_EQ(bridge.written(),
            R"({"result":{"ok":true,"result":{"identities":[],"passkeys":[],"totp":[]}},"rid":")" + rid +
                R"(","type":"response"})" "\n"
                R"({"result":{"error":{"code":"unsupported","message":"Tovrel does not do this for the macOS passkey sheet."},"ok":false},"rid":")" +
                unknown + R"(","type":"response"})" "\n"
                R"({"result":{"error":{"code":"not_found","message":"This login is not in Tovrel."},"ok":false},"rid":")" +
                fill + R"(","type":"response"})" "\n");
  EXPECT_FALSE(h->app().platform.update_busy());

  h->app().lock_vault(h->ctx());
  h->frame();
  EXPECT_FALSE(h->app().platform.running());
  // The app counts the bridge as stopped at once, while the farewell line reaches the fake a
  // little later, hence the wait.
  ASSERT_TRUE(h->frames_until([&] { return bridge.written().find("shutdown") != std::string::npos; }));
}

// By the time the updater is stopped, nothing of the app may still be running and the vault must
// be locked, because an installation may follow directly.
TEST(DesktopAppShutdown, StopsTheBridgeAndTheCentreAndTheModelServerBeforeTheUpdater) {
  testing::ScopedEnv no_url{"TOVREL_BOUNCER_URL", std::nullopt};
  testing::ScopedEnv no_key{"TOVREL_BOUNCER_KEY", std::nullopt};
  testing::TempDir place;
  testing::FakeBridge bridge;
  testing::FakeModelHost model;
  std::vector<std::string> calls;
  DesktopApp* app = nullptr;
  DesktopDeps deps;
  deps.bridge = bridge.setting();
  deps.start_model_server = [&] { return model.start(); };
  deps.locate_native_helpers = [&] { return helpers_in(place.path()); };
  deps.start_updater = [&](const std::filesystem::path&, SharedContext) {
    return std::make_unique<WatchingUpdater>(&app, &calls, [&] { return model.answering(); });
  };
  DesktopHarness h(std::move(deps));
  app = &h.app();
  ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  // Both services must really be up first. Otherwise "off" and "not answering" would be true at
  // the end without the shutdown having done anything.
  ASSERT_TRUE(h.frames_until([&] {
    return h.app().platform.running() &&
           std::holds_alternative<broker::model_server::state::Running>(h.app().model_server->status().state);
  }));
  // Drops the entries from the frames above, whose number varies from run to run.
  calls.clear();
  h.exit();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "stop: notifications off, bridge off, locked true, model answering false", "install_at_quit"}));
}

}  // namespace
}  // namespace tovrel::desktop
