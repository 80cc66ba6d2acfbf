// The self-updater in the app's updater slot: the updater and its restart-to-update step
// behind the slot the frame loop drives, and the desktop app as the host that step needs.
//
// Thread-safety: GUI thread only; the updater's own worker reaches the window only
// through its repaint function.
#pragma once

#include "app/desktop_app/app.hpp"
#include "app/update/restart.hpp"
#include "app/update/updater.hpp"

namespace tovrel::desktop {

// The app as one frame's restart step sees it; lives for that frame.
class AppRestartHost final : public update::RestartHost {
 public:
  AppRestartHost(DesktopApp& app, WindowContext& ctx, bool broker_busy)
      : app_(app), ctx_(ctx), broker_busy_(broker_busy) {}

  bool vault_locked() const override;
  bool busy() const override;
  bool notifications_running() const override;
  void notify_update_ready(const std::string& version) override;
  std::optional<std::string> take_restart_action() override;
  void prepare_for_restart(std::string_view message) override;
  void show_error(const std::string& message) override;
  void close_window() override;

 private:
  DesktopApp& app_;
  WindowContext& ctx_;
  bool broker_busy_;
};

namespace update {

class UpdaterAdapter final : public UpdaterSlot {
 public:
  explicit UpdaterAdapter(Updater updater) : updater_(std::move(updater)) {}

  std::optional<StartupNotice> take_startup_notice() override;
  void frame(WindowContext& ctx, RestartHost& host) override;
  void stop() override { updater_.stop(); }
  void install_at_quit() override { updater_.install_at_quit(); }

  Updater& updater() { return updater_; }

 private:
  Updater updater_;
  RestartStep restart_;
};

// Starts the updater on the data directory, waking the window when a pass changes what
// the screens show.
UpdaterStart updater_start(StartOptions options = {});

}  // namespace update

}  // namespace tovrel::desktop
