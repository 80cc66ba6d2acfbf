/*
 * Draws the body of the selected credential's page and reacts to its clicks. draw_detail_body
 * reads the details once and hands that one copy to each group, so all groups of a frame show the
 * same revision. The field rows come before the notes and the answer, since both need the report
 * those rows return. Clicks inside a group are mostly kept in local flags and acted on after the
 * group is drawn. The times in the footer come from a cache in the kit's memory, shared by all
 * credentials and tied to the vault's stamp.
 */
#include "desktop/ui/item_screens/detail_body.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "owner/flows/owner_request.hpp"
#include "owner/store_session/passkeys.hpp"
#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/item_screens/agent_access.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/item_screens/env_state.hpp"
#include "desktop/ui/item_screens/field_rows.hpp"
#include "desktop/ui/item_screens/item_sheets.hpp"
#include "desktop/ui/item_screens/notices.hpp"
#include "desktop/ui/item_screens/passkey_section.hpp"
#include "desktop/ui/item_screens/vault_stamp.hpp"
#include "desktop/ui/item_screens/links.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/timeline/timeline.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::owner_store::OwnerDetails;

// A line counts as a source only if its label is a known import label and it is neither a hidden
// code nor something that looks like a setup value. Lines that pass are shown under the footer's
// import details.
bool is_import_source(const DetailLine& line) {
  if (!import_source_label(line.label)) return false;
  if (line.hidden && line.code) return false;
  return !looks_like_setup(line);
}

void archived_notice(AppHost& app, const OwnerDetails& d) {
  bool restore = false;
  kit::notice(kit::Tone::Neutral, "Archived",
              std::string_view("Agents cannot use this credential. It stays in the vault, and a search finds it."), [&] {
                kit::space(4);
                restore = kit::button_named(std::nullopt, "Restore from archive", std::nullopt, kit::ButtonRole::Secondary, 0,
                                            kit::ButtonSize::Small)
                              .clicked;
              });
  // Runs after the notice is closed, so the request is not started in the middle of its layout. It
  // goes through the owner check like the other changes on this page.
  if (restore) app.prepare_owner(owner_check::req::Unarchive{d.name, static_cast<std::uint64_t>(d.id)}, true);
}

// Hiding takes effect on the next frame: the click clears the expanded flag, but this call still
// draws the block to its end.
void history_block(AppHost& app, std::uint64_t item) {
  if (detail_rows::group_label("History", std::pair<std::string_view, std::string_view>("Hide", "Hide the history"))) {
    app.ui_state().set_expanded(history_key(item), false);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
  timeline::change_timeline(app, static_cast<std::int64_t>(item));
  // At most 500 requests are read. A failed read is shown as an empty timeline, so its text then
  // says that no agent has asked.
  auto rows = app.session().item_activity(static_cast<std::int64_t>(item), 500);
  const std::vector<owner::owner_store::AgentActivityRow> none;
  timeline::access_timeline(app, rows ? std::span(*rows) : std::span(none), fmt::format("access-{}", item),
                            "Agent requests", "No agent asked for this credential yet.", false);
  ImGui::PopStyleVar();
}

// The times of every credential with the vault state they hold for: any write to the vault
// moves the connection's change count.
struct KeptTimes {
  VaultStamp stamp;
  std::map<std::int64_t, vault::ItemTimes> times;
};

}  // namespace

// The pointer leads into the kit's memory and stays good only until a later call replaces or
// erases the entry, so use it within the frame and do not store it.
const std::map<std::int64_t, vault::ItemTimes>* kept_item_times(AppHost& app) {
  const kit::WidgetId slot = kit::id_of("tovrel-credential-times");
  auto& memory = kit::detail::memory();
  const auto stamp = vault_stamp(app);
  if (stamp) {
    // The pointer form of any_cast gives null for a slot that is empty or holds another type, so
    // the first call falls through to a fresh read.
    if (auto* kept = std::any_cast<KeptTimes>(&memory[slot]); kept && kept->stamp == *stamp) return &kept->times;
  }
  auto times = app.session().item_times();
  if (!times) {
    // Drops the older times, so a later call cannot find an entry from before the failed read.
    memory.erase(slot);
    return nullptr;
  }
  // Unkeyed, the change count 0 never matches: read each frame.
  memory[slot] = KeptTimes{stamp.value_or(VaultStamp{}), std::move(*times)};
  return &std::any_cast<KeptTimes&>(memory[slot]).times;
}

