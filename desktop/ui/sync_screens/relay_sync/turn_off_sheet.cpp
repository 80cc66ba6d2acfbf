/*
 * Draws the confirmation for ending relay sync of one vault and starts the turn-off. For an
 * unlocked vault it first asks the app whether this computer is the last of the relay team, and
 * the answer decides the text and whether deleting the relay copy is offered. When a folder was
 * picked as the new sync target, the same sheet confirms a switch to it. Check, target and delete
 * switch are kept by the app, so each frame reads them afresh.
 */
#include "desktop/ui/sync_screens/relay_sync/turn_off_sheet.hpp"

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
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

using kit::Type;

// `last` has three states. While the answer is unknown the text is the same as for a computer that
// is not the last, so the last-computer text appears only after a definite yes.
std::string_view body(bool unlocked, std::optional<bool> last) {
  if (!unlocked) {
    return "The key of this computer for the relay is in the vault. Open and unlock the vault to turn relay sync off: the key "
           "then leaves the vault, and this computer leaves the relay team.";
  }
  if (last == true) {
    return "Tovrel stops merging this vault, and its key for the relay leaves the vault. The vault on this computer stays. "
           "This computer is the last computer of the relay team: the copy on the relay stays unless you delete it now.";
  }
  return "Tovrel stops merging this vault, and this computer leaves the relay team. The vault on this computer stays. The copy on "
         "the relay stays, and your other computers keep syncing with it. To sync this computer again, add it from another computer.";
}

}  // namespace

bool turn_off_sheet(AppHost& app, const std::string& id, const std::string& name) {
  const bool unlocked = app.sync_vault_unlocked(id);
  std::optional<bool> last;
  if (unlocked) {
    auto [vault, answer] = app.relay_turn_off_check();
    // The app keeps one answer together with the vault it belongs to. If it is for vault A while
    // this sheet shows B, it is ignored and a check for B is requested; `last` stays empty until
    // the stored id matches.
    if (vault != id) {
      app.relay_check_turn_off(id);
    } else {
      last = answer;
    }
  }
  const bool checking = app.relay_busy(id, Job::CheckTurnOff);
  const bool turning_off = app.relay_busy(id, Job::TurnOff);
  const bool offer_delete = last == true && app.relay_turn_off_check().first == id;
  // A folder picked for this vault: the sheet switches to it rather than only turning off.
  const auto target = app.relay_switch_target();
  const std::string folder = target ? folder_label(app.sync_screens().sync_folders(), *target) : std::string();
  const std::string title = target ? fmt::format("Sync \u201c{}\u201d with {} instead of the relay?", name, folder)
                                   : fmt::format("Stop syncing \u201c{}\u201d through the relay?", name);
  std::string text(body(unlocked, last));
  if (target) text += fmt::format(" Then \u201c{}\u201d syncs with {}.", name, folder);
  bool act = false, cancel = false;
  const bool escaped = kit::sheet("sync-relay-turn-off", 480, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title(title, std::string_view(text));
    if (checking) kit::paragraph(progress_sentence(Job::CheckTurnOff), Type::Callout, kBusy);
    if (turning_off) kit::paragraph("Tovrel removes this computer from the relay team\u2026", Type::Callout, kBusy);
    if (offer_delete) {
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        (void)s.toggle("Delete the copy on the relay",
                       std::string_view("Tovrel deletes every version of the copy on the relay. The vault on this computer "
                                        "stays."),
                       app.relay_delete_switch());
      });
    }
    kit::space(4);
    kit::sheet_buttons(
        [&] {
          // Stays disabled for a locked vault, during the check and during the turn-off itself, so
          // the action starts neither without the key nor twice.
          act = kit::sheet_button(target ? "Switch" : "Turn off", kit::ButtonRole::DangerLink,
                                  unlocked && !checking && !turning_off);
        },
        [&] { cancel = kit::alert_default_button("Cancel").clicked; });
    ImGui::PopStyleVar();
  });
  if (act) {
    // The switch outlives a frame in the app, so it counts only while its toggle is offered. Left
    // on from before, it deletes nothing when this computer is not the last one.
    const bool delete_copy = offer_delete && app.relay_delete_switch();
    if (auto refused = app.relay_turn_off(id, delete_copy, std::nullopt)) app.set_err(*refused);
  }
  // Cancel closes the sheet here, while Escape is only returned and relay_sheet does the closing
  // for it.
  if (cancel) {
    app.relay_turn_off_cancelled();
    close_sheet(app);
  }
  return escaped;
}

}  // namespace tovrel::desktop::ui::sync::relay
