// The key of one inbox event that may be notified (a waiting run, an open credential
// request, an open correction, an activity row), and the rule for which denied uses
// deserve a notification. Plain values; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::desktop::inbox {

// The key of one inbox event that may be notified; ordered by variant, then by number.
struct EventKey {
  enum class Kind : std::uint8_t { Run, Request, Correction, Activity };
  Kind kind = Kind::Run;
  std::uint64_t n = 0;

  // "run-7", "request-7", "correction-7" or "activity-7".
  std::string notification_id() const;
  friend auto operator<=>(const EventKey&, const EventKey&) = default;
};

// Whether an activity entry ("allow", "deny" or "error") is notified: only denials that the
// owner, the app stopping or the vault closing did not cause.
bool needs_notification(std::string_view decision, std::string_view reason);

}  // namespace tovrel::desktop::inbox
