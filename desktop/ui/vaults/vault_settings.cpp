/*
 * Draws the vault group of the settings page and the sheets that rename or remove a vault. A click
 * on a row or in its menu becomes a VaultAction, which is held until the whole group is drawn and
 * then carried out by `apply`. An OpenSheet action only records which sheet is open and for which
 * id; `sheet` then looks the row up by that id whenever it draws. The text being typed for a
 * rename lives in the app, not here, so it lasts from frame to frame.
 */
#include "desktop/ui/vaults/vault_settings.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"

namespace tovrel::desktop::ui::vaults {
namespace fs = std::filesystem;
namespace {

using kit::ButtonRole;
using kit::ButtonSize;
using kit::Type;

bool button(std::string_view label, ButtonRole role, ButtonSize size = ButtonSize::Regular) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, size).clicked;
}

// Returns a copy of the row, so a sheet can go on using it after rename_vault or remove_vault has
// changed the list.
std::optional<VaultRow> find(AppHost& app, std::string_view id) {
  for (auto& row : app.vault_rows()) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

bool rename_sheet(AppHost& app, const VaultRow& row) {
  bool save = false, cancel = false;
  const bool escaped = kit::sheet("rename-vault", 460, [&] {
    kit::sheet_title(fmt::format("Rename \u201c{}\u201d", row.name),
                     std::string_view("The name shows in the sidebar and on the unlock screen. The file does not move."));
    kit::label(kit::text("Name", Type::Body));
    // The focus is read before the field is drawn, so Enter counts if the field had the focus when
    // the frame began, even if drawing it moves the focus.
    const bool before = kit::has_focus(kit::text_field_id("vault-rename"));
    const kit::Response field = kit::text_input(app.rename_text(), "vault-rename", "");
    kit::claim_first_field(field);
    if (before && kit::consume_key(kit::Key::Enter, kit::no_mods)) save = true;
    kit::paragraph("1 to 40 characters. Each vault has its own name.", Type::Caption, kit::colour::secondary);
    kit::space(4);
    kit::sheet_buttons([] {}, [&] {
      // Or-ed in, because a plain assignment would lose a save that Enter has already asked for
      // above.
      save |= button("Save", ButtonRole::Primary);
      if (ImGui::IsItemHovered()) kit::set_tooltip("Ctrl+S");
      cancel = button("Cancel", ButtonRole::Secondary);
    });
  });
  save |= save_pressed(app);
  // When rename_vault returns false the sheet stays open with the typed text, so the user can
  // correct it.
  if (save && app.rename_vault(row.id)) close_sheet(app);
  // Escape clears the text but does not close the sheet here; the return value leaves that to the
  // caller. Cancel does both itself.
  if (escaped || cancel) app.rename_text().clear();
  if (cancel) close_sheet(app);
  return escaped;
}

bool remove_sheet(AppHost& app, const VaultRow& row, bool missing) {
  const std::string title = missing ? fmt::format("The file of \u201c{}\u201d is missing", row.name)
                                    : fmt::format("Remove \u201c{}\u201d from the list?", row.name);
  std::string body =
      missing ? fmt::format("Tovrel cannot find the file of \u201c{}\u201d at {}. Move the file back, or remove the vault "
                            "from the list. Tovrel does not delete a file.",
                            row.name, display(row.path))
              : fmt::format("The file stays at {}. Tovrel does not delete it. You can open it again with \u201cOpen vault "
                            "file\u2026\u201d. A vault file outside the Tovrel data folder is then not closed to agents "
                            "that start later: move it into a safe place, or delete it yourself.",
                            display(row.path));
  // Only the body for a present file gets this sentence. `missing` comes from the kind of sheet
  // that was opened, not from a new look at the file.
  if (!missing && row.syncs) body += " Sync of this vault stops. Its synced copy stays in its folder.";
  bool remove = false, close = false;
  const bool escaped = kit::sheet("remove-vault", 480, [&] {
    kit::sheet_title(title, std::string_view(body));
    kit::space(4);
    kit::sheet_buttons([&] { remove = button("Remove from list", ButtonRole::DangerLink); },
                       [&] { close = button(missing ? "Close" : "Cancel", ButtonRole::Secondary); });
  });
  // When remove_vault returns false the sheet stays open.
  if (remove && app.remove_vault(row.id)) close_sheet(app);
  else if (close) close_sheet(app);
  return escaped;
}

// The action menu of a row, drawn with the kit's menu rows so that the keyboard walks them
// and the accessibility list can press them; rows that need the file are dimmed without it.
std::optional<VaultAction> actions_menu(AppHost& app, const VaultRow& row, const kit::Response& opener, bool is_current,
                                        bool present) {
  // The pivot (1, 0) sets the menu's top right corner just below the button's bottom right corner,
  // so the menu grows to the left, away from the right edge where the button sits.
  ImGui::SetNextWindowPos(ImVec2(opener.rect.Max.x, opener.rect.Max.y + 2), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(180, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (!ImGui::BeginPopup("vault-actions", ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) return std::nullopt;
  std::optional<VaultAction> action;
  auto item = [&](std::string_view label, VaultAction chosen, bool enabled = true) {
    ImGui::BeginDisabled(!enabled);
    if (kit::menu_item(label, false).clicked) action = std::move(chosen);
    ImGui::EndDisabled();
  };
  item("Show in File Manager", ShowFile{row.path}, present);
  item("Rename\u2026", OpenSheet{Rename{row.id}});
  // The current vault can be locked but not opened or removed from here; the other vaults get the
  // opposite choice.
  if (is_current) {
    item("Lock now", LockVault{});
  } else {
    item("Open", OpenVault{row.id}, present);
    item("Remove from list\u2026", OpenSheet{Remove{row.id}});
  }
  ImGui::Separator();
  item("New vault\u2026", StartPage{1});
  item("Open vault file\u2026", StartPage{2});
  if (app.sync_available()) item("Use a vault from Tovrel Connect\u2026", Connect{});
  ImGui::EndPopup();
  // The menu row that had the focus goes away with the popup, so keyboard users are put back on
  // the button that opened it.
  if (action && kit::keyboard_mode()) kit::request_focus(opener.id);
  return action;
}

}  // namespace

void apply(AppHost& app, const VaultAction& action) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, OpenVault>) {
          app.switch_vault(a.id);
        } else if constexpr (std::is_same_v<T, OpenSheet>) {
          // Fills the field with the present name before the sheet opens; otherwise it would show
          // whatever text was left there. A vault that is no longer listed gives an empty field.
          if (const auto* rename = std::get_if<Rename>(&a.sheet)) {
            const auto row = find(app, rename->id);
            app.rename_text() = row ? row->name : std::string();
          }
          open_sheet(app, sheets::Vaults{a.sheet});
        } else if constexpr (std::is_same_v<T, ShowFile>) {
          app.reveal_file(a.path);
        } else if constexpr (std::is_same_v<T, LockVault>) {
          app.lock_vault();
        } else if constexpr (std::is_same_v<T, StartPage>) {
          app.leave_vault();
          open_start_page(app, a.page);
        } else {
          // This branch stands for Connect, the one alternative not named above. A new alternative
          // in VaultAction would land here without a compile error, so give it its own branch.
          app.leave_vault();
          app.start().start_page = kConnectStartPage;
        }
      },
      action);
}

