#include "app/desktop/device_list_wait.hpp"

#include "app/desktop/app.hpp"
#include "desktop/ui/sync/relay_words.hpp"

namespace tovrel::desktop {

namespace device_list_wait {

bool waits_long(const std::optional<sync_worker::UiStatus>& status,
                std::optional<std::chrono::steady_clock::time_point> since, std::chrono::steady_clock::time_point now) {
  if (!status || !since) return false;
  const auto* problem = std::get_if<sync_worker::UiStatus::Problem>(&status->value);
  if (!problem) return false;
  const auto kind = ui::sync::relay::problem(problem->text);
  return kind && kind->kind() == tovrel::sync::SyncErrorKind::ChecksDeviceList && now - *since >= kLongWait;
}

}  // namespace device_list_wait

bool DesktopApp::relay_checks_list_long(std::string_view id) {
  const auto found = sync.statuses.find(std::string(id));
  if (found == sync.statuses.end()) return false;
  auto relay = relay_of(id);
  if (!relay) return false;
  // The relay pass notes the start of the check on the steady clock, which the app's
  // monotonic clock reads.
  return device_list_wait::waits_long(found->second, relay->checking_since(), deps_.clocks->mono());
}

}  // namespace tovrel::desktop
