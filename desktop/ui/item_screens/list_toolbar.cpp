/*
 * Draws the controls above the credentials list and turns their clicks into changes of the shared
 * window state or into sheets. The folder comes from the app's current place, while the filter and
 * the scope switch live in the list state, so the functions here agree by reading the same
 * AppHost. The inset stacks the toolbar, the selection bar and the undo bar in that order. Clicks
 * that open something or change the filter are held in locals until the line is closed, and the
 * column toolbar passes its two through ToolbarRequests to act_on.
 */
#include "desktop/ui/item_screens/list_toolbar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/folders/folder_sheets.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

constexpr std::string_view kSearchId = "credential-search";
constexpr std::string_view kFolderMenu = "credential-folder-menu";
constexpr float kBarHeight = 28;

// Empty both when another place is open and when the list shows no particular folder; callers
// treat the two cases alike.
std::optional<std::string> chosen_folder(AppHost& app) {
  const auto* list = std::get_if<CredentialList>(&app.place());
  return list ? list->folder : std::nullopt;
}

// The text goes through "%s" so that a percent sign in it is printed as it stands, and it is
// copied because a string_view need not end in a null character.
void tooltip(const kit::Response& r, std::string_view text) {
  if (r.hovered) kit::set_tooltip("%s", std::string(text).c_str());
}

kit::Response small_button(std::string_view label, std::optional<std::string_view> hint = std::nullopt) {
  const kit::Response r =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
  if (hint) tooltip(r, *hint);
  return r;
}

void secondary_text(std::string_view text) {
  kit::describe(kit::label(kit::text(text, kit::Type::Callout).color(kit::colour::secondary)), kit::Role::Label, text);
}

// A label that reads as chosen or not, pressed like a button.
bool selectable_label(std::string_view text, bool selected) {
  const kit::Styled styled = kit::text(text, kit::Type::Callout).color(selected ? kit::colour::text : kit::colour::secondary);
  const kit::Galley g = kit::galley(styled);
  // The extra 16 pixels are 8 on each side, matching the offset used when painting: a text 60 wide
  // gets an area 76 wide and starts 8 from its left edge.
  const kit::Response r = kit::allocate(ImVec2(g.width() + 16, 22), kit::Sense::Click);
  kit::describe(r, kit::Role::Button, text).selected = selected;
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The chosen fill takes precedence over the hover fill, so a selected label looks the same
    // with the pointer over it.
    if (selected) dl->AddRectFilled(r.rect.Min, r.rect.Max, IM_COL32(0, 0, 0, 18), 6);
    else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, IM_COL32(0, 0, 0, 10), 6);
    if (r.has_focus) kit::focus_ring_inside(r.rect, 6);
    g.paint(dl, ImVec2(r.rect.Min.x + 8, r.rect.GetCenter().y - g.height() / 2), kit::colour::text);
  }
  return r.clicked;
}

// Opens a line from the cursor to the right edge of the available width. Each caller has to close
// it with kit::end_line before it starts another bar.
void begin_bar() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::begin_line(kBarHeight, false, 6, p.x, p.x + kit::available_width());
}

void folder_menu(AppHost& app, const std::string& folder, ToolbarRequests& requests) {
  const kit::Response more = kit::toolbar_button(kit::Icon::More, "", "More");
  tooltip(more, "More");
  if (more.clicked) ImGui::OpenPopup(kFolderMenu.data());
  // Placed 200 left of the button's right edge, the same as the minimum width, so a popup at that
  // width lines up with the button on the right. Both settings apply to the next window and
  // therefore come before BeginPopup.
  ImGui::SetNextWindowPos(ImVec2(more.rect.Max.x - 200, more.rect.Max.y + 2));
  ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (!ImGui::BeginPopup(kFolderMenu.data(), ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) return;
  if (kit::menu_item("New Subfolder\u2026", false).clicked) {
    // The name field is shared window state, so it is emptied before the sheet opens; otherwise
    // text from an earlier use would still be in it.
    app.ui_state().folder_name.clear();
    open_sheet(app, sheets::NewFolder{folder});
  }
  if (kit::menu_item("Rename Folder\u2026", false).clicked) folders::open_rename(app, folder);
  // Only recorded here; act_on opens the move sheet once the toolbar is drawn.
  if (kit::menu_item("Move Folder\u2026", false).clicked) requests.move_folder = true;
  if (kit::menu_item("Delete Folder\u2026", false).clicked) folders::open_delete(app, folder);
  ImGui::EndPopup();
}

// The bar for an active filter: what is being shown, a merge button where it applies, and the way
// back to the full list.
void filter_header(AppHost& app, std::uint64_t duplicate_count) {
  auto& st = app.ui_state().list;
  kit::space(4);
  begin_bar();
  switch (st.filter) {
    case ListFilter::Conflicts: secondary_text("Conflicting changes"); break;
    case ListFilter::Archived: secondary_text("Archived"); break;
    case ListFilter::Duplicates: secondary_text(duplicates_text(duplicate_count)); break;
    case ListFilter::All: break;
  }
  bool merge = false;
  // Merging is offered only with at least one duplicate counted; at zero the header still stands,
  // with Show All alone.
  if (st.filter == ListFilter::Duplicates && duplicate_count > 0) {
    merge = small_button("Merge\u2026", "Merge each set into one credential").clicked;
  }
  const bool show_all = small_button("Show All").clicked;
  kit::end_line();
  if (merge) {
    auto& dup = app.ui_state().duplicates;
    // The state is replaced first and refreshed second; the other way round the reset would throw
    // away what was just read.
    dup = duplicates::State{};
    dup.refresh(app.session());
    open_sheet(app, sheets::Duplicates{});
  }
  if (show_all) st.filter = ListFilter::All;
}

// Appears from two selected credentials upwards, since a single one is not a multi-selection.
void selection_bar(AppHost& app) {
  const std::size_t n = app.ui_state().multi_selection.size();
  if (n <= 1) return;
  begin_bar();
  secondary_text(fmt::format("{} selected", n));
  const bool move = small_button("Move\u2026", "Move selected credentials  Ctrl+Shift+M").clicked;
  const bool clear = small_button("Clear Selection").clicked;
  kit::end_line();
  // Both actions wait for the end of the line because they can change the selection whose count
  // was just drawn.
  if (move) folders::open_move_many(app);
  if (clear) app.ui_state().multi_selection.clear();
}

void undo_bar(AppHost& app) {
  const std::size_t n = app.ui_state().folder_moves.size();
  if (n == 0) return;
  begin_bar();
  secondary_text(n == 1 ? std::string("1 credential moved") : fmt::format("{} credentials moved", n));
  const bool undo = small_button("Undo Move", "Ctrl+Z").clicked;
  kit::end_line();
  if (undo) folders::undo_move(app);
}

}  // namespace

