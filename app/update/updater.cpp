/*
 * Runs update checks on a background thread and hands a downloaded version to a separate installer
 * process when the app restarts or quits. The worker and the `Updater` meet in one shared state
 * under one mutex, with one condition variable for requests, changed settings and the end of the
 * thread; the lasting part of that state is saved to update.json. `start` first settles what the
 * previous run left behind, namely the installer's log, the staged version and a recorded
 * automatic restart, and then launches the worker. The thread is detached and keeps its own
 * references, so it may outlive the `Updater`; whoever needs it gone calls `stop` and then
 * `wait_for_worker`.
 */
#include "app/update/updater.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <openssl/crypto.h>

#include "app/update/build_settings.hpp"
#include "app/update/version.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

extern char** environ;

namespace tovrel::desktop::update {

namespace {

using store::Staged;
using store::StagedKind;
using Lock = std::unique_lock<std::mutex>;

// The log is read from its beginning up to this bound, 256 KiB, and the result line is looked for
// within it.
inline constexpr std::size_t kInstallLogLimit = 262144;
inline constexpr std::size_t kReasonCharacters = 300;
inline constexpr std::string_view kThreadName = "tovrel-update";

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned number.
std::uint64_t now_unix() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Steps over whole UTF-8 characters, so the cut cannot split one. With "añb" and a count of 2,
// `at` goes from 0 to 1 to 3 and the result is the three bytes of "añ". A shorter text comes back
// whole.
std::string cut_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += tovrel::text::decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

struct InstallResult {
  bool ok = false;
  std::string reason;
};

// The last "result: " line of the installer's log decides.
std::optional<InstallResult> read_install_log(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  // No log means that no installer has run since the last start.
  if (!in) return std::nullopt;
  std::string bytes(kInstallLogLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // The buffer has the size of the bound, so it is cut to what was really read. A short read sets
  // the stream's end and fail bits but not `bad`, and is normal here.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Log bytes may be broken UTF-8, and the reason taken from them goes into a notice and into the
  // saved record.
  const std::string text = tovrel::text::to_valid_utf8(bytes);
  std::size_t end = text.size();
  // Walks the lines from the last to the first; `end` is where the current line stops. For
  // "result: ok" and a newline it starts at 11, sees an empty line, moves to 10 and then finds
  // "result: ok". The second half of the condition still visits an empty first line, for which
  // `end - 1` must not be computed.
  while (end > 0 || (end == 0 && !text.empty())) {
    const std::size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line(text.data() + from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("result: ")) {
      if (line == "result: ok") return InstallResult{true, {}};
      // 16 is the length of "result: failed: ".
      if (line.starts_with("result: failed: ")) return InstallResult{false, cut_characters(line.substr(16), kReasonCharacters)};
      // An unknown result line counts as a failure and ends the search, so an earlier "result: ok"
      // cannot win over it.
      return InstallResult{false, "the installer stopped without a result"};
    }
    if (from == 0) break;
    end = from - 1;
  }
  return std::nullopt;
}

// The other fields are left out on purpose of the comparison: a build is the same build if its
// build text and commit agree.
bool same_build(const Staged& a, const Staged& b) { return a.build == b.build && a.commit == b.commit; }

std::string retry_message(std::string_view version) {
  return "Tovrel couldn't install " + std::string(version) + " automatically. Choose Restart to update to try again.";
}

bool valid_app_path(const fs::path& path) { return path.is_absolute() && path.extension() == ".app"; }

}  // namespace

// Equal versions are not newer, and a text that does not parse makes the answer false. A staged
// 1.4.0 is therefore dropped once 1.4.0 is running.
bool staged_is_newer(std::string_view staged, std::string_view running) {
  const auto a = version::Version::parse(staged);
  const auto b = version::Version::parse(running);
  return a && b && *a > *b;
}

// What the worker thread holds: its own references, never the Updater itself.
struct Updater::Worker {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<const system::UpdateSystem> system;
  manifest::BuildIdentity build;
  fs::path folder;
  fs::path file;
  std::string manifest_url;
  std::string download_base;
  // Called on the worker's thread and without the mutex held, so it may call `view`. It may be
  // empty.
  Repaint repaint;
  Timing timing;

