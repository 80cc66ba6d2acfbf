// The records of the notifier's commands: what a notification is (its kind, event id and
// the name it shows), why a vault stopped syncing, and the notification settings the
// notifier reads from the system. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::native {

enum class NotificationEvent : std::uint8_t { UpdateReady, ApprovalWaiting, Suggestion, RequestBlocked, SyncStuck };
enum class SyncStuckReason : std::uint8_t { WaitingForIcloud, NeedsPassphrase, Damaged, Error };
enum class NotifyAuthorization : std::uint8_t { NotDetermined, Denied, Authorized, Provisional, Unknown };
enum class AlertStyle : std::uint8_t { None, Banner, Alert, Unknown };
enum class NotifySetting : std::uint8_t { NotSupported, Disabled, Enabled, Unknown };

std::string_view wire_text(NotificationEvent event);
std::string_view wire_text(SyncStuckReason reason);
std::string_view wire_text(NotifyAuthorization authorization);
std::string_view wire_text(AlertStyle style);
std::string_view wire_text(NotifySetting setting);
NotifySetting parse_setting(std::string_view text);

struct NotifyStatus {
  NotifyAuthorization authorization = NotifyAuthorization::Unknown;
  AlertStyle alert_style = AlertStyle::Unknown;
  NotifySetting alert = NotifySetting::Unknown;
  NotifySetting notification_center = NotifySetting::Unknown;
  NotifySetting lock_screen = NotifySetting::Unknown;
  NotifySetting sound = NotifySetting::Unknown;

  // Allowed, and shown as an alert or in the notification centre.
  bool can_deliver() const;
  friend bool operator==(const NotifyStatus&, const NotifyStatus&) = default;
};

// Exactly 64 characters of 0-9 and a-f: a notification route or a waiting key.
bool is_route(std::string_view text);

}  // namespace tovrel::native
