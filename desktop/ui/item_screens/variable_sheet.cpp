/*
 * Prepares the agent-access forms and runs the sheet that binds a secret field to commands.
 * Preparation must come right before a sheet opens: it copies the stored settings into the shared
 * item forms, and from then on the sheet edits only those forms. In each frame the sheet reads the
 * fields and the binding again, draws, and then handles at most one outcome in the order cancel,
 * remove, save. A save validates the form and hands a request to the owner check, so nothing is
 * stored by the sheet directly.
 */
#include "desktop/ui/item_screens/variable_sheet.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"
#include "owner/store_session/item_reading.hpp"
#include "vault/agent_records/bindings.hpp"

namespace tovrel::desktop::ui::items {
namespace {

constexpr std::string_view kNameError =
    "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted.";
constexpr std::string_view kHostsError =
    "Name 1 to 16 hosts, such as api.stripe.com or api.example.com:8443, separated by commas.";

std::string joined(const std::vector<std::string>& hosts) { return fmt::format("{}", fmt::join(hosts, ", ")); }

// Takes field and delivery from the variable binding, else from the process binding, else from
// defaults. A failed read counts like a missing binding.
void prepare_variable(AppHost& app, std::uint64_t item) {
  ItemForms& f = app.ui_state().item_forms;
  const auto id = static_cast<std::int64_t>(item);
  auto binding = app.session().env_binding(id);
  const bool bound = binding && *binding;
  // The default name is shown as an empty box, which stands for automatic naming. Only a name that
  // differs from the default is filled in, so saving an untouched form does not turn the automatic
  // name into a chosen one.
  f.env_name = bound && (*binding)->env_name != vault::agents::default_env_name(id) ? (*binding)->env_name : std::string();
  const std::vector<std::string> suggested = app.session().suggested_placeholder_hosts(id);
  std::optional<vault::agents::EnvBinding> source;
  if (bound) {
    source = **binding;
  } else if (auto process = app.session().process_binding(id); process && *process) {
    source = **process;
  }
  if (source) {
    f.env_field = source->field;
    // No host list means the program gets the real value. The suggested hosts are still filled in,
    // so switching to the placeholder starts with them and not with an empty box.
    if (const auto* hosts = source->delivery.hosts()) {
      f.env_placeholder = true;
      f.env_hosts = joined(*hosts);
    } else {
      f.env_placeholder = false;
      f.env_hosts = joined(suggested);
    }
  } else {
    // Left empty on purpose: the sheet replaces a field name it does not find with the first
    // secret field.
    f.env_field.clear();
    f.env_hosts = joined(suggested);
    // Without a binding, the placeholder is preselected only when there are hosts to suggest,
    // because saving it with no host is refused.
    f.env_placeholder = !suggested.empty();
  }
}

bool tip_button(std::string_view label, kit::ButtonRole role, std::optional<std::string_view> tooltip = std::nullopt) {
  const kit::Response r = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
  // The text goes through "%s" so that a percent sign in it is not read as a format, and through a
  // string because a view need not end in a null character.
  if (tooltip && r.hovered) kit::set_tooltip("%s", std::string(*tooltip).c_str());
  return r.clicked;
}

}  // namespace

void prepare_sheet(AppHost& app, std::uint64_t item, const Sheet& sheet) {
  ItemForms& f = app.ui_state().item_forms;
  // The toolkit may still edit the text of the last time the sheet was open, which it
  // would write back over the fresh form.
  for (std::string_view field : {"env-name", "env-hosts", "connector-url", "decl-project"}) kit::forget_text_field(field);
  const auto id = static_cast<std::int64_t>(item);
  if (std::holds_alternative<sheets::Declaration>(sheet)) {
    auto form = app.session().declaration_form(id);
    // A failed read gives a blank form, so values from an item edited earlier do not stay behind.
    f.declaration = form ? std::move(*form) : owner::owner_store::DeclarationForm{};
  } else if (std::holds_alternative<sheets::Variable>(sheet)) {
    prepare_variable(app, item);
  } else if (std::holds_alternative<sheets::Connector>(sheet)) {
    auto c = app.session().connector(id);
    f.connector_url = c && *c ? (*c)->base_url : std::string();
  }
}

std::vector<std::string> host_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the end closes the last piece like a separator; the size
  // test comes first and keeps that step from reading a character. "API.example.com, b.test" gives
  // "api.example.com" at the comma, an empty piece at the space, which is dropped, and "b.test" at
  // the end. Duplicates are kept and count towards the host limit.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\n' && text[i] != '\r') continue;
    std::string piece(tovrel::text::trim_white_space(text.substr(start, i - start)));
    for (char& c : piece) {
      // Upper and lower case lie 32 apart in ASCII: A is 65, a is 97. Other bytes stay as they
      // are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    start = i + 1;
  }
  return out;
}

