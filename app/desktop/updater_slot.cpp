#include "app/desktop/updater_slot.hpp"

namespace tovrel::desktop {

bool AppRestartHost::vault_locked() const { return app_.owner.session.is_locked(); }

bool AppRestartHost::busy() const {
  // An open sheet, panel or alert may hold what the owner is typing; the browser host adds
  // its requests here once it is built.
  const auto& ui = app_.ui_state_;
  return broker_busy_ || ui.sheet.has_value() || app_.file_picker_state.pending() || app_.delete_alert_open ||
         app_.platform.update_busy();
}

// Without a notification centre an update that is ready shows on the updates screen only,
// and the version is not marked as told.
bool AppRestartHost::notifications_running() const { return app_.notifications != nullptr; }

void AppRestartHost::notify_update_ready(const std::string& version) {
  if (app_.notifications) app_.notifications->update_ready(version);
}

std::optional<std::string> AppRestartHost::take_restart_action() {
  const auto* destination = std::get_if<notify::NotificationDestination>(&app_.notification_action);
  if (!destination) return std::nullopt;
  const auto* update = std::get_if<notify::NotificationDestination::Update>(&destination->value);
  if (!update) return std::nullopt;
  std::string version = update->version;
  app_.notification_action = std::monostate{};
  return version;
}

void AppRestartHost::prepare_for_restart(std::string_view message) {
  // The vault is locked first, so the runs it records as waiting end with this message.
  (void)app_.owner.session.lock_ending_runs(app_.approval_queue(), message);  // the restart goes on either way
  app_.end_waiting_runs();
  app_.erase_typed_secrets();
}

void AppRestartHost::show_error(const std::string& message) { app_.set_err(message); }

void AppRestartHost::close_window() { ctx_.close(); }

namespace update {

std::optional<StartupNotice> UpdaterAdapter::take_startup_notice() {
  auto notice = updater_.take_notice();
  if (!notice) return std::nullopt;
  return StartupNotice{notice->is_error, std::move(notice->message)};
}

void UpdaterAdapter::frame(WindowContext&, RestartHost& host) { restart_.frame(updater_, host); }

UpdaterStart updater_start(StartOptions options) {
  return [options = std::move(options)](const std::filesystem::path& data_dir, SharedContext ctx) {
    Updater::Repaint repaint;
    if (ctx) repaint = waker(ctx);
    return std::make_unique<UpdaterAdapter>(Updater::start(data_dir, std::move(repaint), options));
  };
}

}  // namespace update

}  // namespace tovrel::desktop
