/*
 * Runs one of three notification steps against the helper and prints each outcome as a line of
 * key=value pairs. Whether the helper was located is tested before the argument, so a failed
 * lookup gives exit status 1 even for an unknown word. Failed steps are printed to the same stream
 * as successful ones; the error stream gets the usage text alone.
 */
#include "native/notify_check.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tovrel::native::check {
namespace {

double unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void failure(std::FILE* out, std::string_view step, const NativeError& error) {
  fmt::print(out, "{} error={} message={}\n", step, error.short_code(), error.display());
}

}  // namespace

std::string status_pairs(const NotifyStatus& s) {
  return fmt::format("authorization={} alert={} alert_style={} notification_center={} can_deliver={}",
                     wire_text(s.authorization), wire_text(s.alert), wire_text(s.alert_style),
                     wire_text(s.notification_center), s.can_deliver() ? "true" : "false");
}

int run_notify_check_with(std::string_view argument, const NativeResult<NativeHelper>& helpers, std::FILE* out,
                          std::FILE* err) {
  if (!helpers) {
    failure(out, "locate", helpers.error());
    return 1;
  }
  if (argument == "status") {
    auto status = helpers->notify_status();
    // The comma operator prints the failure line first and then yields 1 as the exit status.
    if (!status) return failure(out, "status", status.error()), 1;
    fmt::print(out, "status {}\n", status_pairs(*status));
    return 0;
  }
  if (argument == "authorize") {
    // Read before the call, while answered_at is read after it returns, so the difference is the
    // time the answer took.
    const double started = unix_seconds();
    auto status = helpers->notify_authorize();
    if (!status) return failure(out, "authorize", status.error()), 1;
    fmt::print(out, "authorize started_at={:.3f} answered_at={:.3f} {}\n", started, unix_seconds(),
               status_pairs(*status));
    return 0;
  }
  if (argument == "post") {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Read once before the loop, so both ids of a run end in the same number. A clock set before
    // the epoch gives 0, not a minus sign inside the id.
    const auto millis = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    bool failed = false;
    for (const auto& [name, event] : {std::pair{"waiting", NotificationEvent::ApprovalWaiting},
                                      std::pair{"blocked", NotificationEvent::RequestBlocked}}) {
      const std::string id = fmt::format("n1-check-{}-{}", name, millis);
      auto notification = Notification::make(id, "n1-check", event);
      if (!notification) return failure(out, "post", notification.error()), 1;
      const double requested = unix_seconds();
      auto posted = helpers->notify_routed(*notification, std::nullopt, std::nullopt);
      const double answered = unix_seconds();
      if (!posted) {
        // A failed post does not end the loop: the other event is still tried and the exit status
        // becomes 1 at the end. A record that make refuses returns at once.
        failure(out, "post", posted.error());
        failed = true;
        continue;
      }
      fmt::print(out, "post event={} id={} requested_at={:.3f} answered_at={:.3f} delivered={} {}\n", wire_text(event), id,
                 requested, answered, posted->first ? "true" : "false", status_pairs(posted->second));
    }
    return failed ? 1 : 0;
  }
  fmt::print(err, "tovrel --notify-check takes status, authorize, or post.\n");
  return 2;
}

int run_notify_check(std::string_view argument) {
  return run_notify_check_with(argument, NativeHelper::locate(), stdout, stderr);
}

}  // namespace tovrel::native::check