void variable_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  ItemForms& f = ui.item_forms;
  const auto selected = selected_id(app);
  // The selection can go away while the sheet is open; without an item there is nothing to edit.
  if (!selected) {
    ui.sheet.reset();
    return;
  }
  const auto id = static_cast<std::int64_t>(*selected);
  auto fields = app.session().secret_fields(id);
  // A failed read and an item without secret fields both close the sheet. The lines below rely on
  // at least one field being there.
  if (!fields || fields->empty()) {
    ui.sheet.reset();
    return;
  }
  // Keeps the chosen field among those the item has now, which matters for a cleared form and for
  // a field that disappeared since the form was filled.
  if (std::find(fields->begin(), fields->end(), f.env_field) == fields->end()) f.env_field = fields->front();
  auto binding = app.session().env_binding(id);
  const bool bound = binding && *binding;
  // Set inside the drawing callbacks and handled only after the sheet is drawn, so closing it does
  // not pull state away from widgets still being built.
  bool save = false, remove = false, cancel = false;
  const bool dismissed = kit::sheet("variable", 480, [&] {
    kit::sheet_title("Command settings", std::string_view("Choose the secret field and how commands use it. A variable name is "
                                                          "optional. The agent never receives the value."));
    kit::section(std::nullopt,
                 "Leave the variable name empty for automatic use. Set a name only when a command needs a specific one.",
                 [&](kit::Section& s) {
                   s.field("Variable name (optional)", [&] {
                     kit::Response r = kit::mono_input(f.env_name, "env-name", "Automatic");
                     if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Variable name (optional)";
                     return r;
                   });
                   s.field("Secret field", [&] {
                     std::vector<std::pair<std::string, std::string>> choices;
                     // The first part is the stored field name that the form keeps, the second is
                     // the label the owner sees.
                     for (const auto& name : *fields) choices.emplace_back(name, owner::owner_store::field_label(name));
                     return kit::picker(kit::id_of("env-field"), f.env_field,
                                        std::span<const std::pair<std::string, std::string>>(choices),
                                        owner::owner_store::field_label(f.env_field), 220);
                   });
                 });
    const std::string_view caption =
        f.env_placeholder
            ? "The program gets a placeholder with the form of the key. Tovrel puts the real value into HTTPS requests to "
              "these hosts and their subdomains, and nowhere else. On macOS the program reaches the network only through "
              "Tovrel. The program must read HTTPS_PROXY: curl, Python, Node, and most SDKs do. Go programs on macOS (gh, "
              "the Stripe CLI) do not trust Tovrel yet, so use the real value for them."
            : "The program gets the real value. It can print it, save it, or send it to any host. The output shows "
              "[tovrel:NAME] in place of the value.";
    kit::section("What the program gets", caption, [&](kit::Section& s) {
      s.field("Value", [&] {
        const std::pair<bool, std::string_view> options[] = {{true, "Placeholder"}, {false, "Real value"}};
        return kit::segmented(kit::id_of("env-delivery"), f.env_placeholder,
                              std::span<const std::pair<bool, std::string_view>>(options));
      });
      // Only the row is hidden for the real value; the typed hosts stay in the form and return
      // when the owner switches back.
      if (f.env_placeholder) {
        s.field("Hosts", [&] {
          kit::Response r = kit::text_input(f.env_hosts, "env-hosts", "api.example.com");
          if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Hosts";
          return r;
        });
      }
    });
    kit::space(4);
    kit::sheet_buttons(
        [&] {
          if (bound) remove = tip_button("Remove variable", kit::ButtonRole::DangerLink);
        },
        [&] {
          save = tip_button("Save", kit::ButtonRole::Primary, "Ctrl+S");
          cancel = tip_button("Cancel", kit::ButtonRole::Secondary);
        });
  });
  // The shortcut is asked only when no button was clicked, so it cannot override Cancel or Remove.
  if (!save && !remove && !cancel && save_pressed(app)) save = true;
  // Dismissing the sheet is ignored while the owner check runs, since that check may belong to a
  // save from here. The Cancel button closes it regardless.
  if (cancel || (dismissed && !app.owner_check_running())) {
    close_sheet(app);
    return;
  }
  if (remove) {
    // On failure the sheet and the typed name stay as they were, so the owner can try again.
    if (app.apply(app.session().clear_env_binding(id), "The variable and its process grants are removed.")) {
      f.env_name.clear();
      ui.sheet.reset();
    }
    return;
  }
  if (!save) return;
  const std::string name(tovrel::text::trim_white_space(f.env_name));
  // No list at all asks for the real value; a list, which must then be non-empty, asks for the
  // placeholder.
  std::optional<std::vector<std::string>> hosts;
  bool hosts_ok = true;
  if (f.env_placeholder) {
    hosts = host_list(f.env_hosts);
    // From 1 to 16 entries pass, and each must parse on its own; one bad host refuses the whole
    // save.
    hosts_ok = !hosts->empty() && hosts->size() <= kMaxPlaceholderHosts &&
               std::all_of(hosts->begin(), hosts->end(),
                           [](const std::string& h) { return vault::agents::parse_placeholder_host(h).has_value(); });
  }
  // An empty name skips the check because it means automatic naming. A bad name is reported before
  // bad hosts, one error at a time.
  if (!name.empty() && !vault::agents::checked_env_name(name)) {
    app.set_err(kNameError);
    return;
  }
  if (!hosts_ok) {
    app.set_err(kHostsError);
    return;
  }
  // Takes the counter before the request goes out, so it marks the state from before this save.
  ui.close_sheet_after = app.status().counter;
  app.prepare_owner(owner_check::req::SetVariable{name, f.env_field, std::move(hosts), *selected}, true);
}

}  // namespace tovrel::desktop::ui::items
