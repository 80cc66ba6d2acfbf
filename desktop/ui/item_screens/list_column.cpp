/*
 * Draws the credential list and turns clicks and keys on its rows into selection changes. Each
 * frame takes a model of what to show, reused from the toolkit's memory while its key still
 * matches and otherwise rebuilt from the vault by filtering, sorting and grouping. The rows are
 * then drawn from that model, and what the user did is collected during drawing and applied
 * afterwards. The selection itself lives outside the model, in the app and the UI state, so moving
 * it needs no rebuild. The remaining functions give other screens plain field values, place titles
 * and ways to select a credential.
 */
#include "desktop/ui/item_screens/list_column.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "browser/page_text.hpp"
#include "desktop/ui/item_screens/list_toolbar.hpp"
#include "desktop/ui/item_screens/looks.hpp"
#include "desktop/ui/item_screens/vault_stamp.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// Shared by the headers in the flow of rows and the pinned ones, which must be equally high to
// cover each other exactly.
constexpr float kHeaderHeight = 28;

// One reading of the vault, passed around while a model is built so that its steps work from the
// same lists.
struct Frame {
  folders::FolderTree tree;
  std::vector<OwnerSummary> all;
  std::set<std::uint64_t> archived;
  std::set<std::uint64_t> conflicts;
  std::optional<vault::Epoch> epoch;
};

// A part that cannot be read stays empty instead of failing the whole list; without the archived
// list, for instance, no row is marked as archived.
Frame read_frame(AppHost& app) {
  auto& session = app.session();
  Frame f;
  f.tree = folders::FolderTree::load_or_empty(session);
  if (auto all = session.search("")) f.all = std::move(*all);
  if (auto archived = session.archived()) {
    for (const auto& [id, _] : *archived) f.archived.insert(static_cast<std::uint64_t>(id));
  }
  if (auto copies = session.conflict_copies()) {
    for (const auto& [id, _] : *copies) f.conflicts.insert(static_cast<std::uint64_t>(id));
  }
  f.epoch = session.epoch();
  return f;
}

// Names the scrolling child window by place. ImGui keeps the scroll position by window identifier,
// so each folder and each shared vault has its own, and the prefixes keep a folder apart from a
// shared vault with the same identifier.
kit::WidgetId list_salt(const Place& place) {
  const kit::WidgetId base = kit::id_of("credential-list");
  if (const auto* list = std::get_if<CredentialList>(&place)) {
    return list->folder ? kit::id_with(base, "folder:" + *list->folder) : kit::id_with(base, "all");
  }
  if (const auto* shared = std::get_if<SharedVaultPlace>(&place)) return kit::id_with(base, "shared:" + shared->id);
  return base;
}

// The username a login or database shows in its second line, made safe for display.
std::string subtitle_base(AppHost& app, const OwnerSummary& s, const Looks& looks) {
  if (s.kind == vault::CredentialKind::Login || s.kind == vault::CredentialKind::Database) {
    const auto username = plain_field(app, static_cast<std::uint64_t>(s.id), "username");
    std::string shown = owner_check::page_text(username ? *username : std::string());
    // A missing username, or one with nothing left after page_text, falls through to the kind
    // label, so the line is not left blank.
    if (!shown.empty()) return shown;
  }
  return looks.kind_label;
}

// Tries the website before the host field and takes the first one that yields a host name; a
// website without one does not stop the search.
std::optional<std::string> host_addition(AppHost& app, std::uint64_t id) {
  for (const auto* name : {"website", "host"}) {
    const auto value = plain_field(app, id, name);
    if (auto host = host_of(value ? *value : std::string())) return host;
  }
  return std::nullopt;
}