namespace {

void footer(AppHost& app, const OwnerDetails& d) {
  const auto item = static_cast<std::uint64_t>(d.id);
  std::optional<std::int64_t> added, changed;
  if (const auto* times = kept_item_times(app)) {
    if (const auto it = times->find(d.id); it != times->end()) {
      added = it->second.added_at;
      changed = it->second.changed_at;
    }
  }
  std::vector<const DetailLine*> sources;
  for (const auto& line : d.details) {
    if (is_import_source(line)) sources.push_back(&line);
  }
  const bool from_1password =
      std::any_of(sources.begin(), sources.end(), [](const DetailLine* l) { return l->label.starts_with("1Password "); });
  const std::string words = footer_text(!sources.empty(), from_1password, added, changed, app.unix_now());
  if (words.empty()) return;
  kit::space(10);
  const auto centred = [](const kit::Styled& s) {
    const float w = kit::available_width(), g = kit::galley(s).width();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Rounds the offset to 1/32 of a pixel: a text 200.3 wide in a column of 584 moves by
    // 191.84375 instead of 191.85. A text wider than the column stays at the left edge.
    if (g < w) ImGui::SetCursorScreenPos(ImVec2(p.x + std::round((w - g) / 2 * 32) / 32, p.y));
  };
  const auto caption = [](std::string_view s) { return kit::text(s, kit::Type::Caption).color(kit::colour::hint); };
  if (sources.empty()) {
    centred(caption(words));
    kit::label(caption(words));
    kit::space(8);
    return;
  }
  const std::string key = import_key(item);
  const bool open = app.ui_state().is_expanded(key);
  const std::string line = fmt::format("{} \u00B7 ", words);
  constexpr std::string_view link_text = "Import details\u2026";
  // Both parts are measured before drawing, with the separator included in the first. If they do
  // not fit together, the link goes on a line of its own and the words are drawn without the
  // trailing dot.
  const float lw = kit::galley(caption(line)).width(), kw = kit::galley(kit::text(link_text, kit::Type::Caption)).width();
  const float avail = kit::available_width();
  bool clicked = false;
  if (lw + kw <= avail) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float x = p.x + std::round((avail - lw - kw) / 2 * 32) / 32;
    kit::begin_line(16, false, 0, x, p.x + avail);
    kit::label(caption(line));
    clicked = footer_link(link_text, open).clicked;
    kit::end_line();
  } else {
    centred(caption(words));
    kit::label(caption(words));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(p.x + std::max(0.0f, (avail - kw) / 2), p.y));
    clicked = footer_link(link_text, open).clicked;
  }
  kit::space(8);
  if (open) {
    std::optional<std::string> copy;
    bool toggle = false;
    // Tells the custom rows whether any secret of the item is revealed at the moment.
    const bool any = std::any_of(d.secrets.begin(), d.secrets.end(), [](const auto& s) { return s.revealed; });
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      for (const auto* l : sources) {
        // A line with a readable value is drawn directly. One without goes to the custom row,
        // which can ask for a copy or for the values to be shown or hidden.
        if (l->value) value_row(s, l->label, *l->value);
        else if (custom_value_row(s, *l, any, app, d, copy)) toggle = true;
      }
    });
    kit::space(12);
    // A copy wins over a toggle from the same frame. The request carries the revision on display,
    // which ties it to the state the owner was looking at.
    if (copy) {
      app.prepare_owner(owner_check::req::CopyField{item, *copy, static_cast<std::uint64_t>(d.revision)}, true);
    } else if (toggle) {
      toggle_with(app, false);
    }
  }
  // Flipped last, so the link and the section above agree on one state for the whole frame.
  if (clicked) app.ui_state().set_expanded(key, !open);
}