  void run() {
    set_thread_name(kThreadName);
    auto deadline = std::chrono::steady_clock::now() + timing.first_pass;
    for (;;) {
      Lock lock(shared->mutex);
      std::optional<CheckRequest> request;
      for (;;) {
        // Stop is looked at before the request, so a waiting request cannot start another pass
        // once `stop` was called.
        if (shared->state.stop) {
          // The thread's OpenSSL state goes now: whoever waits for the end may exit at once.
          OPENSSL_thread_stop();
          shared->state.worker_ended = true;
          shared->wake.notify_all();
          return;
        }
        // There is one slot for requests, and taking it empties it. Requests made during a pass
        // wait here for its end, and a later one replaces an earlier one.
        request = std::exchange(shared->state.request, std::nullopt);
        if (request) break;
        if (shared->state.file.auto_check) {
          if (std::chrono::steady_clock::now() >= deadline) {
            request = CheckRequest::Check;
            break;
          }
          shared->wake.wait_until(lock, deadline);
        } else {
          // With automatic checks off no timed pass starts, but requests still work. If the
          // setting is turned on after the deadline has passed, a check starts right away.
          shared->wake.wait_for(lock, timing.idle_wake);
        }
      }
      // Read together with `staged` under the lock, so the pass works from one consistent picture
      // even if the settings change meanwhile.
      const bool download = *request == CheckRequest::CheckAndDownload || shared->state.file.auto_install;
      const auto staged = shared->state.file.staged;
      // A pass waits for the network, and holding the mutex that long would block `view` and with
      // it the screens.
      lock.unlock();

      pipeline::Inputs inputs{system, build, folder, manifest_url, download_base, staged, download};
      // The pipeline reports here as it goes. The answer false ends the pass, which is how `stop`
      // reaches a running download.
      auto result = pipeline::run(inputs, [this](const pipeline::Phase& phase) {
        bool stopping;
        {
          Lock report(shared->mutex);
          shared->state.phase = phase;
          stopping = shared->state.stop;
        }
        if (repaint) repaint();
        return !stopping;
      });

      lock.lock();
      // A pass that failed after a stop was most likely cut off by it, and recording that would
      // show a failed check at the next start. A pass that succeeded is recorded even so, which
      // keeps its staged version.
      if (!(shared->state.stop && !result)) {
        record(shared->state, result);
        (void)shared->state.file.save(file);  // a failed save costs only the memory of this pass
        lock.unlock();
        if (repaint) repaint();
      } else {
        lock.unlock();
      }
      // Counted from the end of the pass, so a requested check also moves the next timed one back.
      deadline = std::chrono::steady_clock::now() + timing.interval;
    }
  }