ListedItem listed(AppHost& app, const OwnerSummary& s, const Frame& f, const LookAlikes& hints) {
  const auto id = static_cast<std::uint64_t>(s.id);
  ListedItem item;
  // Conflict copies get their badge only when they are also in the archived set; that badge then
  // takes precedence over the plain archived one.
  if (f.archived.contains(id)) item.badge = f.conflicts.contains(id) ? "Conflict copy" : "Archived";
  const Looks looks = Looks::of(app.session(), id, s.kind, s.service, s.name);
  const std::string base = subtitle_base(app, s, looks);
  std::optional<std::string> addition;
  // Only a row with a look-alike hint gets an addition, so the extra field reads are spent just on
  // those. A host is preferred, and the hint's own text is used when there is none.
  if (const auto hint = hints.find(id); hint != hints.end()) {
    addition = host_addition(app, id);
    if (!addition) addition = hint->second;
  }
  item.subtitle = subtitle_of(base, addition);
  item.title = s.name;
  item.tile = looks.tile;
  item.id = id;
  item.production = looks.env.production();
  return item;
}

// Rows under their headers; headers of groups scrolled past stay pinned at the top until the
// next group pushes them up. Gives the activated row of this frame, if any.
struct RowsResult {
  std::optional<std::uint64_t> activated;
  std::optional<kit::Mods> by_arrow;  // the Up or Down that reached the activated row
  std::optional<kit::WidgetId> focused;
};

RowsResult draw_rows(AppHost& app, const ListGroups& groups, const std::optional<std::uint64_t>& selected_number,
                     const std::function<void()>& trailing) {
  auto& ui = app.ui_state();
  RowsResult out;
  // ImGui takes the window padding when the child begins, so the style is pushed before BeginChild
  // and popped right after it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild(list_salt(app.place()), ImGui::GetContentRegionAvail(), false, ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar();
  // Without spacing the rows touch, so the bottom of one group's band is the top of the next, as
  // the pinned headers need.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const float view_top = ImGui::GetWindowPos().y;
  struct Band {
    float top, bottom;
    const ListGroup* group;
  };
  std::vector<Band> bands;
  for (const auto& g : groups.groups) {
    const float top = ImGui::GetCursorScreenPos().y;
    if (groups.headers) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const ImRect band(p, ImVec2(p.x + kit::available_width(), p.y + kHeaderHeight));
      kit::paint_group_header(band, g.title, g.items.size());
      ImGui::ItemSize(band.GetSize());
    }
    for (const auto& item : g.items) {
      // The ImGui identifier comes from the credential and not from its position, so focus and
      // click state stay with a row when sorting or filtering moves it.
      ImGui::PushID(static_cast<int>(kit::id_of("credential-row", item.id)));
      const bool selected = ui.multi_selection.contains(static_cast<std::int64_t>(item.id)) ||
                            (selected_number && *selected_number == item.id);
      const kit::Response r = credential_row(item, selected);
      ImGui::PopID();
      // A request is served once and then cleared; otherwise the list would jump back to this row
      // in each frame and could not be scrolled away.
      if (ui.list.scroll_request == item.id) {
        ImGui::SetScrollHereY(0.5f);
        ui.list.scroll_request.reset();
      }
      // A click also moves keyboard focus to the row, so the arrow keys go on from there.
      if (r.clicked) kit::request_focus(r.id);
      if (r.has_focus) out.focused = r.id;
      // Up and Down show the row they reach, as a click does; Shift extends the selection.
      if (r.clicked) {
        out.activated = item.id;
      } else if (const auto arrival = kit::arrow_arrival(r.id)) {
        out.activated = item.id;
        out.by_arrow = arrival;
      }
    }
    bands.push_back({top, ImGui::GetCursorScreenPos().y, &g});
  }
  ImGui::PopStyleVar();
  kit::space(6);
  trailing();
  // The pinned headers are painted after the rows, so they lie on top of them.
  if (groups.headers) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float left = ImGui::GetWindowPos().x, right = left + ImGui::GetWindowWidth();
    for (const auto& b : bands) {
      // A group whose top is still in view shows its own header in the flow and needs no pinned
      // one.
      if (b.top >= view_top) continue;
      // The header sits at the top of the view until its group has less than a header's height
      // left. With the view at 100 and a group ending at 300 it stays at 100; when the group ends
      // at 110 it moves to 82, pushed up 18 pixels by the next group.
      const float top = std::min(view_top, b.bottom - kHeaderHeight);
      dl->PushClipRectFullScreen();
      kit::paint_group_header(ImRect(left, top, right, top + kHeaderHeight), b.group->title, b.group->items.size());
      dl->PopClipRect();
    }
  }
  kit::follow_focus();
  kit::keyboard_scroll();
  ImGui::EndChild();
  return out;
}

