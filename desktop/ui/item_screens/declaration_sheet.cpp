/*
 * Draws the declaration form anew on each call and turns a confirmed save into a SaveDeclaration
 * request for the owner check. declaration_sheet is the entry: it edits the form held in the UI
 * state in place, so typed values last from frame to frame, and passes that form to
 * declaration_form for the rows. The hint helpers compare the form's current values with its
 * stored suggestion and change neither. Clicks are only recorded while the sheet is drawn;
 * closing, checking the input and saving follow once drawing is done.
 */
#include "desktop/ui/item_screens/declaration_sheet.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <cmath>

#include "common/text.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/item_screens/agent_access.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::owner_store::DeclarationForm;
namespace agents = vault::agents;

// Falls back to the id itself, so a suggestion naming a provider that the catalogue lacks still
// gives the hint something to print.
std::string provider_label(std::string_view id) {
  const auto* p = vault::providers::find(id);
  return p ? p->label : std::string(id);
}

// Gives at most one hint per row. A changed value is tested first, so the disagreement note
// appears only while the form still holds the suggested value. With High suggested and Low in the
// form, the hint names High and warns, whatever the signals said. A missing suggestion, or an
// undisputed one left as it was, gives nullopt and the row is drawn without a hint.
template <class E>
std::optional<std::pair<std::string, kit::Tone>> value_hint(const std::optional<vault::providers::Merged<E>>& suggested,
                                                             E value) {
  if (!suggested) return std::nullopt;
  if (suggested->value != value) {
    return std::pair(fmt::format("Tovrel suggested {}. You changed it.", agents::as_str(suggested->value)), kit::Tone::Warn);
  }
  if (suggested->disagreement) return std::pair(fmt::format("Signals disagree. {}", suggested->note), kit::Tone::Warn);
  return std::nullopt;
}

// Writes the choice straight into value through the reference. The item is part of the widget id,
// so the same row has a different id for each credential. The span only points into the local
// label array, which must be filled before the call and is gone after it.
template <class E, std::size_t N>
kit::Response segmented_row(std::string_view id, std::uint64_t item, E& value, const std::array<E, N>& options) {
  std::array<std::pair<E, std::string>, N> labelled;
  for (std::size_t i = 0; i < N; ++i) labelled[i] = {options[i], title_case(agents::as_str(options[i]))};
  return kit::segmented(kit::id_of(id, item), value, std::span<const std::pair<E, std::string>>(labelled));
}

// The reasons behind the suggestion, one per row.
std::vector<std::string> suggestion_reasons(const DeclarationForm& form) {
  std::vector<std::string> out;
  if (!form.suggestion) return out;
  const auto& s = *form.suggestion;
  if (!s.reason.empty()) out.push_back(s.reason);
  // Generic because each merged value has its own enum type. An absent value or an empty note adds
  // no row, so the caller can test the list for emptiness to decide whether to offer the
  // explanation.
  auto add = [&](const auto& merged) {
    if (merged && !merged->note.empty()) out.push_back(merged->note);
  };
  add(s.environment);
  add(s.risk);
  add(s.scope);
  add(s.reversibility);
  return out;
}

std::string_view field_word(vault::suggestions::DeclarationField f) {
  using F = vault::suggestions::DeclarationField;
  switch (f) {
    case F::Provider: return "provider";
    case F::Environment: return "environment";
    case F::Risk: return "risk";
    case F::Scope: return "scope";
    // Leaves the switch instead of returning, so the return below serves this field and also keeps
    // the function from running off its end for a value outside the enumeration.
    case F::Reversibility: break;
  }
  return "reversibility";
}

}  // namespace

// Builds the text in two steps: the host facts for the current provider, then, if the owner
// departed from the suggestion, a sentence appended to them. Clearing a suggested provider counts
// as a change, but choosing one where none was suggested does not.
std::pair<std::string, bool> provider_hint(const DeclarationForm& form) {
  std::string hint;
  // An id that the catalogue does not know leaves this null and takes the same branch as no
  // provider at all.
  const auto* known = form.provider ? vault::providers::find(*form.provider) : nullptr;
  if (known) {
    hint = known->known_hosts.empty() ? fmt::format("{} has no known hosts.", known->label)
                                      : fmt::format("Known hosts of {}: {}.", known->label, fmt::join(known->known_hosts, ", "));
  } else {
    hint = "No provider. Tovrel uses the global known hosts only.";
  }
  if (form.suggestion && form.suggestion->provider && (!form.provider || *form.provider != *form.suggestion->provider)) {
    hint = fmt::format("{} Tovrel suggested {}. You changed it.", hint, provider_label(*form.suggestion->provider));
  }
  // The flag is read back from the finished text, so this phrase must match the one appended above
  // letter for letter. Rewording only one of them would show a changed provider in the neutral
  // tone.
  const bool warn = hint.find("You changed it.") != std::string::npos;
  return {hint, warn};
}