std::string duplicates_text(std::uint64_t count) { return fmt::format("{} ({})", "Possible duplicates", count); }

// Flags are only ever set here, never cleared, so a caller that kept one ToolbarRequests across
// frames would repeat an old request.
void column_controls(AppHost& app, ToolbarRequests& requests) {
  if (kit::plain_icon_toggle(kit::Icon::Plus, "New credential  Ctrl+N", false).clicked) requests.new_credential = true;
  if (const auto folder = chosen_folder(app)) folder_menu(app, *folder, requests);
}

void act_on(AppHost& app, const ToolbarRequests& requests) {
  if (requests.new_credential) open_sheet(app, sheets::NewCredential{});
  if (requests.move_folder) {
    // The folder is read again instead of being carried in the request; if none is chosen any
    // more, the move is dropped.
    if (const auto folder = chosen_folder(app)) folders::open_move_folder(app, *folder);
  }
}

void toolbar(AppHost& app, std::uint64_t duplicate_count) {
  UiState& ui = app.ui_state();
  auto& st = ui.list;
  if (ui.focus_search) {
    // A one-time request: cleared as it is served, or the search field would take the focus back
    // in every frame.
    ui.focus_search = false;
    kit::request_focus(kit::text_field_id(kSearchId));
  }
  const kit::Response search = kit::search_field(app.search_text(), kSearchId, "Search");
  // The node can be null, in which case there is no label to replace.
  if (auto* node = kit::access_node(search.id)) node->label = "Search credentials";
  tooltip(search, "Search by name, username, website, host, project, service, or notes  Ctrl+F");
  st.search_focused = search.has_focus || kit::has_focus(search.id);

  if (chosen_folder(app)) {
    kit::space(4);
    begin_bar();
    // Each label sets a fixed value rather than toggling, so pressing the chosen one again changes
    // nothing.
    if (selectable_label("This Folder", !st.whole_vault)) st.whole_vault = false;
    if (selectable_label("All Credentials", st.whole_vault)) st.whole_vault = true;
    kit::end_line();
  }
  // Without a filter the duplicates button is the last thing drawn, and only when there are
  // duplicates. With a filter on, the header is drawn whatever the count, so Show All stays within
  // reach when the last duplicate is gone.
  if (st.filter == ListFilter::All) {
    if (duplicate_count == 0) return;
    kit::space(4);
    begin_bar();
    const bool show = small_button(duplicates_text(duplicate_count),
                                   "Show credentials with the same website and username, or the same secret")
                          .clicked;
    kit::end_line();
    if (show) {
      // The search text is cleared along with the switch, as conflict_notice does for its own
      // filter.
      app.search_text().clear();
      st.filter = ListFilter::Duplicates;
    }
    return;
  }
  filter_header(app, duplicate_count);
}

void list_inset(AppHost& app, std::uint64_t duplicate_count) {
  kit::FrameLook look;
  look.left = 12;
  look.right = 12;
  look.top = 0;
  look.bottom = 2;
  kit::frame(look, [&] {
    toolbar(app, duplicate_count);
    selection_bar(app);
    undo_bar(app);
  });
}

}  // namespace tovrel::desktop::ui::items
