/*
 * Draws the sidebar in its full or rail form and carries out the navigation that its rows ask for.
 * Rows only record the chosen place while they draw; navigate runs once after them, clears the
 * selections that do not fit the target and closes the floating sidebar. Folder rows come from a
 * cache in the kit's widget memory, keyed by the vault stamp and the set of open folders, because
 * building them reads the whole tree and every credential. The other counts are worked out again
 * each frame.
 */
#include "desktop/ui/sidebar/sidebar.hpp"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"
#include "desktop/ui/item_screens/list_model.hpp"
#include "desktop/ui/item_screens/vault_stamp.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/folders/folder_sheets.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::sidebar {
namespace {

// One Bouncer row; the shortcut is only text for the tooltip, and no key is handled here.
struct PlaceRow {
  Place place;
  const char* label;
  const char* shortcut;
};

const PlaceRow kBouncerRows[] = {
    {Overview{}, "Overview", "Ctrl+2"},
    {Decisions{}, "Decisions", "Ctrl+3"},
    {Agents{}, "Agents", "Ctrl+4"},
    {Logs{}, "Logs", "Ctrl+5"},
};

}  // namespace

std::optional<std::uint64_t> parse_id(std::string_view text) { return items::parse_item_id(text); }

// Credentials that are not archived: 12 found with 3 of them archived gives 9. A failed search
// gives 0, and a failed read of the archive counts every credential found.
std::uint64_t active_count(AppHost& app) {
  auto archived = app.session().archived();
  auto all = app.session().search("");
  if (!all) return 0;
  std::uint64_t n = 0;
  for (const auto& s : *all) {
    if (!archived || !archived->contains(s.id)) ++n;
  }
  return n;
}

// Changes the place and drops the state that does not fit it. Choosing the place already open
// keeps the multi-selection and the archive view, but the checks further down still run.
void navigate(AppHost& app, const Place& target) {
  UiState& ui = app.ui_state();
  if (!(app.place() == target)) {
    ui.multi_selection.clear();
    app.show_archived() = false;
  }
  auto& selected = app.selected_item();
  if (const auto* list = std::get_if<CredentialList>(&target); list && selected) {
    // A list without a folder shows all credentials, so the selection stays. An id that does not
    // parse also skips this check.
    if (const auto id = parse_id(*selected); id && list->folder) {
      // Kept only when the credential is filed in the folder's subtree.
      bool inside = false;
      auto kept = app.session().with_vault([&](vault::Vault& v) -> Result<bool> {
        auto folders = v.folders();
        auto folder_of = v.item_folder(static_cast<std::int64_t>(*id));
        if (!folders || !folder_of) return false;
        std::set<std::string> subtree{*list->folder};
        // Grows the subtree until a pass adds nothing, so the order of the folders does not
        // matter: a grandchild listed before its parent is picked up on the next pass. Insert
        // reports only new entries, so a loop of parents ends too.
        for (bool grew = true; grew;) {
          grew = false;
          for (const auto& f : *folders) {
            if (f.parent_uuid && subtree.contains(*f.parent_uuid) && subtree.insert(f.uuid).second) grew = true;
          }
        }
        // A credential filed in no folder is never inside.
        return *folder_of && subtree.contains(**folder_of);
      });
      // Three layers: the vault call worked, the read inside it worked, and the answer was yes. A
      // failure in either drops the selection.
      inside = kept && *kept && **kept;
      if (!inside) selected.reset();
    }
  }
  if (std::holds_alternative<SharedVaultPlace>(target)) selected.reset();
  // Also when Agents is already open, so choosing its row again leaves the agent that was
  // selected.
  if (std::holds_alternative<Agents>(target)) ui.selected_agent.reset();
  app.place() = target;
  ui.sidebar_float_open = false;
}