std::string acceptance_text(const std::optional<vault::suggestions::SuggestionStats>& stats) {
  // Also keeps a total of 0 away from the division below.
  if (!stats || stats->total == 0) {
    return "No suggested declaration is saved yet. Tovrel counts the first save of each item.";
  }
  // Rounded half to even, as printing a float with no decimals does.
  const double percent = static_cast<double>(stats->accepted) / static_cast<double>(stats->total) * 100.0;
  // With the default rounding mode, 1 of 8 is 12.5 and prints as 12%, while 3 of 8 is 37.5 and
  // prints as 38%.
  std::string out = fmt::format("Suggested declarations saved without a change: {} of {} ({}%).", stats->accepted,
                                stats->total, static_cast<long long>(std::nearbyint(percent)));
  std::vector<std::string> changed;
  for (const auto& [field, count] : stats->changed) {
    // Fields with a zero count are left out, and if none remain the whole sentence about changed
    // fields is dropped.
    if (count > 0) changed.push_back(fmt::format("{} {}", field_word(field), count));
  }
  if (!changed.empty()) out += fmt::format(" Changed fields: {}.", fmt::join(changed, ", "));
  return out;
}

void declaration_form(DeclarationForm& form, std::uint64_t item) {
  // The hint string must outlive the section call, because the provider row receives only a view
  // of it. It is computed before the rows are drawn, so a provider picked in this frame changes
  // the hint on the next one.
  const auto [phint, pwarn] = provider_hint(form);
  const auto& s = form.suggestion;
  kit::section(std::nullopt,
               "A command that sends the secret of this item to a host outside the known hosts of its provider and the "
               "global list waits for you.",
               [&](kit::Section& sec) {
                 sec.field("Project", [&] {
                   kit::Response r = kit::text_input(form.project, "decl-project", "brenza");
                   if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Project";
                   return r;
                 });
                 sec.field_with_hint("Provider", std::pair<std::string_view, kit::Tone>(phint, pwarn ? kit::Tone::Warn : kit::Tone::Neutral),
                                     [&] {
                                       // The nullopt entry comes first and is always present, so
                                       // the owner can clear the provider even when the catalogue
                                       // cannot be read and adds no entries.
                                       std::vector<std::pair<std::optional<std::string>, std::string>> choices{{std::nullopt, "None"}};
                                       if (const auto& cat = vault::providers::builtin()) {
                                         for (const auto& p : cat->providers) choices.emplace_back(p.id, p.label);
                                       }
                                       const auto* known = form.provider ? vault::providers::find(*form.provider) : nullptr;
                                       return kit::picker(kit::id_of("decl-provider", item), form.provider,
                                                          std::span<const std::pair<std::optional<std::string>, std::string>>(choices),
                                                          known ? known->label : std::string("None"), 220);
                                     });
                 // Chooses between the plain row and the row with a hint. The hint is taken by
                 // value, so the view passed on stays valid until the row is drawn.
                 auto hinted = [&](std::string_view label, auto hint, auto draw) {
                   if (hint) {
                     sec.field_with_hint(label, std::pair<std::string_view, kit::Tone>(hint->first, hint->second), draw);
                   } else {
                     sec.field(label, draw);
                   }
                 };
                 hinted("Environment", s ? value_hint(s->environment, form.environment) : std::nullopt, [&] {
                   return segmented_row("decl-env", item, form.environment,
                                        std::array{agents::Environment::Local, agents::Environment::Development,
                                                   agents::Environment::Staging, agents::Environment::Production});
                 });
                 hinted("Risk", s ? value_hint(s->risk, form.risk) : std::nullopt, [&] {
                   return segmented_row("decl-risk", item, form.risk,
                                        std::array{agents::RiskLevel::Low, agents::RiskLevel::Medium, agents::RiskLevel::High});
                 });
                 hinted("Scope", s ? value_hint(s->scope, form.scope) : std::nullopt, [&] {
                   return segmented_row("decl-scope", item, form.scope,
                                        std::array{agents::Scope::ReadOnly, agents::Scope::ReadWrite, agents::Scope::Admin});
                 });
                 hinted("Reversibility", s ? value_hint(s->reversibility, form.reversibility) : std::nullopt, [&] {
                   return segmented_row("decl-rev", item, form.reversibility,
                                        std::array{agents::Reversibility::Reversible, agents::Reversibility::Partial,
                                                   agents::Reversibility::Irreversible});
                 });
               });
}

