/*
 * Lists the devices that sync a vault and removes one after a second sheet has asked. The app
 * holds both the list and the removal that awaits an answer, so the question lasts across frames:
 * a row's Remove button stores a Removal there, the next frame draws the question, and the answer
 * clears it. The list and the pending removal are copied at the start, and presses are acted on
 * after both sheets are drawn.
 */
#include "desktop/ui/sync_screens/relay_sync/devices_sheet.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_sync/device_words.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

using kit::Type;



}  // namespace

bool devices_sheet(AppHost& app, const std::string& id, const std::string& name) {
  // The held list belongs to one vault, so a missing list or another vault's starts a load.
  if (!app.relay_devices() || app.relay_devices()->vault != id) app.relay_load_devices(id);
  const Devices* view = app.relay_devices();
  const auto list = view ? view->list : std::nullopt;
  // A copy, so that it still names the device after the held removal is reset further down.
  const auto pending = view ? view->removing : std::nullopt;
  const bool busy = app.relay_busy(id, Job::RemoveDevice);
  const bool removed = app.relay_removed(id);
  const std::uint64_t now = app.unix_now();
  std::optional<Devices::Removal> clicked;
  bool refresh = false, close = false, cancel = false, confirmed = false;

  const bool escaped = kit::sheet("sync-relay-devices", 500, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title(fmt::format("Computers that sync \u201c{}\u201d", name),
                     std::string_view("Each computer has its own key on the relay. A removed computer keeps its copy of the vault "
                                      "and the passphrase: to lock a person out, also change the passphrase and rotate "
                                      "each credential."));
    if (busy) kit::paragraph(progress_sentence(Job::RemoveDevice), Type::Callout, kBusy);
    if (app.relay_busy(id, Job::ReadReceipts)) kit::paragraph(progress_sentence(Job::ReadReceipts), Type::Callout, kBusy);
    // The list has three states: no value while it loads, a string with the reason when the load
    // failed, and otherwise the devices.
    if (!list) {
      kit::paragraph(progress_sentence(Job::LoadDevices), Type::Callout, kBusy);
    } else if (const auto* failed = std::get_if<std::string>(&*list)) {
      kit::paragraph(*failed, Type::Callout, kRed);
    } else {
      const auto& devices = std::get<std::vector<DeviceView>>(*list);
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        for (const auto& d : devices) {
          s.separator();
          // Each Remove button has the same label, so the device id keeps the rows apart for
          // ImGui.
          ImGui::PushID(static_cast<int>(d.id));
          s.row([&] {
            const std::string label = link_device_label(d.name);
            ImGui::BeginGroup();
            kit::label(kit::text(label, Type::Body).color(kit::colour::text));
            if (d.current) {
              ImGui::SameLine();
              (void)kit::tag("This computer", kit::Tone::Info);
            }
            const std::string seen = d.last_seen_at ? fmt::format("Last seen {}", ago(*d.last_seen_at, now))
                                                    : std::string("Not seen yet");
            kit::label(kit::text(seen, Type::Callout).color(kit::colour::secondary));
            ImGui::EndGroup();
            // This computer cannot remove itself here, and once it was removed from the relay no
            // row offers the button.
            if (!d.current && !removed) {
              ImGui::SameLine();
              const std::string access = fmt::format("Remove {}", label);
              if (kit::sheet_button("Remove", kit::ButtonRole::SecondaryDanger, !busy, access)) {
                clicked = Devices::Removal{d.id, label};
              }
            }
          });
          ImGui::PopID();
        }
      });
    }
    kit::space(4);
    kit::sheet_buttons(
        [&] {
          // Enabled once a load has ended, with devices or with an error, so a failed load can be
          // tried again.
          if (!removed) refresh = kit::sheet_button("Refresh", kit::ButtonRole::Secondary, list.has_value());
        },
        [&] { close = kit::sheet_button("Done", kit::ButtonRole::Secondary); });
    ImGui::PopStyleVar();
  });

  // Tests the copy from the start of the frame, so a Remove press in a row opens the question one
  // frame later.
  if (pending) {
    const bool dismissed = kit::sheet("sync-relay-remove-device", 420, [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
      kit::sheet_title(fmt::format("Remove \u201c{}\u201d from the relay?", pending->label),
                       std::string_view("It keeps its vault but stops syncing, and it can no longer answer the "
                                        "questions of this vault: Tovrel makes a new question key. To add it again you "
                                        "need a new link and the owner check."));
      kit::space(4);
      kit::sheet_buttons([] {}, [&] {
        // Cancel is the default button, so the default answer removes nothing.
        cancel = kit::alert_default_button("Cancel").clicked;
        confirmed = kit::button_named(std::nullopt, "Remove", std::string_view("Remove from the relay"),
                                      kit::ButtonRole::Danger, 0, kit::ButtonSize::Regular)
                        .clicked;
      });
      ImGui::PopStyleVar();
    });
    // Dismissing the question counts as Cancel.
    cancel = cancel || dismissed;
  }

  // An answer to the open question wins over a row press in the same frame, which is then dropped.
  if (Devices* held = app.relay_devices()) {
    if (cancel || confirmed) held->removing.reset();
    else if (clicked) held->removing = clicked;
  }
  // Takes the id and label from the copy, because the held removal was just reset.
  if (confirmed && pending) app.relay_remove_device(id, pending->id, pending->label);
  // A frame that starts a removal does not also reload the list.
  if (refresh && !confirmed) app.relay_load_devices(id);
  if (close) {
    app.relay_sheet_closed();
    app.sync_forget_secrets();
    close_sheet(app);
  }
  // While the question was open, a dismissal was meant for it, so the device sheet behind it is
  // not reported as dismissed.
  return escaped && !pending;
}

}  // namespace tovrel::desktop::ui::sync::relay
