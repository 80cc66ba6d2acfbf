/*
 * Draws the Settings place as two columns: a list of sections and the detail of the chosen one.
 * The choice lives in the app's UI state; list_column and open() write it, and detail_column reads
 * it to draw the header and then the section. Both columns take their short status text from
 * status_line, so a row and its header use the same words. Actions that rows ask for, such as
 * opening a sheet or a notification step, are carried out after those rows are drawn.
 */
#include "desktop/ui/settings/place.hpp"

#include <imgui.h>

#include <array>

#include <fmt/format.h>

#include "broker/model_server/server.hpp"
#include "common/secret.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/import_screens/import_sheet.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/bouncer_words.hpp"
#include "desktop/ui/settings/companion.hpp"
#include "desktop/ui/settings/hosting_sheet.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_screens.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/section.hpp"
#include "desktop/ui/vaults/vault_settings.hpp"

namespace tovrel::desktop::ui::settings {
namespace {

using kit::Type;

constexpr ImU32 opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }

// Indexed by the value of SettingsSection, so the rows must stand in the order of that enum. A
// swapped pair would still compile and give two sections each other's label, colour and icon.
constexpr std::array<SectionLook, kSectionCount> kLooks = {{
    {"Vault", opaque(0, 122, 255), kit::Icon::Database},
    {"Security", opaque(88, 86, 214), kit::Icon::Lock},
    {"Devices", opaque(48, 160, 200), kit::Icon::Laptop},
    {"Connect", opaque(52, 199, 89), kit::Icon::Cloud},
    {"Bouncer", opaque(175, 82, 222), kit::Icon::Shield},
    {"Tools", opaque(99, 99, 102), kit::Icon::Terminal},
    {"Updates", opaque(142, 142, 147), kit::Icon::Download},
}};

// Returns a reference into the UI state, so assigning to it changes the section for the frames
// that follow.
SettingsSection& chosen(AppHost& app) { return app.ui_state().settings.section; }

// Draws the QR code of a device link (its modules are wiped when freed); a text that does
// not fit draws nothing.
void connect_qr(std::string_view text) {
  if (const auto modules = encode_qr(text)) (void)kit::draw_qr(*modules, "QR code of the code", 150);
}

void vault_section(AppHost& app) {
  // Stays empty while the sync screens are off, so the vault rows are then given no sync method
  // words.
  vaults::SyncWords sync_words;
  if (app.sync_screens().sync_screens_on()) {
    sync_words = [&app](std::string_view id) { return sync::method_words(app, id); };
  }
  vaults::settings_section(app, sync_words);
  // Filled inside the row callback and used after the section is complete, so the sheet is not
  // opened halfway through drawing the rows.
  std::optional<Sheet> opened;
  rows::section("Backup", std::string_view("The vault locks after a backup."),
                [&](rows::Group& g) { opened = backup_section(g); });
  if (opened) open_sheet(app, *opened);
  sync::settings_section(app);
  import::section(app);
}

void devices_section(AppHost& app) {
  // Set by the callback while the group draws. It is acted on only after the companion part is
  // drawn too, so a click does not change the notification centre between the rows of one frame.
  std::optional<NotifyStep> step;
  devices::live::section(app, [&](rows::Group& g) { step = notification_rows(app, g); });
  companion::draw(app);
  if (step) notify(app, *step);
}

}  // namespace

// The section must be one of the kSectionCount real ones, because its value is used as an index
// without a check.
const SectionLook& look(SettingsSection section) { return kLooks[static_cast<std::size_t>(section)]; }

// Sets the section before showing the place, so the first frame already draws the right one.
void open(AppHost& app, SettingsSection section) {
  chosen(app) = section;
  show(app);
}

// Leaves the chosen section as it was, so Settings comes back where the owner left it. The
// floating sidebar is closed so that it does not stay open over the new place.
void show(AppHost& app) {
  app.place() = Settings{};
  app.ui_state().sidebar_float_open = false;
}

// Runs while drawing, for each row of the list and again for the header, so work added here is
// repeated every frame. An empty result means there is no line to show; the header then leaves it
// out.
std::string status_line(AppHost& app, SettingsSection section) {
  switch (section) {
    case SettingsSection::Vault: {
      auto name = app.current_vault_name();
      if (!name) return "No vault is open";
      const auto id = app.current_vault_id();
      // The sync method is looked up by vault id, so without an id, or with the sync screens off,
      // the name stands alone.
      if (!id || !app.sync_screens().sync_screens_on()) return *name;
      return fmt::format("{} \u00b7 {}", *name, sync::method_words(app, *id));
    }
    case SettingsSection::Security: {
      const auto v = app.security_view();
      // An absent value counts as off, so Touch ID is named only when it is known to be on.
      return v.touch_id_on.value_or(false) ? "Unlock with Touch ID" : "Unlock with the passphrase";
    }
    case SettingsSection::Devices: return devices::live::status_line(app);
    case SettingsSection::Connect:
      return app.account_screen() ? connect::view(app).status_line() : std::string();
    case SettingsSection::Bouncer: {
      const auto server = app.bouncer_server();
      if (!server) return "Every run waits for you";
      const auto status = server->status();
      const auto words = model_server_words(status);
      // A remote brain gets the "My server" ending, so the line tells it from one on this
      // computer.
      return status.remote ? fmt::format("Brain: {} \u00b7 My server", words.word) : fmt::format("Brain: {}", words.word);
    }
    case SettingsSection::Tools: {
      // Folders that cannot be found count as not installed, the same as any place other than
      // Installed.
      auto folders = app.cli_folders();
      return folders && cli_tools::place(*folders) == cli_tools::Place::Installed ? "Command line installed"
                                                                                   : "Command line not installed";
    }
    case SettingsSection::Updates:
      return fmt::format("Version {}", app.build_label());
  }
  // Each section returns above; this covers a value outside the enum.
  return {};
}