  // Turns the result of a pass into the saved record and the phase on the screen. The caller holds
  // the mutex and saves the file afterwards.
  void record(State& state, const system::Outcome<pipeline::Outcome>& result) {
    auto& f = state.file;
    f.last_check = now_unix();
    if (!result) {
      // A failed check does not take away a version downloaded earlier. While its files are
      // present the phase stays Ready, and the error appears in `last_result` alone.
      if (f.staged && !pipeline::staged_present(folder, *f.staged)) f.staged.reset();
      f.last_result = "The last check failed: " + result.error();
      if (f.staged) state.phase = pipeline::phase::Ready{*f.staged};
      else state.phase = pipeline::phase::Failed{result.error()};
      return;
    }
    if (std::holds_alternative<pipeline::outcome::UpToDate>(*result)) {
      f.staged.reset();
      pipeline::clean(folder);
      state.phase = pipeline::phase::Idle{};
      f.last_result = "Tovrel " + build.version + " is up to date.";
    } else if (const auto* ready = std::get_if<pipeline::outcome::Ready>(&*result)) {
      // The record of an automatic restart is kept for the same build, which blocks a second
      // automatic try. If 1.4.0 was tried and 1.5.0 is now ready, the record goes and 1.5.0 gets
      // its own try.
      if (f.auto_restart_attempt && (!staged_is_newer(f.auto_restart_attempt->staged.version, build.version) ||
                                     !same_build(f.auto_restart_attempt->staged, ready->staged)))
        f.auto_restart_attempt.reset();
      f.staged = ready->staged;
      state.phase = pipeline::phase::Ready{ready->staged};
      f.last_result = "Tovrel " + ready->staged.version + " is ready.";
    } else {
      const auto& available = std::get<pipeline::outcome::Available>(*result);
      state.phase = pipeline::phase::Available{available.manifest.version, available.note};
      f.last_result = "Tovrel " + available.manifest.version + " is available.";
    }
  }
};

// Without `start` there are no paths and no thread: `view` works, `change` stays in memory, and
// `install_job` refuses. Without a given system the real `Commands` is used.
Updater Updater::idle(std::shared_ptr<const system::UpdateSystem> system, manifest::BuildIdentity build) {
  Updater u;
  u.build_ = std::move(build);
  u.shared_ = std::make_shared<Shared>();
  u.system_ = system ? std::move(system) : std::make_shared<system::Commands>();
  return u;
}

Updater Updater::start(const fs::path& data_dir, Repaint repaint, StartOptions options) {
  Updater u = idle(std::move(options.system), std::move(options.build));
  // A tree that this user cannot replace belongs to the package manager that installed it.
  if (const auto location = u.system_->location()) u.supported_ = location->writable;
  const fs::path folder = data_dir / "update";
  const fs::path file_path = data_dir / "update.json";
  auto file = store::UpdateFile::load(file_path);
  const auto loaded = file;
  const std::string& running = u.build_.version;

  const fs::path log = folder / "install.log";
  // This comes before the cleaning further down, since the log lies in the update folder.
  if (const auto result = read_install_log(log)) {
    std::error_code ec;
    if (result->ok) {
      u.notice_ = Notice{false, "Tovrel is updated to " + running + "."};
      // Removed so that the next start does not announce the same update again.
      fs::remove(log, ec);
    } else {
      const fs::path failed = folder / "install-failed.log";
      u.notice_ = Notice{true, "The update did not install: " + result->reason + ". Tovrel " + running +
                                   " still runs. Details: " + failed.string()};
      // The new name keeps the details for the owner while the next start finds no install.log to
      // report.
      fs::rename(log, failed, ec);
      // After a failed install the staged version is dropped, unless an automatic restart was
      // recorded. In that case it stays, so that the owner can try again by hand.
      if (!file.auto_restart_attempt) file.staged.reset();
    }
    // Stored before the retry notice below may replace `notice_`, so the record keeps the
    // installer's own reason.
    file.last_install = store::InstallReport{now_unix(), result->ok, u.notice_->message};
  }

  // After a successful install the staged version equals the running one and is dropped here, as
  // is one whose files are gone.
  if (file.staged && !(staged_is_newer(file.staged->version, running) && pipeline::staged_present(folder, *file.staged)))
    file.staged.reset();
  if (!file.staged) pipeline::clean(folder);

  // A recorded version that is still newer than the running one shows that the automatic install
  // did not take effect. With 1.5.0 recorded, a running 1.4.0 gets the retry notice, while a
  // running 1.5.0 clears the record.
  if (const auto& attempt = file.auto_restart_attempt) {
    const bool newer = staged_is_newer(attempt->staged.version, running);
    if (newer && (!file.staged || same_build(*file.staged, attempt->staged))) {
      u.notice_ = Notice{true, retry_message(attempt->staged.version)};
    } else {
      file.auto_restart_attempt.reset();
    }
  }

  pipeline::Phase phase = pipeline::phase::Idle{};
  if (file.staged) phase = pipeline::phase::Ready{*file.staged};
  const std::string origin = options.origin.empty() ? std::string(update::build::update_origin()) : options.origin;
  if (file != loaded) (void)file.save(file_path);  // a failed save is retried at the next change
  {
    std::lock_guard lock(u.shared_->mutex);
    u.shared_->state.file = std::move(file);
    u.shared_->state.phase = std::move(phase);
  }
  u.paths_ = Paths{folder, file_path};
  // A build made without an update origin (and key) has nowhere to check: it says so instead
  // of failing a check every day.
  if (origin.empty()) {
    u.configured_ = false;
    return u;
  }

  // The worker gets copies and shared pointers, because `u` is moved or destroyed independently of
  // the thread.
  auto worker = std::make_shared<Worker>(Worker{u.shared_, u.system_, u.build_, folder, file_path,
                                                origin + "/latest.json", origin + "/download", std::move(repaint),
                                                options.timing});
  try {
    std::thread([worker] { worker->run(); }).detach();
    // Set after the thread exists. `request_check`, `request_download` and `wait_for_worker` rely
    // on it and do nothing for an updater without a worker.
    u.running_ = true;
  } catch (const std::system_error&) {
    // Without the thread the screens show updates as not running.
  }
  return u;
}

// All shared fields are copied under one lock, so a screen cannot mix the phase of one pass with
// the result of another.
UpdateView Updater::view() const {
  std::lock_guard lock(shared_->mutex);
  const auto& f = shared_->state.file;
  return UpdateView{supported_, running_, f.auto_check, f.auto_install, shared_->state.phase, f.last_check, f.last_result,
                    f.last_install, configured_};
}

// The caller must hold the mutex, which also keeps two threads from saving at once.
void Updater::save_locked() const {
  if (paths_) (void)shared_->state.file.save(paths_->file);  // the record stays in memory either way
}

// `edit` runs with the mutex held, so it must not call back into methods that lock it, such as
// `view`. The wake-up lets the worker see a changed setting immediately.
void Updater::change(const std::function<void(store::UpdateFile&)>& edit) {
  {
    std::lock_guard lock(shared_->mutex);
    edit(shared_->state.file);
    save_locked();
  }
  shared_->wake.notify_all();
}

std::optional<std::string> Updater::notified_version() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.file.notified_version;
}

void Updater::request_check() {
  if (!running_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.request = CheckRequest::Check;
  }
  shared_->wake.notify_all();
}

// Unlike `request_check`, this makes the pass download even when automatic installing is off.
void Updater::request_download() {
  if (!running_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.request = CheckRequest::CheckAndDownload;
  }
  shared_->wake.notify_all();
}

// Sets the flag and returns without waiting. Nothing clears the flag again, so a stopped updater
// makes no further checks.
void Updater::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.stop = true;
  }
  shared_->wake.notify_all();
}

