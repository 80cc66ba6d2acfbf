/*
 * Checks how the channel's state and authorization become the words and steps of the notification
 * rows, using snapshots built by hand, so no real notification service is needed.
 */
#include "desktop/ui/settings/notification_words.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::settings {
namespace {
using A = native::NotifyAuthorization;
using S = native::NotifySetting;

// A snapshot whose channel has reported its settings, with no deliveries yet.
notify::CenterView ready(A auth, S alert, S centre) {
  native::NotifyStatus s;
  s.authorization = auth;
  s.alert = alert;
  s.notification_center = centre;
  return notify::CenterView{notify::ChannelState::settings(s), {}};
}

TEST(NotificationWords, TheWordAndTheStepsFollowTheChannel) {
  struct Case {
    notify::CenterView view;
    std::string word;
    bool allow, open, again;
  };
  // The columns after the word are allow, open settings and check again. The first two rows show
  // that one enabled setting is enough for "On", whichever of the two it is. The last two have no
  // settings to judge, so checking again is the only step left.
  const Case cases[] = {
      {ready(A::Authorized, S::Disabled, S::Enabled), "On", false, false, false},
      {ready(A::Provisional, S::Enabled, S::Disabled), "On", false, false, false},
      {ready(A::Authorized, S::Disabled, S::Disabled), "Off", false, true, true},
      {ready(A::NotDetermined, S::Unknown, S::Unknown), "Not allowed yet", true, false, true},
      {ready(A::Denied, S::Unknown, S::Unknown), "Off", false, true, true},
      {notify::CenterView{notify::ChannelState::checking(), {}}, "Off", false, false, true},
      {notify::CenterView{notify::ChannelState::failed("No notification service."), {}}, "Off", false, false, true},
  };
  for (const auto& c : cases) {
    const auto w = notification_words(c.view);
    EXPECT_EQ(w.word, c.word);
    EXPECT_EQ(w.allow, c.allow) << c.word;
    EXPECT_EQ(w.open_settings, c.open) << c.word;
    EXPECT_EQ(w.check_again, c.again) << c.word;
    EXPECT_EQ(w.summary.has_value(), c.word != "On");
  }
}

TEST(NotificationWords, FailedDeliveriesAreCounted) {
  auto view = ready(A::Authorized, S::Enabled, S::Enabled);
  EXPECT_EQ(notification_words(view).failed, 0u);
  const notify::EventKey a{inbox::EventKey::Kind::Run, 1}, b{inbox::EventKey::Kind::Run, 2};
  // One problem and one shown delivery, under different keys so that neither replaces the other;
  // only the problem counts.
  view.deliveries[a] = notify::Delivery::problem("the notifier did not start");
  view.deliveries[b] = notify::Delivery::shown();
  EXPECT_EQ(notification_words(view).failed, 1u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::settings
