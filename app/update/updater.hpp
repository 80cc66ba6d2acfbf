// The desktop app's self-update controller. It keeps the state file "update.json" and the
// current phase under one lock and runs the worker thread "tovrel-update", which makes an
// update pass 15 s after start, 6 hours after each pass, and whenever the settings ask.
// The screens read it through `view` and change it through a few short locked operations;
// installing a staged app starts the installer script (install.hpp).
//
// Thread-safety: every operation is called on the GUI thread; the worker shares only the
// locked state, and the repaint function is called without the lock. The worker thread is
// not joined: it ends at its next look at the stop flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/update/install.hpp"
#include "app/update/manifest.hpp"
#include "app/update/pipeline.hpp"
#include "app/update/store.hpp"
#include "app/update/system.hpp"

namespace tovrel::desktop::update {

namespace fs = std::filesystem;

enum class CheckRequest { Check, CheckAndDownload };

struct UpdateView {
  bool supported = true;
  bool running = false;
  bool auto_check = true;
  bool auto_install = true;
  pipeline::Phase phase;
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> last_result;
  std::optional<store::InstallReport> last_install;
  bool configured = true;  // false for a build without an update origin: it never checks
};

// A start-up message for the status line, taken once.
struct Notice {
  bool is_error = false;
  std::string message;
};

struct Timing {
  std::chrono::milliseconds first_pass{std::chrono::seconds(15)};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
  std::chrono::milliseconds idle_wake{std::chrono::hours(1)};  // while automatic checks are off
};

struct StartOptions {
  std::shared_ptr<const system::UpdateSystem> system;  // Commands when empty
  std::string origin;                                  // the build's update server when empty
  Timing timing;
  manifest::BuildIdentity build = manifest::BuildIdentity::current();
};

class Updater {
 public:
  using Repaint = std::function<void()>;

  // Not started: no folder, no thread; `change` edits memory only.
  static Updater idle(std::shared_ptr<const system::UpdateSystem> system = nullptr,
                      manifest::BuildIdentity build = manifest::BuildIdentity::current());
  // Loads the state, reads the last install's log and starts the worker. Never fails:
  // problems show in the notice, the phase or `running`.
  static Updater start(const fs::path& data_dir, Repaint repaint, StartOptions options = {});

  Updater(Updater&&) noexcept = default;
  Updater& operator=(Updater&&) noexcept = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  UpdateView view() const;
  // Applies `edit` under the lock, saves when started (a save error is dropped), wakes the worker.
  void change(const std::function<void(store::UpdateFile&)>& edit);
  std::optional<std::string> notified_version() const;
  void request_check();
  void request_download();
  // Sets the stop flag and wakes the worker.
  void stop();
  std::optional<Notice> take_notice() { return std::exchange(notice_, std::nullopt); }
  bool running() const { return running_; }
  const manifest::BuildIdentity& build() const { return build_; }

  // "Tovrel couldn't install {version} automatically. ..." when an automatic restart was
  // already tried for this staged build.
  std::optional<std::string> automatic_retry_message(const store::Staged& staged) const;
  // Records one automatic restart for `staged`; a failure text when it changed, was tried
  // already, the updater is not started, or the record cannot be saved.
  system::Outcome<void> record_automatic_restart(const store::Staged& staged);

  // The installer's job for the staged app, or why there is none.
  system::Outcome<install::Job> install_job(bool relaunch) const;
  // Stops the worker and starts the installer once per process.
  system::Outcome<void> start_install(const install::Job& job);
  // At quit, with automatic installation on, installs a staged app without relaunch.
  void install_at_quit();

  // Waits until the worker thread has ended, for callers that can afford to (tests).
  bool wait_for_worker(std::chrono::milliseconds limit) const;

 private:
  struct State {
    store::UpdateFile file;
    pipeline::Phase phase;
    bool stop = false;
    std::optional<CheckRequest> request;
    bool worker_ended = false;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    State state;
  };
  struct Paths {
    fs::path folder;
    fs::path file;
  };
  struct Worker;

  Updater() = default;
  void save_locked() const;

  manifest::BuildIdentity build_;
  std::optional<Paths> paths_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const system::UpdateSystem> system_;
  bool running_ = false;
  bool supported_ = true;  // false when the installed tree is not ours to replace
  bool configured_ = true;
  bool install_started_ = false;
  std::optional<Notice> notice_;
};

// True only when both texts are release versions and the first is greater.
bool staged_is_newer(std::string_view staged, std::string_view running);

// Opens a file or web page with the desktop's handler ("/usr/bin/xdg-open").
system::Outcome<void> open(const std::string& target);

}  // namespace tovrel::desktop::update