// Call `stop` first, or the wait runs to its limit. False means that the worker is still busy; an
// updater without a worker answers true at once.
bool Updater::wait_for_worker(std::chrono::milliseconds limit) const {
  if (!running_) return true;
  Lock lock(shared_->mutex);
  return shared_->wake.wait_for(lock, limit, [&] { return shared_->state.worker_ended; });
}

std::optional<std::string> Updater::automatic_retry_message(const Staged& staged) const {
  std::lock_guard lock(shared_->mutex);
  const auto& attempt = shared_->state.file.auto_restart_attempt;
  if (attempt && same_build(attempt->staged, staged)) return retry_message(staged.version);
  return std::nullopt;
}

// To be called before an automatic restart, which should go ahead only on success: the saved
// record is what lets the next start recognise a failed try.
system::Outcome<void> Updater::record_automatic_restart(const Staged& staged) {
  std::lock_guard lock(shared_->mutex);
  auto& f = shared_->state.file;
  if (!f.staged || *f.staged != staged || (f.auto_restart_attempt && same_build(f.auto_restart_attempt->staged, staged)))
    return failure("The staged update changed or was already attempted.");
  // Stays in memory even if the save below fails, so a second call for the same build is refused.
  f.auto_restart_attempt = store::AutoRestartAttempt{staged, now_unix()};
  if (!paths_) return failure("The updater is not started.");
  if (auto saved = f.save(paths_->file); !saved)
    return failure("Cannot save the automatic update attempt: " + saved.error().message);
  return {};
}