// A credential whose environment is only guessed asks for it when it looks like a key.
bool asks_environment(AppHost& app, const OwnerDetails& d) {
  if (d.archived || !EnvState::of(app.session(), static_cast<std::uint64_t>(d.id)).guessed()) return false;
  if (d.kind == vault::CredentialKind::ApiKey) return true;
  if (d.kind != vault::CredentialKind::Custom) return false;
  std::string title = d.name;
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of non-ASCII names can be. The search is for plain substrings, so "Deploy Token" matches, and
  // so does "Monkey".
  std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return title.find("key") != std::string::npos || title.find("token") != std::string::npos;
}

void agent_groups(AppHost& app, const OwnerDetails& d) {
  const auto item = static_cast<std::uint64_t>(d.id);
  const auto secrets = app.session().secret_fields(d.id);
  // An item with no secret fields, or whose fields cannot be read, gets the evaluation scopes
  // alone, without the use, rules and access groups.
  if (!secrets || secrets->empty()) {
    evaluation_scopes_group(app, item);
    return;
  }
  agent_use_group(app, item);
  evaluation_scopes_group(app, item);
  rules_group(app, item);
  agent_access(app, d);
}

// A failed read counts as no passkey.
std::optional<owner::owner_store::browser::PasskeyItem> login_passkey(AppHost& app, const OwnerDetails& d) {
  if (d.kind != vault::CredentialKind::Login) return std::nullopt;
  auto read = app.session().passkey_item(d.id);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

}  // namespace

std::string import_key(std::uint64_t item) { return fmt::format("credential-import-{}", item); }

std::string footer_text(bool imported, bool from_1password, std::optional<std::int64_t> added,
                        std::optional<std::int64_t> changed, std::uint64_t now) {
  std::vector<std::string> parts;
  if (imported) parts.emplace_back(from_1password ? "Imported from 1Password" : "Imported");
  // Negative times are raised to 0 first, because the cast to unsigned would otherwise turn them
  // into huge future times.
  const auto when = [&](std::int64_t t) { return kit::relative_time(static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0)), now); };
  if (added) parts.push_back("Added " + when(*added));
  // An item never changed since it was added carries the same time twice; with 100 and 100 only
  // the "Added" part is printed.
  if (changed && (!added || *changed != *added)) parts.push_back("Changed " + when(*changed));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " \u00B7 ";
    out += p;
  }
  return out;
}

void place_group(AppHost& app, std::uint64_t item) {
  const auto tree = folders::FolderTree::load_for_item(app.session(), item);
  const auto folder = tree.folder_of(item);
  bool clicked = false;
  detail_rows::group([&](detail_rows::Group& g) {
    clicked = g.chevron("Folder", tree.path_label(folder)).clicked;
  });
  kit::space(12);
  // The move sheet opens after the group is finished, for the same item whose folder was just
  // shown.
  if (clicked) folders::open_move(app, item);
}

void draw_detail_body(AppHost& app) {
  const auto id = selected_id(app);
  if (!id) return;
  auto d = app.session().details(static_cast<std::int64_t>(*id));
  // Draws nothing here; detail_column has its own message for a failed read and for a hidden item.
  if (!d || d->hidden) return;
  conflict_detail(app, *d);
  if (d->archived) {
    archived_notice(app, *d);
  }
  review_card(app, *d);
  if (asks_environment(app, *d)) {
    environment_question(app, *d);
    kit::space(12);
  }
  // The inputs are gathered once and shared by the rows, the notes and the answer, so all three
  // work from the same values.
  const FieldInputs inputs = field_inputs(app, *d);
  const FieldReport report = fields_group(app, *d, inputs);
  field_notes(*d, inputs, report);
  answer(app, *d, report, inputs);
  const auto passkey = login_passkey(app, *d);
  if (passkey && passkey_section(*passkey)) {
    // Only notes the wish to remove the passkey, with the revision it was made against and whether
    // the login has no password besides. The removal sheet at the end of this function picks it
    // up.
    remember_removal(Removal{d->name, *id, static_cast<std::uint64_t>(d->revision), !passkey->has_password});
  }
  place_group(app, *id);
  agent_groups(app, *d);
  if (app.ui_state().is_expanded(history_key(*id))) history_block(app, *id);
  footer(app, *d);
  removal_sheet(app, *d, passkey);
}

}  // namespace tovrel::desktop::ui::items
