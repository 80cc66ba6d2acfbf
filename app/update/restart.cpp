#include "app/update/restart.hpp"

namespace tovrel::desktop::update {

namespace {

// A staged update is ready to restart into only as an app; an archive is installed by hand.
std::optional<store::Staged> ready_app(const UpdateView& view) {
  const auto* ready = std::get_if<pipeline::phase::Ready>(&view.phase);
  if (ready == nullptr || ready->staged.kind != store::StagedKind::App) return std::nullopt;
  return ready->staged;
}

}  // namespace

void RestartStep::frame(Updater& updater, RestartHost& host) {
  const UpdateView view = updater.view();
  const auto staged = ready_app(view);
  const auto notified = updater.notified_version();

  if (auto action = host.take_restart_action()) {
    if (staged && *action == staged->version) {
      restart_to_update(updater, host);
      return;
    }
  }
  if (staged && notified != staged->version && host.notifications_running()) {
    host.notify_update_ready(staged->version);
    updater.change([&](store::UpdateFile& f) { f.notified_version = staged->version; });
  }
  const bool locked = host.vault_locked();
  if (!locked) automatic_restart_tried_ = false;
  if (automatic_restart_tried_ || !locked || !staged || !view.auto_install || host.busy()) return;
  automatic_restart_tried_ = true;
  // An earlier automatic attempt for this build failed: the owner restarts by hand.
  if (updater.automatic_retry_message(*staged)) return;
  if (auto recorded = updater.record_automatic_restart(*staged); !recorded) {
    host.show_error(recorded.error());
    return;
  }
  restart_to_update(updater, host);
}

void RestartStep::restart_to_update(Updater& updater, RestartHost& host) {
  auto job = updater.install_job(/*relaunch=*/true);
  if (!job) {
    host.show_error(job.error());
    return;
  }
  host.prepare_for_restart(kRunsEndedByRestart);
  if (auto started = updater.start_install(*job); !started) {
    std::string reason = started.error();
    // Some failures are whole sentences already; one full stop between the two.
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    host.show_error(reason +
                    ". The vault is locked. Unlock it to go on, or quit Tovrel and install the new version from the "
                    "site.");
    return;
  }
  host.close_window();
}

}  // namespace tovrel::desktop::update
