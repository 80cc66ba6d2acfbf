// What the notification rows show for a snapshot of the notification centre: the status
// word, which of the three steps are offered, the channel's summary and the failed count.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "native/notify_center.hpp"

namespace tovrel::desktop::ui::settings {

// The page of the system's notification settings for the notifier app.
inline constexpr std::string_view kNotificationSettings =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.ostrun.tovrel.notify";

struct NotificationWords {
  std::string word;  // "On", "Not allowed yet" or "Off"
  bool allow = false, open_settings = false, check_again = false;
  std::optional<std::string> summary;  // unless on
  std::size_t failed = 0;
};
NotificationWords notification_words(const notify::CenterView& view);

}  // namespace tovrel::desktop::ui::settings
