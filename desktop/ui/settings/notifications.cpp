// The notification rows of the "This computer" group: the channel's state, what is wrong, and
// the one step that fixes it.
#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/notification_words.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "native/notify_center.hpp"

namespace tovrel::desktop::ui::settings {
namespace {
using kit::Type;

// Returns true in the frame of the click. The button's state is not kept here.
bool small(std::string_view label, std::optional<std::string_view> hover) {
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked;
  // The length is passed along because a string_view need not end in a null character, and the
  // text goes in as an argument so that a percent sign in it is not read as a format.
  if (hover && ImGui::IsItemHovered()) kit::set_tooltip("%.*s", static_cast<int>(hover->size()), hover->data());
  return clicked;
}
}  // namespace

// Only draws and reports which step was clicked; the caller hands the step to notify() once
// drawing is over. Without a notification centre there is nothing to offer, so it shows a note and
// returns no step.
std::optional<NotifyStep> notification_rows(AppHost& app, rows::Group& g) {
  auto* centre = app.notification_center();
  if (!centre) {
    g.line_note("Notifications", kit::text("Not running", Type::Body).color(kit::colour::secondary),
                kit::text("They start with the broker. Questions still wait in Decisions.", Type::Callout)
                    .color(kit::colour::secondary),
                nullptr);
    return std::nullopt;
  }
  // Taken once per call, so the word, the buttons and the failed count describe the same snapshot.
  const NotificationWords w = notification_words(centre->view());
  std::optional<NotifyStep> step;
  g.row([&] {
    rows::one_line_widget(kit::text("Notifications", Type::Body).color(kit::colour::text),
                          kit::text(w.word, Type::Body).color(kit::colour::secondary), [&] {
                            // Laid out right to left: the last button stands leftmost.
                            if (w.check_again && small("Check Again", std::nullopt)) step = NotifyStep::CheckAgain;
                            if (w.open_settings &&
                                small("Open System Settings\u2026",
                                      std::string_view("System Settings > Notifications > Tovrel. Turn on \u201cAllow "
                                                       "notifications\u201d and select \u201cBanners\u201d."))) {
                              step = NotifyStep::OpenSettings;
                            }
                            // Never shown beside "Open System Settings", since this step needs an
                            // undetermined authorization and that one needs a decided or unknown
                            // one.
                            if (w.allow && small("Allow\u2026", std::string_view("macOS shows a prompt for "
                                                                                  "\u201cTovrel\u201d at the top right of "
                                                                                  "the screen. Select \u201cAllow\u201d."))) {
                              step = NotifyStep::Allow;
                            }
                          });
    if (w.summary) kit::paragraph(*w.summary, Type::Callout, kit::colour::secondary);
    // Stands apart from the summary because single deliveries can fail while the channel is on.
    // One failure reads "1 notification failed", three read "3 notifications failed".
    if (w.failed > 0) {
      kit::paragraph(fmt::format("{} {} failed. Questions still wait in Decisions.", w.failed,
                                 w.failed == 1 ? "notification" : "notifications"),
                     Type::Callout, kit::colour::error);
    }
  });
  return step;
}

// Carries out a step returned by notification_rows. It looks the centre up again and does nothing
// when there is none.
void notify(AppHost& app, NotifyStep step) {
  auto* centre = app.notification_center();
  if (!centre) return;
  switch (step) {
    case NotifyStep::Allow: centre->request_permission(); return;
    case NotifyStep::OpenSettings:
      // On failure the error goes to the centre as a problem, with the path to follow by hand, and
      // the return skips the status job below.
      if (auto opened = app.open_target(kNotificationSettings); !opened) {
        centre->report_problem(fmt::format(
            "Tovrel cannot open System Settings ({}). Open System Settings > Notifications > Tovrel.", opened.error()));
        return;
      }
      // Asks for the status as "Check Again" does, so the rows do not rest on the state from
      // before the settings were opened.
      centre->send(notify::job::Status{});
      return;
    case NotifyStep::CheckAgain: centre->send(notify::job::Status{}); return;
  }
}

}  // namespace tovrel::desktop::ui::settings