// Guards the list's keys: while a sheet, alert, owner check, popup or other modal is up, Ctrl+A
// must not change the selection behind it.
bool nothing_modal(AppHost& app) {
  return !app.ui_state().sheet && !app.delete_requested() && !app.fresh_token_shown() && !app.owner_check_running() &&
         !app.learning_review_open() && !kit::top_modal() && !kit::any_popup_open();
}

}  // namespace

// Gives nullopt alike for a missing credential, a missing field, a secret field and a failed read,
// so a caller cannot tell these apart.
std::optional<std::string> plain_field(AppHost& app, std::uint64_t item, std::string_view field) {
  const auto id = static_cast<std::int64_t>(item);
  auto read = app.session().with_vault([&](vault::Vault& v) -> std::optional<std::string> {
    // Only fields stored in the clear: a secret is never read for a list row.
    auto details = v.details(id);
    if (!details) return std::nullopt;
    const auto it = std::find_if(details->fields.begin(), details->fields.end(),
                                 [&](const vault::FieldSummary& f) { return f.name == field; });
    if (it == details->fields.end() || it->secret) return std::nullopt;
    auto value = v.reveal(id, field);
    if (!value) return std::nullopt;
    // Copied into a string of its own, since the revealed value ends with this callback.
    return std::string(value->view());
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Makes one credential current and leaves the multi-selection alone, which lets the list set that
// separately. An open sheet and a pending delete request are ended first, because they were about
// the earlier selection.
void select_item(AppHost& app, std::uint64_t item) {
  if (app.ui_state().sheet) close_sheet(app);
  app.delete_requested() = false;
  if (auto* list = std::get_if<CredentialList>(&app.place()); list && list->folder) {
    auto inside = app.session().with_vault([&](vault::Vault& v) {
      auto ids = v.items_in_folder(*list->folder, true);
      return ids && std::find(ids->begin(), ids->end(), static_cast<std::int64_t>(item)) != ids->end();
    });
    // When the credential is outside the chosen folder, or the folder cannot be read, the place
    // changes to the unfiltered list so that the folder view does not hide the new selection.
    if (!inside || !*inside) app.place() = CredentialList{};
  }
  app.selected_item() = std::to_string(item);
}

void select_alone(AppHost& app, std::uint64_t item) {
  select_item(app, item);
  auto& ui = app.ui_state();
  ui.multi_selection = {static_cast<std::int64_t>(item)};
  // The anchor moves too, so a later Shift selection starts from this credential.
  ui.list.selection_anchor = item;
}

// Collects only facts about the place and leaves the wording to the columns code. Names are looked
// up through callbacks, which give nullopt when the folder or shared vault is not found; for other
// kinds of place the facts keep their defaults.
std::string place_title(AppHost& app) {
  columns::PlaceFacts facts;
  const Place& place = app.place();
  if (const auto* list = std::get_if<CredentialList>(&place)) {
    facts.kind = columns::PlaceFacts::Kind::Credentials;
    facts.folder = list->folder;
    facts.folder_name = [&](std::string_view uuid) -> std::optional<std::string> {
      const auto tree = folders::FolderTree::load_or_empty(app.session());
      const auto* f = tree.find(uuid);
      return f ? std::optional<std::string>(f->name) : std::nullopt;
    };
  } else if (const auto* shared = std::get_if<SharedVaultPlace>(&place)) {
    facts.kind = columns::PlaceFacts::Kind::SharedVault;
    facts.shared_vault = shared->id;
    facts.shared_vault_name = [&](std::string_view id) -> std::optional<std::string> {
      for (const auto& row : app.ui_state().shared_vaults) {
        if (row.id == id) return row.name;
      }
      return std::nullopt;
    };
  }
  return columns::place_title(facts);
}

kit::Response credential_row(const ListedItem& item, bool selected) {
  kit::ListEntry entry;
  entry.tile = item.tile;
  entry.title = item.title;
  entry.subtitle = item.subtitle;
  entry.trailing = item.badge;
  entry.dot = item.production;
  entry.selected = selected;
  const kit::Response r = kit::list_row(entry);
  if (item.production) {
    // The production mark is only a dot on screen, so the word is added to the row's accessible
    // label for those who cannot see it.
    if (auto* node = kit::access_node(r.id)) node->label = fmt::format("{}, {}, production", item.title, item.subtitle);
  }
  return r;
}

namespace {

// What one frame of the list shows, worked out from the vault (steps that draw nothing).
struct ListModel {
  std::string title;
  // Credentials of the place that are not archived, whatever the search and filter say.
  std::uint64_t count = 0;
  bool vault_empty = false;
  std::uint64_t duplicate_count = 0;
  // Archived credentials of the place that the current view leaves out, not counting conflict
  // copies. It stays 0 during a search and under the Archived and Duplicates filters.
  std::uint64_t hidden_archived = 0;
  ListGroups groups;
  std::optional<std::string> note;
  // Identifiers in the order drawn, which Ctrl+A and range selection rely on.
  std::vector<std::uint64_t> shown;
};

// The vault state and the list's inputs a model holds for; any write to the vault (a
// change made elsewhere included) moves the connection's change count.
struct ModelKey {
  vault::Epoch epoch{};
  std::uint64_t changes = 0;
  Place place;
  std::string search;
  ListFilter filter = ListFilter::All;
  bool whole_vault = false;
  friend bool operator==(const ModelKey&, const ModelKey&) = default;
};

struct CachedModel {
  ModelKey key;
  ListModel model;
};

// Holds the inputs that decide the model, so a new input to build_model must be added here too, or
// a stale list would be kept. Gives nullopt when the vault's stamp cannot be read.
std::optional<ModelKey> model_key(AppHost& app) {
  const auto stamp = vault_stamp(app);
  if (!stamp) return std::nullopt;
  const auto& st = app.ui_state().list;
  return ModelKey{stamp->epoch, stamp->changes, app.place(), app.search_text(), st.filter, st.whole_vault};
}

ListModel build_model(AppHost& app) {
  UiState& ui = app.ui_state();
  auto& st = ui.list;
  auto& session = app.session();
  const Place place = app.place();
  ListModel m;
  m.title = place_title(app);
  const Frame f = read_frame(app);
  // The duplicate sets have a cache of their own, keyed by the epoch, the credentials and the
  // archived set, so typing in the search field rebuilds the model without having to work them out
  // again.
  const auto& sets = st.duplicate_cache.groups(session, duplicate_key(f.epoch, f.all, f.archived));

  std::vector<OwnerSummary> scope;
  for (const auto& s : f.all) {
    if (f.tree.contains(place, static_cast<std::uint64_t>(s.id))) scope.push_back(s);
  }
  // With 12 credentials in the place, 3 of them archived and 1 of those a conflict copy, the count
  // is 9 and the hidden archived number is 2.
  std::set<std::uint64_t> active_scope;
  for (const auto& s : scope) {
    if (!f.archived.contains(static_cast<std::uint64_t>(s.id))) {
      ++m.count;
      active_scope.insert(static_cast<std::uint64_t>(s.id));
    }
  }
  m.vault_empty = f.all.empty();
  // An empty vault needs only the title and this flag, because the caller shows a fixed note and
  // does not reach the rows.
  if (m.vault_empty) return m;
  for (const auto& set : sets_among(sets, active_scope)) m.duplicate_count += set.size();

  const std::string query(text::trim_white_space(app.search_text()));
  if (query.empty() && st.filter != ListFilter::Archived && st.filter != ListFilter::Duplicates) {
    for (const auto& s : scope) {
      const auto id = static_cast<std::uint64_t>(s.id);
      if (f.archived.contains(id) && !f.conflicts.contains(id)) ++m.hidden_archived;
    }
  }

  std::vector<OwnerSummary> candidates;
  // The search runs over the whole vault and is then cut down to the place, unless the whole vault
  // was asked for. A failed search leaves no candidates, so the list is empty rather than
  // unfiltered.
  if (!query.empty()) {
    if (auto found = session.search(query)) {
      for (auto& s : *found) {
        if (st.whole_vault || f.tree.contains(place, static_cast<std::uint64_t>(s.id))) candidates.push_back(std::move(s));
      }
    }
  } else if (st.whole_vault) {
    candidates = f.all;
  } else {
    candidates = scope;
  }
  std::erase_if(candidates, [&](const OwnerSummary& s) {
    const auto id = static_cast<std::uint64_t>(s.id);
    return !kept_by(st.filter, f.archived.contains(id), f.conflicts.contains(id), !query.empty());
  });
  sort_by_name(candidates);

  const FolderLabel label = [&](std::uint64_t id) { return f.tree.path_label(f.tree.folder_of(id)); };
  // Look-alikes are sought among the candidates only, so a name is told apart from others that can
  // appear beside it and not from ones filtered out.
  LookAlikes hints = look_alike_groups(candidates, label);
  std::set<std::uint64_t> sorted_ids;
  for (const auto& s : candidates) sorted_ids.insert(static_cast<std::uint64_t>(s.id));
  const auto restricted = sets_among(sets, sorted_ids);
  if (st.filter == ListFilter::Duplicates) {
    add_duplicate_hints(hints, restricted, label);
    std::set<std::uint64_t> in_sets;
    for (const auto& set : restricted) in_sets.insert(set.begin(), set.end());
    // Under the Duplicates filter, candidates outside the restricted sets go; this waits until
    // those sets are known, since they are themselves worked out from the candidates.
    std::erase_if(candidates, [&](const OwnerSummary& s) { return !in_sets.contains(static_cast<std::uint64_t>(s.id)); });
  }

  std::vector<ShownRow> rows;
  rows.reserve(candidates.size());
  for (const auto& s : candidates) {
    const auto id = static_cast<std::uint64_t>(s.id);
    auto folder = f.tree.folder_of(id);
    // The label is made before the folder is moved into the row, which leaves the variable empty
    // of its value.
    std::string folder_label = f.tree.path_label(folder);
    rows.push_back(ShownRow{listed(app, s, f, hints), std::move(folder), std::move(folder_label), s.name});
  }
  const bool folder_chosen = std::holds_alternative<CredentialList>(place) && std::get<CredentialList>(place).folder;
  // Must come before group_rows, which takes the rows by move; testing them for emptiness
  // afterwards would mean nothing.
  m.note = rows.empty() ? empty_note(st.filter, query, folder_chosen, m.count) : std::nullopt;
  m.groups = group_rows(st.filter, std::move(rows), restricted);
  for (const auto& g : m.groups.groups) {
    for (const auto& item : g.items) m.shown.push_back(item.id);
  }
  return m;
}

// The model of this frame: rebuilt whenever the vault or the list's inputs changed.
const ListModel& frame_model(AppHost& app) {
  const kit::WidgetId slot = kit::id_of("tovrel-credential-list-model");
  auto& memory = kit::detail::memory();
  const auto key = model_key(app);
  if (key) {
    if (auto* cached = std::any_cast<CachedModel>(&memory[slot]); cached && cached->key == *key) return cached->model;
  }
  memory[slot] = CachedModel{key.value_or(ModelKey{}), build_model(app)};
  auto& fresh = std::any_cast<CachedModel&>(memory[slot]);
  if (!key) fresh.key.changes = 0;  // never matches: an unreadable state is built each frame
  return fresh.model;
}

}  // namespace

void list_column(AppHost& app) {
  UiState& ui = app.ui_state();
  auto& st = ui.list;
  if (std::holds_alternative<SharedVaultPlace>(app.place())) {
    columns::list_toolbar(place_title(app), "0 items", {});
    // The request to focus the search field is dropped here, because it would otherwise stay set
    // and take effect in some later frame.
    ui.focus_search = false;
    columns::list_note("No items yet.");
    return;
  }
  const ListModel& m = frame_model(app);
  ToolbarRequests requests;
  columns::list_toolbar(m.title, item_count(m.count), [&] { column_controls(app, requests); });
  // Toolbar requests are carried out after the toolbar is drawn. The model was fetched before
  // them, so a changed input shows in the list from the next frame.
  act_on(app, requests);
  if (m.vault_empty) {
    ui.focus_search = false;
    columns::list_note("No items");
    return;
  }
  list_inset(app, m.duplicate_count);
  const std::set<std::uint64_t> shown_set(m.shown.begin(), m.shown.end());
  // Rows that a search or filter has hidden leave the multi-selection, so a later action on it
  // does not reach credentials the owner cannot see. With 3 and 7 selected and only 3 and 5 shown,
  // 3 remains. The single selected credential is not touched.
  std::erase_if(ui.multi_selection, [&](std::int64_t id) { return !shown_set.contains(static_cast<std::uint64_t>(id)); });
  const auto selected_number = app.selected_item() ? parse_item_id(*app.selected_item()) : std::nullopt;

  // Set by the button inside the rows and applied after drawing, so the filter does not change
  // while the list is on its way to the screen.
  bool show_archived = false;
  const RowsResult result = draw_rows(app, m.groups, selected_number, [&] {
    if (m.note) columns::list_note(*m.note);
    if (m.hidden_archived > 0) {
      kit::space(8);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      kit::begin_line(28, false, 8, p.x + 8, p.x + kit::available_width());
      kit::label(kit::text(hidden_archived_note(m.hidden_archived), kit::Type::Callout).color(kit::colour::secondary));
      show_archived = kit::button_named(std::nullopt, "Show archived", std::nullopt, kit::ButtonRole::Secondary, 0,
                                        kit::ButtonSize::Small)
                          .clicked;
      kit::end_line();
    }
  });

  // Keyboard commands belong to the list only while one of its rows has focus and nobody is
  // typing; otherwise Ctrl+A is left to the text field or the open window.
  if (result.focused && !kit::text_field_focused() && nothing_modal(app)) {
    st.list_focus = result.focused;
    if (kit::shortcut(kit::ctrl_mod, kit::Key::A)) {
      ui.multi_selection.clear();
      for (const auto id : m.shown) ui.multi_selection.insert(static_cast<std::int64_t>(id));
      st.selection_anchor = m.shown.empty() ? std::nullopt : std::optional<std::uint64_t>(m.shown.front());
    }
  } else {
    st.list_focus.reset();
  }
  const std::vector<std::uint64_t> shown = m.shown;  // the model may be rebuilt by a selection
  if (show_archived) st.filter = ListFilter::Archived;
  if (result.activated) {
    const ImGuiIO& io = ImGui::GetIO();
    // For an arrow key, Shift is taken from the key press that reached the row, as the key's state
    // may have changed by now. Ctrl counts for clicks only.
    const bool shift = result.by_arrow ? result.by_arrow->shift : io.KeyShift;
    const bool command = !result.by_arrow && io.KeyCtrl;
    const Activation a = activate(ui.multi_selection, st.selection_anchor, shown, *result.activated, shift, command);
    if (a.select) {
      // Uses select_item and not select_alone, because activate has been given the multi-selection
      // and the anchor, and select_alone would overwrite both with this one row.
      select_item(app, *a.select);
    } else {
      app.selected_item().reset();
    }
  }
}

}  // namespace tovrel::desktop::ui::items
