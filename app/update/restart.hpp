// The frame loop's update step and "Restart to update": tell the owner once per staged
// version that an update is ready, restart into it when the owner asks (the notification or
// the updates screen), and restart into it by itself once per locked period when the vault
// is locked and nothing is busy. A restart ends the runs that wait for the owner, wipes
// typed secrets, starts the installer and closes the window.
//
// `RestartHost` is what the step needs of the desktop app; the app implements it.
// Thread-safety: GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/update/updater.hpp"

namespace tovrel::desktop::update {

inline constexpr std::string_view kRunsEndedByRestart =
    "Tovrel stopped before the owner decided. The run did not start.";

class RestartHost {
 public:
  virtual ~RestartHost() = default;
  virtual bool vault_locked() const = 0;
  // Runs or approvals in the broker, a blocking dialog, sheet or focus in the window, an
  // open command-line or browser connection, a browser request waiting for the owner, or
  // an AutoFill request in flight.
  virtual bool busy() const = 0;
  virtual bool notifications_running() const = 0;
  virtual void notify_update_ready(const std::string& version) = 0;
  // The window's pending restart-to-update notification action with its version, taken
  // (consumed) whatever happens to it.
  virtual std::optional<std::string> take_restart_action() = 0;
  // Before the installer starts: stop the embedded node, end the runs that wait for a
  // decision with `message`, wipe typed secrets.
  virtual void prepare_for_restart(std::string_view message) = 0;
  virtual void show_error(const std::string& message) = 0;
  virtual void close_window() = 0;
};

class RestartStep {
 public:
  // One frame's update step.
  void frame(Updater& updater, RestartHost& host);
  // The restart, also for the updates screen's "Restart to update".
  void restart_to_update(Updater& updater, RestartHost& host);

 private:
  bool automatic_restart_tried_ = false;  // since the vault was last unlocked
};

}  // namespace tovrel::desktop::update