// Collects and checks what the installer needs but starts nothing. The staged version is copied
// under the lock, and the slower look at the disk happens after it is released.
system::Outcome<install::Job> Updater::install_job(bool relaunch) const {
  if (!paths_) return failure("Updates are not running in this window.");
  std::optional<Staged> staged;
  {
    std::lock_guard lock(shared_->mutex);
    staged = shared_->state.file.staged;
  }
  if (!staged) return failure("No new version is ready.");
  if (staged->kind != StagedKind::App || !pipeline::staged_present(paths_->folder, *staged))
    return failure("The new version is not ready to install. Check again.");
  // Asked again instead of relying on `supported_`, so a folder that has become read-only since
  // the start is noticed here.
  const auto location = system_->location();
  if (!location) return failure(std::string(pipeline::kNoBundleNote));
  if (!location->writable) {
    // Names the folder that holds the app: for "/opt/tovrel/Tovrel.app" that is "/opt/tovrel".
    const fs::path holder = location->app.has_parent_path() ? location->app.parent_path() : location->app;
    return failure("Tovrel cannot replace itself in " + holder.string() + ". Download the new version from the site.");
  }
  return install::Job{paths_->folder / "Tovrel.app", location->app, staged->team, paths_->folder / "install.log",
                      static_cast<std::uint32_t>(::getpid()), relaunch};
}

// A second call after a successful one does nothing and reports success, so two installers cannot
// run from one process. The worker is stopped even when a later check refuses the job.
system::Outcome<void> Updater::start_install(const install::Job& job) {
  if (install_started_) return {};
  stop();  // no pass may change the update folder while the installer runs
  if (!system::is_team_id(job.team)) return failure("The team ID of this copy is not valid.");
  if (!valid_app_path(job.staged) || !valid_app_path(job.installed) || !job.log.is_absolute())
    return failure("The paths of the update are not valid.");
  std::error_code ec;
  // An old result must be gone before the installer starts, or the next start could take it for
  // the new one.
  fs::remove(job.log, ec);
  if (auto spawned = install::spawn(job); !spawned) return failure("The installer did not start: " + spawned.error());
  // Set after the spawn succeeded, so a failed start can be tried again.
  install_started_ = true;
  return {};
}

void Updater::install_at_quit() {
  if (!paths_) return;
  bool auto_install;
  std::optional<Staged> staged;
  {
    std::lock_guard lock(shared_->mutex);
    auto_install = shared_->state.file.auto_install;
    staged = shared_->state.file.staged;
  }
  // Having nothing to install is no failure, so it leaves no log. `install_started_` covers the
  // case that the owner has already chosen to restart.
  if (!staged || staged->kind != StagedKind::App || !pipeline::staged_present(paths_->folder, *staged) ||
      !auto_install || install_started_)
    return;
  auto job = install_job(false);
  // The app is not started again afterwards. A failure is written as a "result: failed: " line,
  // which `read_install_log` turns into a notice at the next start.
  system::Outcome<void> installed = job ? start_install(*job) : failure(job.error());
  if (!installed) {
    // The window is closing: the next start reports this in the installer's own words.
    (void)files::write_file_atomic(paths_->folder / "install.log", "result: failed: " + installed.error() + "\n");
  }
}

// The target is passed as an argument of its own and not through a shell, so spaces and quotes in
// it need no escaping.
system::Outcome<void> open(const std::string& target) {
  std::vector<std::string> env;
  // xdg-open needs the desktop session's variables, such as DISPLAY, so the whole environment is
  // handed on. `environ` itself can be null after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto spawned = install::spawn_detached({"/usr/bin/xdg-open", target}, env, /*new_session=*/false, nullptr);
  if (!spawned) return failure("Tovrel cannot open " + tovrel::text::to_valid_utf8(target) + ": " + spawned.error());
  return {};
}

}  // namespace tovrel::desktop::update
