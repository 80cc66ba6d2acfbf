/*
 * Routes an open sheet to the function that draws it, and turns a vault's present sync choice into
 * a menu whose click comes back as a Pick. The sheet holds a vault id, not the vault, so the row
 * and its sync link are looked up anew on each call. The menu is built in the same way each time
 * from the folders and flags passed in. Nothing is kept here between calls, and a pick is only
 * returned, not applied.
 */
#include "desktop/ui/sync_screens/sync_sheet.hpp"

#include <imgui.h>

#include <algorithm>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/folder_sheets.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

constexpr float kPickerWidth = 220;

// Reads the current choice rather than the menu rows, so a chosen folder that is no longer
// detected still gets a face: its path, through folder_label.
std::string current_label(const std::vector<SyncFolder>& folders, const PickerCurrent& current) {
  if (const auto* folder = std::get_if<Pick::Folder>(&current.value)) return folder_label(folders, folder->path);
  if (std::holds_alternative<Pick::Relay>(current.value)) return "Tovrel relay";
  if (std::holds_alternative<Pick::Connect>(current.value)) return "Tovrel Connect";
  return "Off";
}

// The pointer leads into the sheet passed in and is valid only as long as that sheet holds the
// same alternative. Null tells the dispatcher that the sheet belongs to someone else.
const std::string* vault_of(const Sheet& sheet) {
  if (const auto* s = std::get_if<sheets::SyncChooseFolder>(&sheet)) return &s->vault;
  if (const auto* s = std::get_if<sheets::SyncNewPassphrase>(&sheet)) return &s->vault;
  if (const auto* s = std::get_if<sheets::SyncReplace>(&sheet)) return &s->vault;
  if (const auto* s = std::get_if<sheets::SyncTurnOff>(&sheet)) return &s->vault;
  return nullptr;
}

}  // namespace

bool sheet(AppHost& app, const Sheet& open) {
  const std::string* id = vault_of(open);
  if (!id) return false;
  const auto rows = app.vault_rows();
  const auto row = std::ranges::find(rows, *id, &VaultRow::id);
  // Still true after closing: the sheet was one of these four, so the caller must not take it for
  // another kind.
  if (row == rows.end()) {
    close_sheet(app);
    return true;
  }
  SheetVault vault{row->id, row->name, app.sync_screens().sync_link_of(row->id)};
  // A link whose state name fails sync_is_on is dropped here, so the four sheet functions see
  // either a link that is on or none.
  if (vault.link && !sync_is_on(vault.link->state)) vault.link.reset();
  bool escaped = false;
  // The last branch needs no test because vault_of has let through just four kinds. A fifth kind
  // added there needs its own branch here, or it would be drawn as the turn-off sheet.
  if (std::holds_alternative<sheets::SyncChooseFolder>(open)) escaped = choose_folder_sheet(app, vault);
  else if (std::holds_alternative<sheets::SyncNewPassphrase>(open)) escaped = new_passphrase_sheet(app, vault);
  else if (std::holds_alternative<sheets::SyncReplace>(open)) escaped = replace_sheet(app, vault);
  else escaped = turn_off_sheet(app, vault);
  // Escape has no effect while an owner check runs. The comparison keeps it from closing a sheet
  // other than the one drawn.
  if (escaped && !app.owner_check_running() && app.ui_state().sheet == open) close_sync_sheet(app);
  return true;
}

std::optional<Pick> sync_picker(std::string_view id, const std::vector<SyncFolder>& folders,
                                const PickerCurrent& current, bool relay, bool enabled, bool connect) {
  const bool on_connect = std::holds_alternative<Pick::Connect>(current.value);
  const bool offer_connect = (connect && !std::holds_alternative<Pick::Relay>(current.value)) || on_connect;
  // picker_choices adds the Connect row only together with the relay row, so a vault on Connect
  // asks for both and the relay row is then erased. With no folders and both flags false, such a
  // vault gets "Off", "Tovrel Connect" and "Choose folder…".
  auto choices = picker_choices(folders, relay || on_connect, offer_connect);
  if (on_connect) std::erase_if(choices, [](const auto& c) { return std::holds_alternative<Pick::Relay>(c.first.value); });
  // The labels are views of the strings in choices, and chosen is an index into it, so choices
  // must not change from here on.
  std::vector<std::string_view> labels;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    labels.emplace_back(choices[i].second);
    if (pick_selected(choices[i].first, current)) chosen = i;
  }
  const std::string face = current_label(folders, current);
  const float width = std::min(kPickerWidth, kit::available_width());
  std::optional<std::size_t> picked;
  kit::dimmed(!enabled, [&] {
    if (!enabled) ImGui::BeginDisabled();
    picked = kit::picker_at(kit::id_of(id), chosen, labels, face, width).second;
    if (!enabled) ImGui::EndDisabled();
  });
  if (!enabled || !picked) return std::nullopt;
  const Pick& pick = choices[*picked].first;
  // With no row chosen, as for an undetected folder, every click passes. "Choose folder…" also
  // passes each time, since pick_selected never marks it.
  if (picked == chosen && !std::holds_alternative<Pick::Off>(pick.value)) return std::nullopt;
  return pick;
}

}  // namespace tovrel::desktop::ui::sync