void declaration_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  DeclarationForm& form = ui.item_forms.declaration;
  const auto selected = selected_id(app);
  // The sheet edits the selected credential only; if the selection is gone there is nothing to
  // save to, so the sheet is taken down instead of being drawn.
  if (!selected) {
    ui.sheet.reset();
    return;
  }
  // A failed read is treated as no statistics, which costs the sheet one informative sentence and
  // does not block saving.
  auto stats_read = app.session().suggestion_stats();
  const std::optional<vault::suggestions::SuggestionStats> stats =
      stats_read ? std::optional(*stats_read) : std::nullopt;
  bool save = false, cancel = false;
  const bool dismissed = kit::sheet("declaration", 560, [&] {
    kit::sheet_title("Declaration", std::string_view("How sensitive is this credential? The bouncer uses these values for each "
                                                     "agent request. Production, high risk, or irreversible means that a "
                                                     "command that changes state waits for you."));
    kit::sheet_body([&] {
      if (!form.declared) {
        kit::notice(kit::Tone::Warn, "Not saved yet", std::string_view("No declaration. Every agent run with this item waits for you."), [&] {
          kit::paragraph(form.suggestion ? "Tovrel suggests the values below from the item. Confirm or change each value, then save."
                                         : "Tovrel found no signal in the item. The form starts with the most sensitive values.",
                         kit::Type::Caption, kit::colour::secondary);
        });
      }
      declaration_form(form, *selected);
      const auto reasons = suggestion_reasons(form);
      if (!reasons.empty()) {
        // The UI state is written only when the disclosure reports a change, and the local copy
        // already carries the new value, so the reasons appear in the same frame as the click.
        bool open = ui.is_expanded("declaration-why");
        if (kit::disclosure(open, "Why these values?").changed) ui.set_expanded("declaration-why", open);
        if (open) {
          kit::space(4);
          for (const auto& r : reasons) kit::paragraph(r, kit::Type::Callout, kit::colour::text);
          kit::space(20);
        } else {
          kit::space(10);
        }
      }
      kit::paragraph(acceptance_text(stats), kit::Type::Caption, kit::colour::secondary);
    });
    kit::sheet_buttons({}, [&] {
      const kit::Response s = kit::button_named(std::nullopt, "Save", std::nullopt, kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular);
      if (s.hovered) kit::set_tooltip("Ctrl+S");
      save = s.clicked;
      cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular).clicked;
    });
  });
  // The shortcut is consulted only if neither button was clicked, so Cancel cannot be overridden
  // by a save key pressed in the same frame.
  if (!save && !cancel && save_pressed(app)) save = true;
  // Cancel closes at any time, but dismissing the sheet is ignored while an owner check runs. This
  // test stands before the save, so a dismissal that does count wins over a save in the same
  // frame.
  if (cancel || (dismissed && !app.owner_check_running())) {
    close_sheet(app);
    return;
  }
  if (!save) return;
  // The request gets its own copy, which leaves the form in the UI state intact if the sheet stays
  // open.
  DeclarationForm copy = form;
  // A project of nothing but white space is refused and the sheet stays open with its values. The
  // trimming serves this test only: the text is sent as it was typed.
  if (tovrel::text::trim_white_space(copy.project).empty()) {
    app.set_err("Type the project name.");
    return;
  }
  // Takes the status counter as it stands before the request is prepared; reading it afterwards
  // could already include a status set by the request itself.
  ui.close_sheet_after = app.status().counter;
  app.prepare_owner(owner_check::req::SaveDeclaration{std::move(copy), *selected}, true);
}

}  // namespace tovrel::desktop::ui::items
