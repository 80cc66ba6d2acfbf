#include "app/desktop_app/updater_slot.hpp"

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop {

bool AppRestartHost::vault_locked() const { return app_.owner.session.is_locked(); }

namespace {

// The owner is at work in the window: a check, a dialog, a form or an unlock being typed,
// a popup, or a modal layer in front (whose focus a restart would take away).
bool window_busy(DesktopApp& app) {
  const auto& ui = app.ui_state_;
  const auto touch_id = app.touch_id();
  if (app.owner_check_running() || app.fresh_token_shown() || app.learning_review_open() || ui.sheet.has_value() ||
      app.file_picker_state.pending() || app.delete_alert_open || touch_id.check_running || touch_id.unlock_running) {
    return true;
  }
  for (const SecretBytes* typed : {&app.start_fields.passphrase_input, &app.start_fields.passphrase_repeat_input,
                                   &app.start_fields.restore_passphrase}) {
    if (!ui::kit::secret_field_text(*typed).empty()) return true;
  }
  return ui::kit::any_popup_open() || ui::kit::top_modal().has_value();
}

// A command line or a browser is talking to the app, or a browser waits for it.
bool sockets_busy(DesktopApp& app) {
  if (app.cli.server && app.cli.server->active() != 0) return true;
  if (app.browser.server && app.browser.server->active() != 0) return true;
  const auto& host = app.browser.host;
  // A refused request waits for the owner's "Allow once"; a parked agent wait for a fill.
  return !host.refusals.empty() || !host.waits.empty() || app.browser.waiting_trust.has_value();
}

}  // namespace

bool AppRestartHost::busy() const {
  return broker_busy_ || window_busy(app_) || sockets_busy(app_) || app_.platform.update_busy();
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