void list_column(AppHost& app) {
  const auto name = app.current_vault_name();
  columns::list_toolbar("Settings", name.value_or(std::string()), [] {});
  std::optional<SettingsSection> clicked;
  // The result of BeginChild is ignored on purpose: ImGui needs the matching EndChild even when
  // the child is clipped or collapsed.
  ImGui::BeginChild("settings-list", ImVec2(0, 0), false);
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const auto section = static_cast<SettingsSection>(i);
    const SectionLook& l = look(section);
    // The index makes the ID unique per row, so rows that look alike do not share ImGui state.
    // Each PushID needs its PopID before the next row.
    ImGui::PushID(static_cast<int>(kit::id_of("settings-section", i)));
    kit::ListEntry entry;
    entry.tile = kit::Tile{std::nullopt, l.icon, l.tile, false};
    entry.title = std::string(l.label);
    entry.subtitle = status_line(app, section);
    entry.selected = chosen(app) == section;
    // Up and Down show the section they reach, as a click does.
    const kit::Response r = kit::list_row(entry);
    if (r.clicked || kit::arrow_arrival(r.id)) clicked = section;
    ImGui::PopID();
  }
  ImGui::EndChild();
  // Stored after the list is drawn, so the highlight moves in the next frame.
  if (clicked) chosen(app) = *clicked;
}

// Draws the 44 by 44 tile with the label and status line to its right. The tile is painted without
// moving the cursor, so the positions around it are set by hand.
void header(AppHost& app, SettingsSection section) {
  kit::space(12);
  const SectionLook& l = look(section);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::paint_tile(ImRect(p, ImVec2(p.x + 44, p.y + 44)), kit::Tile{std::nullopt, l.icon, l.tile, false});
  // The text starts 56 to the right of the tile's left edge: 44 for the tile and 12 for the gap.
  ImGui::SetCursorScreenPos(ImVec2(p.x + 44 + 4 + 8, p.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  kit::label(kit::text(l.label, Type::Title).color(kit::colour::text));
  const std::string line = status_line(app, section);
  if (!line.empty()) kit::label(kit::text(line, Type::Body).color(kit::colour::secondary));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // Continues below whichever is taller, the text or the tile. With a label alone the text can end
  // above the tile's lower edge, and what follows would otherwise overlap it.
  ImGui::SetCursorScreenPos(ImVec2(p.x, std::max(ImGui::GetCursorScreenPos().y, p.y + 44)));
  kit::space(2);
}

void detail_column(AppHost& app) {
  // Copied once, so the toolbar, header and content of this frame belong to one section even if
  // something drawn here changes the choice.
  const SettingsSection section = chosen(app);
  columns::detail_toolbar([] {});
  // The section is part of the ID, so each section's body is a separate one to the kit.
  columns::detail_body(kit::id_of("settings", static_cast<std::uint64_t>(section)), [&] {
    kit::column_with_bottom_space(
        [&] {
          kit::space(6);
          updates::banner(app);
          // The sync banner of the sync screens shows here in every section but "Vault".
          header(app, section);
          draw(app, section);
          kit::space(2);
        },
        640, 36);
    kit::follow_focus();
    kit::keyboard_scroll();
  });
}

void draw(AppHost& app, SettingsSection section) {
  switch (section) {
    case SettingsSection::Vault: vault_section(app); break;
    case SettingsSection::Security: security_section(app); break;
    case SettingsSection::Devices: devices_section(app); break;
    case SettingsSection::Connect: connect::section(app, connect_qr); break;
    case SettingsSection::Bouncer: bouncer_section(app); break;
    case SettingsSection::Tools: command_line_section(app); break;
    case SettingsSection::Updates:
      // The shortcuts have no entry of their own in the list, so they are drawn below the updates.
      updates::section(app);
      shortcuts_section();
      break;
  }
}

// At most one branch runs, and a sheet of another place returns false with nothing drawn, so the
// caller can tell that it was not handled. The relay sheet is the only one here whose content is
// read, for the vault it belongs to.
bool settings_sheet(AppHost& app, const Sheet& sheet) {
  if (std::holds_alternative<sheets::ChangePassphrase>(sheet)) passphrase_sheet(app);
  else if (std::holds_alternative<sheets::Backup>(sheet)) backup_sheet(app);
  else if (std::holds_alternative<sheets::Restore>(sheet)) restore_sheet(app);
  else if (std::holds_alternative<sheets::ResetCompanion>(sheet)) companion::reset_sheet(app);
  else if (std::holds_alternative<sheets::BrainHosting>(sheet)) brain_hosting_ui::sheet(app);
  else if (const auto* relay = std::get_if<sheets::RelaySetup>(&sheet)) sync::relay::setup_sheet(app, relay->vault);
  else return false;
  return true;
}

// The spoken name adds what the button acts on, so several "Show" buttons can be told apart: a
// name of "details" gives "Show details".
void show_more_button(std::string_view memory_id, bool shown, std::string_view name) {
  const std::string_view label = shown ? "Hide" : "Show";
  const std::string access = fmt::format("{} {}", label, name);
  if (kit::button_named(std::nullopt, label, std::string_view(access), kit::ButtonRole::Link, 0, kit::ButtonSize::Small)
          .clicked) {
    // Stores the opposite of the value passed in, not of the stored one, so `shown` must be what
    // the caller read under this same ID.
    kit::memory_set(kit::id_of(memory_id), !shown);
  }
}

}  // namespace tovrel::desktop::ui::settings