void settings_section(AppHost& app, const SyncWords& sync_words) {
  list_note(app);
  const auto current = app.current_vault_id();
  std::optional<fs::path> home;
  // Without HOME, short_location gets no home folder and shows full folder paths for files below
  // it.
  if (const char* h = std::getenv("HOME")) home = fs::path(h);
  const auto rows = app.vault_rows();
  const bool many = rows.size() >= 2;
  std::optional<VaultAction> action;
  settings::rows::group(many ? "Vaults" : "Vault", [&](settings::rows::Group& g) {
    for (const auto& row : rows) {
      ImGui::PushID(row.id.c_str());
      const bool is_current = current == row.id;
      // Unknown counts as present, so a row does not flash as missing before the worker's first
      // look.
      const bool present = looks_regular(app.ui_state().file_states.state(row.path));
      std::string location = short_location(row.path, home, app.data_dir());
      if (sync_words && row.syncs) location = fmt::format("{} \u00b7 {}", location, sync_words(row.id));
      const std::string actions = fmt::format("{} actions", row.name);
      kit::Response more;
      g.row([&] {
        // The row is drawn as two lines from the same start `p`. The first runs from the left and
        // tells where the name and tag end; the second fills from the right edge and stops 8 after
        // that point. If the first ends at x = 200, the second may reach back to 208, and the
        // location is cut to what the buttons leave.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float right = p.x + kit::available_width();
        kit::begin_line(24, false, 8, p.x, right);
        kit::label(kit::text(row.name, Type::Body).color(kit::colour::text));
        // With several vaults the current row shows Open even if its file is missing; a single
        // vault shows no Open tag, but can show the missing one.
        if (is_current && many) kit::tag("Open", kit::Tone::Good);
        else if (!present) kit::tag("File missing", kit::Tone::Warn);
        const float left_end = kit::end_line().Max.x;
        ImGui::SetCursorScreenPos(p);
        // From the right edge leftwards: the actions, Open, then the location in the room left.
        kit::begin_line(24, true, 8, left_end + 8, right);
        more = kit::button_named(kit::Icon::More, "", std::string_view(actions), ButtonRole::Link, 0, ButtonSize::Small);
        if (more.hovered) kit::set_tooltip("%s", actions.c_str());
        if (!is_current && present && button("Open", ButtonRole::Secondary, ButtonSize::Small)) action = OpenVault{row.id};
        const kit::Response where =
            kit::label_cut(kit::text(location, Type::Body).color(kit::colour::secondary), std::max(kit::line_available(), 0.0f));
        kit::describe(where, kit::Role::Label, location);
        if (where.hovered) kit::set_tooltip("%s", display(row.path).c_str());
        kit::end_line();
      });
      // Opened outside the row's callback, at the same ID level at which actions_menu begins the
      // popup. ImGui matches popups by ID, and the row id pushed above gives each vault a menu of
      // its own.
      if (more.clicked) ImGui::OpenPopup("vault-actions");
      if (auto chosen = actions_menu(app, row, more, is_current, present)) action = std::move(chosen);
      ImGui::PopID();
    }
  });
  // The qualified name keeps argument-dependent lookup from bringing in std::apply, since
  // VaultAction is a std::variant.
  if (action) vaults::apply(app, *action);
}

bool sheet(AppHost& app, const VaultSheet& vault_sheet) {
  const auto row = find(app, vault_id(vault_sheet));
  // The vault can leave the list while its sheet is open. The sheet is then closed here, and false
  // tells the caller that there was no Escape to handle.
  if (!row) {
    close_sheet(app);
    return false;
  }
  if (std::holds_alternative<Rename>(vault_sheet)) return rename_sheet(app, *row);
  return remove_sheet(app, *row, std::holds_alternative<RemoveMissing>(vault_sheet));
}

}  // namespace tovrel::desktop::ui::vaults
