/*
 * Turns one snapshot of the notification centre into the status word, the offered steps and the
 * failed count, with no state kept between calls.
 */
#include "desktop/ui/settings/notification_words.hpp"

namespace tovrel::desktop::ui::settings {

NotificationWords notification_words(const notify::CenterView& view) {
  using Kind = notify::ChannelState::Kind;
  using A = native::NotifyAuthorization;
  using S = native::NotifySetting;
  NotificationWords w;
  const auto& c = view.channel;
  const bool ready = c.kind == Kind::Settings;
  const A auth = c.status.authorization;
  const bool allowed = ready && (auth == A::Authorized || auth == A::Provisional);
  // Permission alone is not enough: either alerts or the notification centre must be enabled too.
  // Authorized with both disabled therefore reads "Off" and offers the system settings.
  const bool on = allowed && (c.status.alert == S::Enabled || c.status.notification_center == S::Enabled);
  const bool not_determined = ready && auth == A::NotDetermined;
  w.word = on ? "On" : not_determined ? "Not allowed yet" : "Off";
  w.allow = not_determined;
  w.open_settings = ready && (auth == A::Denied || auth == A::Unknown || (allowed && !on));
  w.check_again = !on;
  if (!on) w.summary = c.summary();
  // Counted whatever the channel's state, so failures also show while it is on.
  for (const auto& [key, delivery] : view.deliveries) {
    if (delivery.kind == notify::Delivery::Kind::Problem) ++w.failed;
  }
  return w;
}

}  // namespace tovrel::desktop::ui::settings
