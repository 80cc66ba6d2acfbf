/*
 * Explains why this computer refused the relay's copy of a vault and offers to merge that copy.
 * use_copy_sheet is the way in and hands a vault in a store to use_store_copy_sheet. Both forms
 * share one button row, record the press while drawing and act on it afterwards. The plain form
 * starts the job and stays open to show its progress, while the store form closes first and then
 * has the app ask the owner.
 */
#include "desktop/ui/sync_screens/relay_sync/copy_sheets.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/view.hpp"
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

using kit::Type;

// Keeps the three closing steps together, so that Cancel in both forms and the store form's use
// button clean up alike.
void close_relay_sheet(AppHost& app) {
  app.relay_sheet_closed();
  app.sync_forget_secrets();
  close_sheet(app);
}

// The busy line and the Cancel and `use_label` buttons of the two use-copy sheets.
void use_copy_buttons(bool busy, std::string_view use_label, bool can_use, bool& use, bool& cancel) {
  if (busy) kit::paragraph(progress_sentence(Job::UseCopy), Type::Callout, kBusy);
  kit::space(4);
  // Cancel stays enabled while the job runs; only the use button follows `can_use`.
  kit::sheet_buttons([&] { cancel = kit::sheet_button("Cancel", kit::ButtonRole::Secondary); },
                     [&] { use = kit::sheet_button(use_label, kit::ButtonRole::Primary, can_use); });
}

// The store form: the copy lives in a Tovrel Connect store, so the owner confirms exactly the
// version the relay serves before it is taken.
bool use_store_copy_sheet(AppHost& app, const std::string& id, const std::string& name) {
  const bool busy = app.relay_busy(id, Job::UseCopy);
  // Read anew each frame. Without a served copy there is no version for the owner to confirm, so
  // the text asks for a sync and the use button is disabled.
  const auto served = app.relay_served_copy(id);
  bool use = false, cancel = false;
  const bool escaped = kit::sheet("sync-relay-use-store-copy", 500, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    const std::string subtitle =
        served ? store_copy_text(name, served->head.version, served->signer, served->head.signed_at)
               : std::string("Tovrel cannot tell which copy the relay holds now. Sync again first.");
    // The title takes a view, so the text sits in a named local that lives through the call.
    kit::sheet_title("Use the copy on the relay?", std::string_view(subtitle));
    use_copy_buttons(busy, "Use This Copy\u2026", !busy && served.has_value(), use, cancel);
    ImGui::PopStyleVar();
  });
  // The clean-up runs before the owner question starts, so it cannot wipe anything that the
  // question sets up.
  if (use) {
    close_relay_sheet(app);
    app.relay_ask_use_copy(id);
  } else if (cancel) {
    close_relay_sheet(app);
  }
  return escaped;
}

}  // namespace

// An empty `device` is worded as kUnknownSigner, and `saved_at` is shown as a day. For version 12
// from Studio the text says that the relay holds version 12, which Studio saved on that day.
std::string store_copy_text(std::string_view vault_name, std::uint64_t version, std::string_view device,
                            std::uint64_t saved_at) {
  return fmt::format(
      "This computer refuses the copy of \u201c{}\u201d on the relay: it is older than the copy that this computer saw last, or "
      "its history does not include the last change of this computer. The relay holds version {}, which {} saved on {}. "
      "Tovrel can take that copy, merge it with the vault on this computer, and upload the result; this computer's record of the "
      "copies it had merged is replaced by that version. Nothing in the vault on this computer is lost. Use it only if you "
      "know that device.",
      vault_name, version, device.empty() ? kUnknownSigner : device, connect::day(saved_at));
}

bool use_copy_sheet(AppHost& app, const std::string& id, const std::string& name) {
  // The store form takes over before anything is drawn, so the two sheets never appear in one
  // frame.
  if (app.relay_in_store(id)) return use_store_copy_sheet(app, id, name);
  const bool busy = app.relay_busy(id, Job::UseCopy);
  bool use = false, cancel = false;
  const bool escaped = kit::sheet("sync-relay-use-copy", 500, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title(
        "Use the copy on the relay?",
        fmt::format("This computer refuses the copy of \u201c{}\u201d on the relay: it is older than the copy that this computer "
                    "saw last, or its history does not include the last change of this computer. That happens when the "
                    "relay comes back from a backup. Tovrel can take the relay copy as it is now, merge it with the "
                    "vault on this computer, and upload the result. Nothing on this computer is lost. First look at the computers in "
                    "\u201cDevices\u2026\u201d, and remove a computer that you do not know.",
                    name));
    // Unlike the store form, this one needs no served version; a running job alone disables the
    // button.
    use_copy_buttons(busy, "Use the relay copy", !busy, use, cancel);
    ImGui::PopStyleVar();
  });
  // The sheet is left open here, so the following frames can show the busy line.
  if (use) app.relay_use_copy(id);
  if (cancel) close_relay_sheet(app);
  return escaped;
}

}  // namespace tovrel::desktop::ui::sync::relay
