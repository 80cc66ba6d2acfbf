/*
 * Draws the sheet that sets or removes a credential's connector address and acts on its buttons in
 * the same frame. While the sheet is drawn the buttons only set flags; afterwards cancel, remove
 * and save are handled in that order, and the first that applies ends the call. Removal goes to
 * the session at once, whereas a new address is checked here and then handed to the owner check.
 */
#include "desktop/ui/item_screens/connector_sheet.hpp"

#include <imgui.h>

#include "common/http.hpp"
#include "common/text.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// The tooltip only names the shortcut; the key press itself is read through save_pressed in
// connector_sheet.
bool button(std::string_view label, kit::ButtonRole role, bool shortcut = false) {
  const kit::Response r = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
  if (shortcut && r.hovered) kit::set_tooltip("Ctrl+S");
  return r.clicked;
}

}  // namespace

void connector_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  ItemForms& f = ui.item_forms;
  const auto selected = selected_id(app);
  if (!selected) {
    ui.sheet.reset();
    return;
  }
  const auto id = static_cast<std::int64_t>(*selected);
  const auto current = app.session().connector(id);
  // A failed read counts as no connector, so the remove button is not offered then.
  const bool stored = current && *current;
  bool save = false, remove = false, cancel = false;
  const bool dismissed = kit::sheet("connector", 480, [&] {
    kit::sheet_title("Connector", std::string_view("The broker adds this token to requests for permitted agents. The agent "
                                                   "never receives the token."));
    kit::section(std::nullopt,
                 "Use https://, or http:// on this computer only. The broker does not follow redirects. The app has no "
                 "switch for an operation: let an agent use one with tovrel grant operation AGENT ITEM OPERATION.",
                 [&](kit::Section& s) {
                   s.labeled("Profile", kit::text("Synthetic reporting API (candidate A)", kit::Type::Body));
                   s.field("Address", [&] {
                     kit::Response r = kit::text_input(f.connector_url, "connector-url", "http://127.0.0.1:8787");
                     if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Address";
                     return r;
                   });
                 });
    kit::space(4);
    kit::sheet_buttons(
        [&] {
          if (stored) remove = button("Remove connector", kit::ButtonRole::DangerLink);
        },
        [&] {
          save = button("Save", kit::ButtonRole::Primary, true);
          cancel = button("Cancel", kit::ButtonRole::Secondary);
        });
  });
  // The shortcut counts only in a frame without a button click, so a click wins over it.
  if (!save && !remove && !cancel && save_pressed(app)) save = true;
  // Dismissing the sheet is ignored while the owner check runs; Cancel closes it even then.
  if (cancel || (dismissed && !app.owner_check_running())) {
    close_sheet(app);
    return;
  }
  if (remove) {
    // The sheet stays open when the removal fails.
    if (app.apply(app.session().clear_connector(id), "The connector and its grants are removed.")) ui.sheet.reset();
    return;
  }
  if (!save) return;
  // One trimmed copy is both checked and sent, so the owner confirms exactly the text that passed.
  const std::string address(tovrel::text::trim_white_space(f.connector_url));
  if (auto checked = http::parse_destination(address); !checked) {
    app.set_err(checked.error());
    return;
  }
  // Set before the check starts; the sheet itself stays open for now.
  ui.close_sheet_after = app.status().counter;
  app.prepare_owner(owner_check::req::SetConnector{address, *selected}, true);
}

}  // namespace tovrel::desktop::ui::items
