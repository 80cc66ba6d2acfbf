/*
 * Reports a long wait only when the given status is a device-list problem and enough time has
 * passed since the caller's start time.
 */
#include "app/desktop_app/device_list_wait.hpp"

#include "desktop/ui/sync_screens/relay_words.hpp"

namespace tovrel::desktop::device_list_wait {

bool waits_long(const std::optional<sync_worker::UiStatus>& status,
                std::optional<std::chrono::steady_clock::time_point> since, std::chrono::steady_clock::time_point now) {
  if (!status || !since) return false;
  const auto* problem = std::get_if<sync_worker::UiStatus::Problem>(&status->value);
  if (!problem) return false;
  // The kind comes from the problem's text alone; if none results, the answer is false.
  const auto kind = ui::sync::relay::problem(problem->text);
  // Reaching exactly kLongWait already counts as long.
  return kind && kind->kind() == tovrel::sync::SyncErrorKind::ChecksDeviceList && now - *since >= kLongWait;
}

}  // namespace tovrel::desktop::device_list_wait