namespace {

// What the Bouncer rows show. No value in agents means no number at all, rather than a 0.
struct Counts {
  std::uint64_t waiting = 0;
  std::optional<std::uint64_t> agents;
  std::uint64_t expired = 0;
};

// Adds up local and remote figures. With 3 local agents, one of them revoked and one expired, and
// 2 live remote ones, agents is 4 and expired is 1.
Counts bouncer_counts(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting) {
  Counts c;
  c.waiting = decisions::badge_count(app, waiting) + bouncer_load::pending_connects(app).size();
  const std::uint64_t now = app.unix_now();
  std::uint64_t active = 0;
  if (auto agents = app.session().agents()) {
    for (const auto& a : *agents) {
      if (a.revoked) continue;
      ++active;
      // An expired agent still counts as active, and a token expires in the very second it names.
      // Remote agents below add to the active count but not to this one.
      if (a.token_expires_at <= now) ++c.expired;
    }
  }
  for (const auto& mac : app.remote_macs()) {
    // A feed that cannot be read adds nothing.
    const auto* feed = mac.readable();
    if (feed) active += static_cast<std::uint64_t>(std::ranges::count(feed->agents, false, &questions::feed::FeedAgent::revoked));
  }
  if (active > 0) c.agents = active;
  return c;
}

// Only Decisions and Agents can carry a badge, and a count of zero gives none.
std::optional<kit::Badge> badge_of(const PlaceRow& row, const Counts& c) {
  if (std::holds_alternative<Decisions>(row.place) && c.waiting > 0) return kit::Badge{"waiting", c.waiting, kit::Tone::Bad};
  if (std::holds_alternative<Agents>(row.place) && c.expired > 0) {
    return kit::Badge{c.expired == 1 ? "token expired" : "tokens expired", c.expired, kit::Tone::Warn};
  }
  return std::nullopt;
}

kit::Icon icon_of(const Place& p) {
  if (std::holds_alternative<Overview>(p)) return kit::Icon::Gauge;
  if (std::holds_alternative<Decisions>(p)) return kit::Icon::CheckCircle;
  if (std::holds_alternative<Agents>(p)) return kit::Icon::Robot;
  return kit::Icon::List;
}

// In a narrow window the button flips the floating sidebar, which is not saved; in a wide one it
// flips the hidden state and saves it. The last parameter picks the tooltip only.
void toggle_button(AppHost& app, bool narrow, bool hides) {
  UiState& ui = app.ui_state();
  if (kit::title_bar_button(kit::Icon::Sidebar, hides ? "Hide sidebar  Ctrl+Alt+S" : "Show sidebar  Ctrl+Alt+S").clicked) {
    if (narrow) {
      ui.sidebar_float_open = !ui.sidebar_float_open;
    } else {
      ui.sidebar_float_open = false;
      ui.sidebar_hidden = !ui.sidebar_hidden;
      ui.save_prefs();
    }
  }
}

// Sets the place directly instead of through navigate, so the selected credential and the
// multi-selection survive a visit to Settings.
void settings_button(AppHost& app) {
  if (kit::plain_icon_toggle(kit::Icon::Gear, "Settings  Ctrl+,", std::holds_alternative<Settings>(app.place())).clicked) {
    app.place() = Settings{};  // the previous place's data goes; nothing else is cleared
    app.ui_state().sidebar_float_open = false;
  }
}

// One visible folder. The count covers its whole subtree, and a top-level folder has depth 1.
struct FolderRow {
  vault::Folder folder;
  std::uint64_t count = 0;
  bool has_children = false;
  unsigned depth = 1;
};

// The folder rows of the open vault, with their counts of credentials that are not archived.
std::vector<FolderRow> read_folder_rows(AppHost& app) {
  std::vector<FolderRow> rows;
  // The tree with every credential's folder in one read, not a read per credential.
  const auto loaded = folders::FolderTree::load(app.session());
  // A failed load and a vault without folders both give no rows.
  if (!loaded || !*loaded || (*loaded)->folders.empty()) return rows;
  const auto& folders = (*loaded)->folders;
  // The pointers lead into the loaded tree, which must stay alive and unchanged until the function
  // returns.
  std::map<std::string, const vault::Folder*> by_uuid;
  for (const auto& f : folders) by_uuid[f.uuid] = &f;
  std::set<std::int64_t> archived;
  if (auto a = app.session().archived()) {
    for (const auto& [id, _] : *a) archived.insert(id);
  }
  // Credentials filed directly in each folder, archived ones left out; the subtree totals below
  // add these up. If the archive cannot be read, archived credentials are counted as well.
  std::map<std::string, std::uint64_t> direct;
  if (auto all = app.session().search("")) {
    for (const auto& s : *all) {
      if (archived.contains(s.id)) continue;
      if (auto folder = (*loaded)->folder_of(static_cast<std::uint64_t>(s.id))) ++direct[*folder];
    }
  }
  const auto& open = app.ui_state().open_folders;
  // Walks up from each folder to its root. A row shows only when every ancestor found is open:
  // with a over b over c and only a open, a and b show at depths 1 and 2, and c stays hidden.
  for (const auto& f : folders) {
    bool shown = true;
    unsigned depth = 1;
    for (auto parent = f.parent_uuid; parent; ) {
      const auto it = by_uuid.find(*parent);
      if (it == by_uuid.end()) break;  // a parent the tree does not hold: shown
      if (!open.contains(*parent)) shown = false;
      ++depth;
      parent = it->second->parent_uuid;
      // Ends the walk if the parents form a loop; without it the loop would never finish.
      if (depth > 64) break;
    }
    if (!shown) continue;
    FolderRow row{f, 0, false, depth};
    // The same growing set as in navigate, here to total the folder's credentials: 2 filed in a
    // and 3 in its child b show as 5 on a, whether a is open or closed.
    std::set<std::string> subtree{f.uuid};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& g : folders) {
        if (g.parent_uuid && subtree.contains(*g.parent_uuid) && subtree.insert(g.uuid).second) grew = true;
      }
    }
    for (const auto& uuid : subtree) row.count += direct.contains(uuid) ? direct.at(uuid) : 0;
    // Looks at direct children among all folders, not just visible ones, so a closed folder still
    // gets its expander.
    for (const auto& g : folders) row.has_children |= g.parent_uuid == f.uuid;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The vault state and the open folders the rows hold for; any write to the vault moves the
// connection's change count.
struct FolderRowsKey {
  // Both parts matter: opening a folder changes which rows show without any write to the vault.
  items::VaultStamp stamp;
  std::set<std::string> open;
  friend bool operator==(const FolderRowsKey&, const FolderRowsKey&) = default;
};

struct CachedFolderRows {
  FolderRowsKey key;
  std::vector<FolderRow> rows;
};

// No key when the vault gives no stamp; the caller then skips the cache.
std::optional<FolderRowsKey> folder_rows_key(AppHost& app) {
  const auto stamp = items::vault_stamp(app);
  if (!stamp) return std::nullopt;
  return FolderRowsKey{*stamp, app.ui_state().open_folders};
}

// The rows, read again only when the vault or the open folders changed.
const std::vector<FolderRow>& folder_rows(AppHost& app) {
  const kit::WidgetId slot = kit::id_of("tovrel-sidebar-folder-rows");
  auto& memory = kit::detail::memory();
  const auto key = folder_rows_key(app);
  if (key) {
    // The pointer form of any_cast gives null for an empty slot or another type, so the first
    // frame falls through to a fresh read.
    if (auto* cached = std::any_cast<CachedFolderRows>(&memory[slot]); cached && cached->key == *key) return cached->rows;
  }
  memory[slot] = CachedFolderRows{key.value_or(FolderRowsKey{}), read_folder_rows(app)};
  auto& fresh = std::any_cast<CachedFolderRows&>(memory[slot]);
  if (!key) fresh.key.stamp.changes = 0;  // never matches: an unreadable state is read each frame
  return fresh.rows;
}

enum class FolderMenu : std::uint8_t { NewSubfolder, Rename, Move, Delete };
using FolderAction = std::variant<kit::SidebarAction, FolderMenu>;

// The menu of a folder row, opened by a secondary click on the row; the entry chosen.
std::optional<FolderMenu> folder_menu(const kit::Response& row) {
  constexpr const char* kMenu = "tovrel-folder-menu";
  if (row.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup(kMenu);
  // EndPopup may be called only when BeginPopup returned true, hence the early return while the
  // menu is closed.
  if (!ImGui::BeginPopup(kMenu, ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) return std::nullopt;
  std::optional<FolderMenu> chosen;
  if (kit::menu_item("New Folder\u2026", false).clicked) chosen = FolderMenu::NewSubfolder;
  if (kit::menu_item("Rename\u2026", false).clicked) chosen = FolderMenu::Rename;
  if (kit::menu_item("Move Folder\u2026", false).clicked) chosen = FolderMenu::Move;
  ImGui::Separator();
  if (kit::menu_item("Delete\u2026", false).clicked) chosen = FolderMenu::Delete;
  ImGui::EndPopup();
  return chosen;
}

// Opening a folder only fills chosen, and the caller navigates later. The caller filters out None,
// so any other row action here flips the folder between open and closed.
void apply_folder_action(AppHost& app, const std::string& uuid, const FolderAction& action, std::optional<Place>& chosen) {
  UiState& ui = app.ui_state();
  if (const auto* row = std::get_if<kit::SidebarAction>(&action)) {
    if (*row == kit::SidebarAction::Activated) {
      chosen = CredentialList{uuid};
    } else {
      // Erase returns 0 when the folder was not open, and then it is inserted: one line does both
      // directions.
      if (!ui.open_folders.erase(uuid)) ui.open_folders.insert(uuid);
      ui.save_prefs();
    }
    return;
  }
  switch (std::get<FolderMenu>(action)) {
    case FolderMenu::NewSubfolder:
      // The name field is shared UI state, so it is emptied before the sheet opens; otherwise text
      // from an earlier sheet would show.
      ui.folder_name.clear();
      open_sheet(app, sheets::NewFolder{uuid});
      return;
    case FolderMenu::Rename: folders::open_rename(app, uuid); return;
    case FolderMenu::Move: folders::open_move_folder(app, uuid); return;
    case FolderMenu::Delete: folders::open_delete(app, uuid); return;
  }
}

// The shared vault rows; in the full form under their heading. The id of the last row
// clicked, if any.
std::optional<std::string> shared_section(AppHost& app, bool rail) {
  const UiState& ui = app.ui_state();
  if (!rail) {
    kit::sidebar_section("Shared", std::nullopt);
    if (ui.shared_vaults.empty()) {
      kit::space(8);
      kit::label(kit::text("No shared vaults", kit::Type::Callout).color(kit::colour::hint));
    }
  }
  std::optional<std::string> clicked;
  const auto rows = ui.shared_vaults;  // a click may change the list the app holds
  for (const auto& row : rows) {
    // The extra "shared" level keeps these widget ids apart from other rows that push a bare id,
    // such as the folders.
    ImGui::PushID("shared");
    ImGui::PushID(row.id.c_str());
    const kit::Lead lead = kit::NamedLead{row.name, row.color};
    const bool selected = app.place() == Place{SharedVaultPlace{row.id}};
    if (rail) {
      if (kit::rail_row(lead, row.name, selected, std::nullopt).clicked) clicked = row.id;
    } else {
      kit::SidebarEntry e;
      e.lead = lead;
      e.name = row.name;
      e.selected = selected;
      if (kit::sidebar_row(e).second == kit::SidebarAction::Activated) clicked = row.id;
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  return clicked;
}

// Draws the rows from top to bottom and acts after them. If more than one row reports a click in a
// frame, the last one assigned to chosen wins.
void full_content(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting) {
  UiState& ui = app.ui_state();
  std::optional<Place> chosen;
  if (auto add = kit::sidebar_section("Personal", std::string_view("New folder")); add && add->clicked) {
    ui.folder_name.clear();
    open_sheet(app, sheets::NewFolder{});
  }
  kit::SidebarEntry all;
  all.count = active_count(app);
  all.name = "All credentials";
  all.selected = app.place() == Place{CredentialList{}};
  if (kit::sidebar_row(all).second == kit::SidebarAction::Activated) chosen = CredentialList{};
  if (ImGui::IsItemHovered()) kit::set_tooltip("All credentials  Ctrl+1");
  // One folder action per frame; a later row's or entry's replaces an earlier one.
  std::optional<std::pair<std::string, FolderAction>> folder_action;
  const std::vector<FolderRow> rows = folder_rows(app);  // a copy: the actions below may change the kept one
  for (const auto& row : rows) {
    kit::SidebarEntry e;
    e.count = row.count;
    e.lead = kit::Icon::Folder;
    e.name = row.folder.name;
    e.depth = row.depth;
    const auto* list = std::get_if<CredentialList>(&app.place());
    // All credentials has no folder value, so it matches no folder row.
    e.selected = list && list->folder == row.folder.uuid;
    // Left unset for a folder without children, which is different from closed.
    if (row.has_children) e.expanded = ui.open_folders.contains(row.folder.uuid);
    ImGui::PushID(row.folder.uuid.c_str());
    const auto [r, act] = kit::sidebar_row(e);
    if (act != kit::SidebarAction::None) folder_action = std::pair(row.folder.uuid, FolderAction(act));
    if (auto entry = folder_menu(r)) folder_action = std::pair(row.folder.uuid, FolderAction(*entry));
    ImGui::PopID();
  }
  // Applied after the loop, when no row is being drawn and no id is pushed.
  if (folder_action) apply_folder_action(app, folder_action->first, folder_action->second, chosen);
  if (auto shared = shared_section(app, false)) chosen = SharedVaultPlace{*shared};
  const Counts counts = bouncer_counts(app, waiting);
  kit::sidebar_section("Bouncer", std::nullopt);
  for (const auto& row : kBouncerRows) {
    kit::SidebarEntry e;
    e.lead = icon_of(row.place);
    e.name = row.label;
    e.badge = badge_of(row, counts);
    if (std::holds_alternative<Agents>(row.place)) e.count = counts.agents;
    e.selected = app.place() == row.place;
    if (kit::sidebar_row(e).second == kit::SidebarAction::Activated) chosen = row.place;
    // The text goes in as an argument of "%s", so a percent sign in it would not be read as a
    // format.
    if (ImGui::IsItemHovered()) kit::set_tooltip("%s", fmt::format("{}  {}", row.label, row.shortcut).c_str());
  }
  if (chosen) navigate(app, *chosen);
}

}  // namespace

// Rail and RailWithFloat both draw the rail here; the floating sidebar is a second call in Full
// mode from the shell, in its own window.
void panel_body(AppHost& app, SidebarMode mode, bool narrow, const std::vector<broker::approvals::PendingRun>& waiting) {
  const bool rail = mode != SidebarMode::Full;
  if (!rail) {
    toggle_button(app, narrow, true);
    kit::space(4);
    // The rows scroll in a child that leaves 56 pixels for the footer and is never under 60 high:
    // 600 available gives 544, and 100 gives 60 rather than 44.
    ImGui::BeginChild("sidebar-rows", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y - 56, 60.0f)), false,
                      ImGuiWindowFlags_NoBackground);
    full_content(app, waiting);
    kit::follow_focus();
    ImGui::EndChild();
    kit::space(6);
    ImGui::Separator();
    // The vault switcher, with the settings button at its right.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // The right edge is taken before the switcher draws and moves the cursor.
    const float right = top.x + kit::available_width();
    vaults::sidebar_switcher(app);
    // The button is placed over the switcher's line, 28 pixels in from the right, and then the
    // cursor goes back so that layout continues below the switcher.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(right - 28, top.y + 6));
    settings_button(app);
    ImGui::SetCursorScreenPos(after);
    return;
  }
  // With the sidebar floating, the rail leaves this button out, since the floating panel draws its
  // own.
  if (mode == SidebarMode::Rail) toggle_button(app, narrow, false);
  kit::space(12);
  std::optional<Place> chosen;
  if (kit::rail_row(kit::Icon::Key, fmt::format("All credentials, {}  Ctrl+1", active_count(app)),
                    app.place() == Place{CredentialList{}}, std::nullopt)
          .clicked) {
    chosen = CredentialList{};
  }
  // The rail drops the section and its spacing when there are no shared vaults; the full form
  // shows a line saying so instead.
  if (!app.ui_state().shared_vaults.empty()) {
    kit::space(10);
    if (auto shared = shared_section(app, true)) chosen = SharedVaultPlace{*shared};
  }
  kit::space(10);
  const Counts counts = bouncer_counts(app, waiting);
  for (const auto& row : kBouncerRows) {
    if (kit::rail_row(icon_of(row.place), fmt::format("{}  {}", row.label, row.shortcut), app.place() == row.place,
                      badge_of(row, counts))
            .clicked) {
      chosen = row.place;
    }
  }
  if (chosen) navigate(app, *chosen);
  // Pushes the lock and settings buttons to the bottom by keeping 80 pixels for them: 300 left
  // gives a gap of 220. With 80 or less there is no gap and they follow the rows directly.
  const float room = ImGui::GetContentRegionAvail().y - 80;
  if (room > 0) kit::space(room);
  if (kit::plain_icon_toggle(kit::Icon::Lock, "Lock the vault  Ctrl+L", false).clicked) app.lock_vault();
  settings_button(app);
  kit::space(6);
}

}  // namespace tovrel::desktop::ui::sidebar
