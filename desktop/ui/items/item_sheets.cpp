/*
 * Draws the delete alert and the archive and share sheets for a credential. Each is called once
 * per frame, collects clicks in local flags while drawing, and acts on them afterwards. The delete
 * alert closes itself through the app's request flag and keeps one value between frames, the
 * revision in the toolkit's memory. The archive and share sheets return whether they were
 * dismissed and leave that case to the caller.
 */
#include "desktop/ui/items/item_sheets.hpp"

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// The revision the alert was opened on: a change made elsewhere meanwhile makes the
// delete fail as stale instead of deleting what the owner did not see.
kit::WidgetId delete_revision_id() { return kit::id_of("tovrel-delete-item-revision"); }

// Parses the selection text as a non-negative decimal id. One leading plus is accepted; a minus
// sign, a space or any other character gives none.
std::optional<std::int64_t> selected_id(AppHost& app) {
  const auto& text = app.selected_item();
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the value cannot overflow. The largest id ends in 7: with
    // 922337203685477580 read so far, a 7 still fits, while an 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string title_of(AppHost& app, std::int64_t id) {
  auto d = app.session().details(id);
  // A hidden item gets the same neutral words as one that cannot be read, so its name does not
  // appear in a sheet.
  return d && !d->hidden ? d->name : std::string("this credential");
}

void note(std::string_view text, kit::Type type, ImU32 colour) {
  kit::describe(kit::label_wrapped(kit::text(text, type).color(colour)), kit::Role::Label, text);
}

kit::Response button(std::string_view label, kit::ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
}

}  // namespace

void draw_delete_alert(AppHost& app) {
  if (!app.delete_requested()) {
    // Runs in each frame without a request, so the next alert cannot start with the revision of an
    // earlier one.
    kit::memory_remove(delete_revision_id());
    return;
  }
  const auto id = selected_id(app);
  if (!id) return;
  auto details = app.session().details(*id);
  const std::string title = details && !details->hidden ? details->name : std::string("this credential");
  // Stored only once per alert. The title follows later reads, but the revision must not, or a
  // change made meanwhile would be accepted unseen.
  if (!kit::memory_get<std::int64_t>(delete_revision_id()) && details && !details->hidden) {
    kit::memory_set(delete_revision_id(), details->revision);
  }
  bool del = false, cancel = false;
  const bool escaped = kit::sheet("delete-item", 380, [&] {
    kit::sheet_title(fmt::format("Delete “{}”?", title), std::nullopt);
    note("Tovrel removes the credential and its agent settings from the vault file. You cannot undo this.",
         kit::Type::Callout, kit::colour::text);
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      del = button("Delete", kit::ButtonRole::Danger).clicked;
      cancel = kit::alert_default_button("Cancel").clicked;
    });
  });
  if (del) {
    const std::int64_t revision = kit::memory_get<std::int64_t>(delete_revision_id()).value_or(0);
    auto deleted = app.session().delete_item(*id, static_cast<std::uint64_t>(revision));
    // Cleared whatever the result, so a failed delete also closes the alert and a new try starts
    // with a fresh revision.
    app.delete_requested() = false;
    kit::memory_remove(delete_revision_id());
    if (app.apply(deleted, "The credential is deleted.")) {
      // The deleted id must leave both the single and the multiple selection, or later frames
      // would look up an item that is gone.
      app.selected_item().reset();
      app.ui_state().multi_selection.erase(*id);
      // Credential lists and shared vaults remain the current place; from any other place the app
      // goes back to the plain list.
      if (!is_credential_list(app.place()) && !std::holds_alternative<SharedVaultPlace>(app.place())) {
        app.place() = CredentialList{};
      }
    }
  } else if (cancel || escaped) {
    app.delete_requested() = false;
    kit::memory_remove(delete_revision_id());
  }
}

bool archive_sheet(AppHost& app) {
  const auto id = selected_id(app);
  if (!id) {
    app.ui_state().sheet.reset();
    return false;
  }
  const std::string title = title_of(app, *id);
  bool archive = false, cancel = false;
  const bool escaped = kit::sheet("archive-item", 400, [&] {
    kit::sheet_title(fmt::format("Archive “{}”?", title), std::nullopt);
    note("Agents cannot use an archived credential. It stays in the vault with its history, and a search or the "
         "\"Archived\" filter finds it. Restoring it asks for your passphrase.",
         kit::Type::Callout, kit::colour::secondary);
    kit::sheet_buttons({}, [&] {
      const kit::Response r = button("Archive", kit::ButtonRole::Primary);
      if (r.hovered) ImGui::SetTooltip("Ctrl+S");
      archive = r.clicked;
      cancel = button("Cancel", kit::ButtonRole::Secondary).clicked;
    });
  });
  // Ctrl+S counts as the Archive button and goes before Cancel. If archiving fails, the sheet
  // stays open.
  if (archive || save_pressed(app)) {
    if (app.apply(app.session().archive(*id), fmt::format("{} is archived. Agents cannot use it.", title))) {
      app.ui_state().sheet.reset();
    }
  } else if (cancel) {
    close_sheet(app);
  }
  return escaped;
}

bool share_sheet(AppHost& app, std::uint64_t item) {
  const std::string title = title_of(app, static_cast<std::int64_t>(item));
  bool done = false;
  const bool escaped = kit::sheet("share-credential", 440, [&] {
    kit::sheet_title(fmt::format("Share “{}”", title), std::nullopt);
    note("A shared vault gets the same credential, not a copy. This Mac has no shared vault yet.", kit::Type::Callout,
         kit::colour::secondary);
    kit::space(4);
    kit::sheet_buttons({}, [&] { done = button("Done", kit::ButtonRole::Primary).clicked; });
  });
  // Both ways out only close the sheet; nothing is written to the vault.
  if (done || save_pressed(app)) close_sheet(app);
  return escaped;
}

}  // namespace tovrel::desktop::ui::items
