/*
 * Draws the warnings about restored backups and sync conflicts, and leads from them to the
 * credentials concerned. Two notices speak for the whole vault and two for the credential that is
 * open; each reads the session afresh when it is drawn, apart from the conflict count, which the
 * caller supplies. The buttons sit in callbacks that only note the click in a local, and the
 * selection, filter change or owner request follows once the notice is finished. The line
 * functions put the agent settings into words for the review card.
 */
#include "desktop/ui/item_screens/notices.hpp"

#include <imgui.h>

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "owner/flows/owner_request.hpp"
#include "owner/store_session/declarations.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::owner_store::OwnerDetails;
using owner::owner_store::OwnerSummary;

constexpr std::string_view kReviewTitle = "Review after restore";

kit::Response button(std::string_view label) {
  return kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
}

// What the conflict views read: every item (archived ones included) and the archived set.
struct ConflictFacts {
  std::vector<OwnerSummary> all;
  std::set<std::int64_t> archived;
};

// A read that fails leaves its part empty instead of stopping the notice.
ConflictFacts read_conflict_facts(AppHost& app) {
  ConflictFacts f;
  if (auto all = app.session().search("")) f.all = std::move(*all);
  if (auto archived = app.session().archived()) {
    for (const auto& [id, _] : *archived) f.archived.insert(id);
  }
  return f;
}

// The pointer leads into the facts' own vector, so it holds only while those facts live and stay
// unchanged.
const OwnerSummary* find_item(const ConflictFacts& f, std::int64_t id) {
  for (const auto& s : f.all) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Buttons in a row that wraps; gives the id of the last one clicked.
std::optional<std::int64_t> item_buttons(const std::vector<std::pair<std::int64_t, std::string>>& items) {
  std::optional<std::int64_t> picked;
  kit::space(4);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  for (const auto& [id, title] : items) {
    // Titles can repeat, so the ImGui id comes from the credential's id; two items both called
    // "GitHub" still get separate buttons.
    ImGui::PushID(static_cast<int>(kit::id_of("notice-item", static_cast<std::uint64_t>(id))));
    if (button(title).clicked) picked = id;
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  return picked;
}

void select(AppHost& app, std::int64_t id) { select_alone(app, static_cast<std::uint64_t>(id)); }

// Shown on the copy itself. The title tells whether the copy is still archived or has been
// restored, and the body tells the same about the credential it came from.
void copy_notice(AppHost& app, std::int64_t item, const std::optional<std::int64_t>& origin, const ConflictFacts& f) {
  // A copy with no recorded origin and one whose origin is not among the items end up the same: no
  // current version to name or to open.
  const OwnerSummary* current = origin ? find_item(f, *origin) : nullptr;
  const std::string title = f.archived.contains(item) ? "Conflict copy" : "Restored conflict copy";
  std::string body;
  if (!current) {
    body = "The original credential is no longer in this vault. This copy keeps the other version from sync.";
  } else if (f.archived.contains(current->id)) {
    body = fmt::format("The current version is archived: {}. This copy keeps the other version from sync.", current->name);
  } else {
    body = fmt::format("The current version is active: {}. This copy keeps the other version from sync.", current->name);
  }
  bool open = false;
  kit::notice(kit::Tone::Warn, title, std::string_view(body), [&] {
    // Leaving early here means that open can only become true when there is a current version,
    // which the dereference after the notice depends on.
    if (!current) return;
    kit::space(4);
    open = button("Open current version").clicked;
  });
  if (open) select(app, current->id);
}

// Shown on the version that sync kept; it looks up the map from copy to origin in reverse. With
// copies 7 and 8 of item 3 and copy 9 of item 4, where 8 has been restored, the notice on item 3
// lists only 7.
void current_notice(AppHost& app, std::int64_t item, const std::map<std::int64_t, std::optional<std::int64_t>>& copies,
                    const ConflictFacts& f) {
  std::vector<std::pair<std::int64_t, std::string>> listed;
  for (const auto& s : f.all) {
    const auto it = copies.find(s.id);
    // A copy without an origin never matches, since an empty optional is unequal to every id.
    if (it != copies.end() && it->second == item && f.archived.contains(s.id)) listed.emplace_back(s.id, s.name);
  }
  // With no archived copy left for this item there is nothing to choose from, so no notice is
  // drawn.
  if (listed.empty()) return;
  const std::string title = f.archived.contains(item) ? "Current version \u00B7 Archived" : "Current version \u00B7 Active";
  std::optional<std::int64_t> picked;
  kit::notice(kit::Tone::Warn, title,
              std::string_view("Sync kept this version as the current version. The other versions stay in archived "
                               "conflict copies."),
              [&] { picked = item_buttons(listed); });
  if (picked) select(app, *picked);
}

// Fills one row of the table that is open, so it may only be called between BeginTable and
// EndTable, with two columns set up.
void setting_row(std::string_view label, std::string_view value) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  kit::describe(kit::label(kit::text(label, kit::Type::Caption).sized(12).weighted(560).color(kit::colour::text)),
                kit::Role::Label, label);
  ImGui::TableSetColumnIndex(1);
  kit::describe(kit::label_wrapped(kit::text(value, kit::Type::Caption).sized(12).color(kit::colour::text)),
                kit::Role::Label, value);
}

}  // namespace

