/*
 * Draws the Wi-Fi pairing group of the settings and the sheet that confirms a reset, and passes
 * the owner's choice to the app. In each frame draw reads the devices and the switch from the
 * session, and the listener's state from the app's companion view. A press is kept as one Action
 * while the rows are drawn and carried out after the group has ended, so the rows of a frame agree
 * with each other. The reset row only opens the sheet; reset_sheet starts the reset once it is
 * confirmed.
 */
#include "desktop/ui/settings/companion.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "owner/store_session/credential_requests.hpp"
#include "vault/device_records/companion_records.hpp"

namespace tovrel::desktop::ui::companion {
namespace {

using kit::Type;

namespace action {
struct Switch {
  bool on = false;
};
// Holds its own strings, so the action does not depend on the row that made it.
struct Remove {
  std::string id, name;
};
struct Reset {};
struct TryAgain {};
}  // namespace action
using Action = std::variant<action::Switch, action::Remove, action::Reset, action::TryAgain>;

// Takes seconds since the Unix epoch and gives the local month and day without the year, or an
// empty text when the time cannot be converted. tm_mon counts from 0 and indexes the table
// directly: tm_mon 2 with tm_mday 5 gives "March 5".
std::string paired_date(std::uint64_t at) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const time_t t = static_cast<time_t>(at);
  struct tm local{};
  if (!localtime_r(&t, &local)) return {};
  return fmt::format("{} {}", kMonths[local.tm_mon], local.tm_mday);
}

bool small(std::string_view label) {
  return kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
      .clicked;
}

}  // namespace

void draw(AppHost& app) {
  auto& session = app.session();
  auto devices = session.companion_devices();
  const std::vector<vault::companion::CompanionDevice> list = devices ? *devices : std::vector<vault::companion::CompanionDevice>{};
  auto status = session.companion_status();
  const bool enabled = status && status->enabled;
  // Paired iPhones keep the group in view while the listener is off, so they can still be removed.
  // A failed read counts as no devices or as switched off.
  if (!enabled && list.empty()) return;
  // A listener that should run and has neither started nor failed is started now.
  if (enabled && !app.companion_view().running && !app.companion_view().failure) app.sync_companion();
  // Read after sync_companion, which may have changed the state, and kept as a copy for the rows
  // below.
  const auto controller = app.companion_view();
  const bool starting = enabled && !controller.running && !controller.failure;
  // Holds one action per frame; a later press in the same frame would replace an earlier one.
  std::optional<Action> chosen;
  settings::rows::group("Wi-Fi Pairing", [&](settings::rows::Group& g) {
    g.line_note("Wi-Fi Pairing", std::nullopt,
                kit::text("Wi-Fi pairing ends in two versions.", Type::Callout).color(kit::colour::secondary), nullptr);
    // The toggle flips this local value only. The setting itself changes through the Switch
    // action, and the next frame reads it from the session again.
    bool on = enabled;
    g.line("Listen on This Network",
           starting ? std::optional(kit::text("Starting", Type::Callout).color(kit::colour::secondary)) : std::nullopt,
           [&] { kit::toggle(on, "Listen on This Network"); });
    if (on != enabled) chosen = action::Switch{on};
    if (controller.failure) {
      g.line_note("", std::nullopt, kit::text(*controller.failure, Type::Callout).color(kit::colour::warning), [&] {
        if (small("Try Again")) chosen = action::TryAgain{};
      });
    }
    for (const auto& d : list) {
      // Each row has a button with the same label and two iPhones may share a name, so the device
      // id keeps their ImGui ids apart.
      ImGui::PushID(d.device_id.c_str());
      g.line_note(d.name, std::nullopt,
                  kit::text(fmt::format("Paired {}", paired_date(d.paired_at)), Type::Callout).color(kit::colour::secondary),
                  [&] {
                    if (small("Remove")) chosen = action::Remove{d.device_id, d.name};
                  });
      ImGui::PopID();
    }
    if (g.clickable_row("Reset Pairing\u2026", [] {
           kit::label(kit::text("Reset Pairing\u2026", Type::Body).color(kit::colour::link));
         }).clicked) {
      chosen = action::Reset{};
    }
    // ImGui answers for the item drawn last, so this has to follow the row with nothing drawn in
    // between.
    if (ImGui::IsItemHovered()) {
      kit::set_tooltip("Removes every iPhone and makes a new certificate, so an iPhone that pinned the old one cannot "
                        "connect.");
    }
  });
  if (!chosen) return;
  // The branch is picked by type at compile time. The last else stands for TryAgain, so a new
  // alternative of Action would land there unless it gets a branch of its own.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, action::Switch>) {
          app.set_companion_on(a.on);
        } else if constexpr (std::is_same_v<T, action::Remove>) {
          // list was read before this removal, so a size of 1 below means that the removed iPhone
          // was the only one.
          app.remove_companion_device(a.id, a.name);
          // The last iPhone gone, nothing needs the listener.
          if (list.size() == 1) app.set_companion_on(false);
        } else if constexpr (std::is_same_v<T, action::Reset>) {
          open_sheet(app, sheets::ResetCompanion{});
        } else {
          // Once a failure is recorded, draw no longer starts the listener by itself, so a lasting
          // fault is not tried again in each frame; this press does it.
          app.stop_companion();
          app.sync_companion();
        }
      },
      *chosen);
}

bool reset_sheet(AppHost& app) {
  bool reset = false, cancel = false;
  const bool escaped = kit::sheet("reset-companion", 420, [&] {
    // Has to be matched by the pop at the end of this callback, or the spacing would leak into
    // what is drawn next.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title("Reset Pairing?",
                     std::string_view("Tovrel removes every paired iPhone and makes a new certificate. Each iPhone must "
                                      "pair again, and an iPhone that pinned the old certificate cannot connect."));
    kit::space(4);
    kit::sheet_buttons([] {}, [&] {
      // Cancel is the default button, so the destructive choice has to be picked on purpose.
      cancel = kit::alert_default_button("Cancel").clicked;
      reset = kit::button_named(std::nullopt, "Reset Pairing", std::string_view("Reset Pairing"),
                                kit::ButtonRole::Danger, 0, kit::ButtonSize::Regular)
                  .clicked;
    });
    ImGui::PopStyleVar();
  });
  // Reset wins when Escape or Cancel falls in the same frame. The sheet slot is emptied before the
  // reset starts, so a sheet set during that call would not be dropped here.
  if (reset) {
    app.ui_state().sheet.reset();
    app.reset_companion();
  } else if (cancel || escaped) {
    close_sheet(app);
  }
  return escaped;
}

}  // namespace tovrel::desktop::ui::companion
