/*
 * Draws one of two sheets about the copy that a departed device left on the relay; `replace` picks
 * the sheet id, the job, the words and the button. Each frame reads the departed copy and the busy
 * flag again, and the two give three states: a job running with no copy to describe, no copy at
 * all, and a copy to act on. The action goes to the app after drawing, and the sheet stays open
 * until Cancel or the caller closes it.
 */
#include "desktop/ui/sync_screens/relay_sync/departed_sheet.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/sync_worker/status.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

using kit::ButtonRole;
using kit::Type;


// The progress sentences of the replace job and of the use-departed job.
std::string_view progress(bool replace) {
  return progress_sentence(replace ? Job::Replace : Job::UseDeparted);
}


}  // namespace

bool departed_sheet(AppHost& app, const std::string& id, const std::string& name, bool replace) {
  const bool busy = app.relay_busy(id, replace ? Job::Replace : Job::UseDeparted);
  // Can turn empty while the sheet is open, so every use below tests it first.
  const auto departed = app.relay_departed(id);
  bool act = false, cancel = false;
  const char* sheet_id = replace ? "sync-relay-replace-departed" : "sync-relay-use-departed";
  const bool escaped = kit::sheet(sheet_id, 500, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    // With the copy gone but the job still running, the progress sentence is the title; the branch
    // below would wrongly say that nothing changed.
    if (!departed && busy) {
      kit::sheet_title(progress(replace), std::nullopt);
    } else if (!departed) {
      kit::sheet_title("The copy on the relay changed",
                       std::string_view("Nothing changed. The state of the vault in Settings > Vault > Sync shows the "
                                        "copy as it is now."));
    } else {
      // The age is taken in signed numbers and held at 0 or more. A copy signed at 1030 when the
      // clock reads 1000 gives -30 and so 0, where an unsigned subtraction would wrap to a huge
      // age.
      const std::string when = sync_worker::ago(std::max<std::int64_t>(
          static_cast<std::int64_t>(app.unix_now()) - static_cast<std::int64_t>(departed->head.signed_at), 0));
      if (replace) {
        kit::sheet_title(
            fmt::format("Replace the copy that {} left?", departed->who_in()),
            fmt::format("{} saved the last copy of \u201c{}\u201d on the relay {}, then left the account. Tovrel can "
                        "upload the vault of this computer as a new version over it. Changes that only that copy had are "
                        "lost; a change that another device still has comes back when that device syncs.",
                        departed->who(), name, when));
      } else {
        kit::sheet_title(
            fmt::format("Use the copy that {} left?", departed->who_in()),
            fmt::format("{} saved the last copy of \u201c{}\u201d on the relay {}, then left the account. No device of "
                        "the account has saved a copy over it, so this computer waits. Tovrel can take this copy once, merge "
                        "it with the vault on this computer, and upload the result. Take it only if you know the change. "
                        "Nothing on this computer is lost.",
                        departed->who(), name, when));
      }
    }
    if (busy) kit::paragraph(progress(replace), Type::Callout, kBusy);
    kit::space(4);
    kit::sheet_buttons(
        [&] {
          // Replacing can lose changes, so it has a danger role and stands apart from Cancel,
          // while taking the copy is the primary button beside it. Without a departed copy neither
          // is drawn and `act` stays false.
          if (departed && replace) act = kit::sheet_button("Replace", ButtonRole::DangerLink, !busy);
        },
        [&] {
          // Stays enabled during the job, and reads Close when there is nothing to act on.
          cancel = kit::sheet_button(departed ? "Cancel" : "Close", ButtonRole::Secondary, true);
          if (departed && !replace) {
            ImGui::SameLine();
            act = kit::sheet_button("Use This Copy", ButtonRole::Primary, !busy);
          }
        });
    ImGui::PopStyleVar();
  });
  if (act) app.relay_ask_departed(id, replace);
  // Only the button cleans up here; Escape is reported through the result.
  if (cancel) {
    app.relay_sheet_closed();
    app.sync_forget_secrets();
    close_sheet(app);
  }
  return escaped;
}

}  // namespace tovrel::desktop::ui::sync::relay