std::string declaration_line(const std::optional<vault::agents::Declaration>& d, std::string_view provider_label) {
  if (!d) return "None. Every run with this item waits for you.";
  // The provider part brings its own comma, so without a provider the line simply ends after the
  // project; with one it ends like "project shop, provider Stripe".
  const std::string provider = provider_label.empty() ? std::string() : fmt::format(", provider {}", provider_label);
  return fmt::format("{}, {} risk, {}, {}, project {}{}", vault::agents::as_str(d->environment),
                     vault::agents::as_str(d->risk), vault::agents::as_str(d->scope),
                     vault::agents::as_str(d->reversibility), d->project, provider);
}

// A binding of X_TOKEN to the field "token" reads "X_TOKEN = field token".
std::string variable_line(const std::optional<vault::agents::EnvBinding>& b) {
  return b ? fmt::format("{} = field {}", b->env_name, b->field) : std::string("None");
}

std::string connector_line(const std::optional<vault::agents::Destination>& c) {
  return c ? c->base_url : std::string("None");
}

void review_notice(AppHost& app) {
  auto items = app.session().items_needing_review();
  // A failed read and an empty list both mean no notice.
  if (!items || items->empty()) return;
  std::optional<std::int64_t> picked;
  kit::notice(kit::Tone::Warn, kReviewTitle,
              std::string_view("This vault came from a backup. Agents cannot use these credentials until you confirm "
                               "their agent settings: the declaration, the environment variable, and the connector. "
                               "The restore also revoked every agent. Connect the agents again."),
              [&] { picked = item_buttons(*items); });
  if (picked) select(app, *picked);
}

void conflict_notice(AppHost& app, std::uint64_t count) {
  if (count == 0) return;
  bool review = false;
  kit::notice(kit::Tone::Warn, fmt::format("Review conflicting changes ({})", count),
              std::string_view("Sync kept another version in an archived conflict copy. Agents cannot use that copy."),
              [&] {
                kit::space(4);
                review = button("Review conflicting changes").clicked;
              });
  if (review) {
    // The search text is emptied together with the filter change, so the conflicts view does not
    // start with an old query.
    app.search_text().clear();
    app.ui_state().list.filter = ListFilter::Conflicts;
  }
}

void conflict_detail(AppHost& app, const OwnerDetails& d) {
  auto copies = app.session().conflict_copies();
  if (!copies || copies->empty()) return;
  // The full item list is read only after some conflict copies are known to exist, which spares a
  // vault without conflicts two more reads on every call.
  const ConflictFacts f = read_conflict_facts(app);
  // Being a copy is tested first: an item that is both a copy and the origin of another copy gets
  // the copy's notice only.
  if (const auto it = copies->find(d.id); it != copies->end()) {
    copy_notice(app, d.id, it->second, f);
  } else {
    current_notice(app, d.id, *copies, f);
  }
  kit::space(12);
}

void review_card(AppHost& app, const OwnerDetails& d) {
  auto& session = app.session();
  auto needs = session.needs_review(d.id);
  // The outer test covers a failed read, the inner one an item that needs no review.
  if (!needs || !*needs) return;
  std::optional<vault::agents::Declaration> declaration;
  if (auto read = session.declaration(d.id)) declaration = std::move(*read);
  std::string provider;
  if (declaration) {
    // The form holds the provider's id, and the catalogue turns it into a label. An id that the
    // catalogue does not know leaves the label empty, and the declaration line then leaves the
    // provider out.
    if (auto form = session.declaration_form(d.id); form && form->provider) {
      if (const auto* known = vault::providers::find(*form->provider)) provider = known->label;
    }
  }
  std::optional<vault::agents::EnvBinding> binding;
  if (auto read = session.env_binding(d.id)) binding = std::move(*read);
  std::optional<vault::agents::Destination> connector;
  if (auto read = session.connector(d.id)) connector = std::move(*read);

  // The texts are made before the notice is drawn, in the order of the rows that index them below:
  // declaration, variable, connector.
  const std::string lines[] = {declaration_line(declaration, provider), variable_line(binding), connector_line(connector)};
  bool confirm = false;
  kit::notice(kit::Tone::Warn, kReviewTitle,
              std::string_view("This credential came from a restored backup. An old or changed backup can have wrong "
                               "agent settings, for example a connector to another host or a production credential "
                               "with a lower declaration. Check the settings below and correct them. Agents cannot use "
                               "this credential before you confirm."),
              [&] {
                kit::space(4);
                // The credential's id is part of the table id, so tables of different credentials
                // keep separate ImGui state. EndTable belongs inside the condition because ImGui
                // allows it only after BeginTable has returned true.
                if (ImGui::BeginTable(fmt::format("review{}", d.id).c_str(), 2, ImGuiTableFlags_SizingFixedFit)) {
                  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
                  ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
                  setting_row("Declaration", lines[0]);
                  setting_row("Environment variable", lines[1]);
                  setting_row("Connector", lines[2]);
                  ImGui::EndTable();
                }
                kit::space(6);
                // Outside the table's condition, so the button is drawn even when ImGui skips the
                // table.
                confirm = button("Confirm settings").clicked;
              });
  kit::space(12);
  // The click does not mark the item as reviewed here; it hands a ConfirmReview request for this
  // credential to the app. The card keeps appearing for as long as the session reports that a
  // review is needed.
  if (confirm) app.prepare_owner(owner_check::req::ConfirmReview{static_cast<std::uint64_t>(d.id)}, true);
}

}  // namespace tovrel::desktop::ui::items
