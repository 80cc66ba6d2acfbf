/*
 * Draws the agents list or one agent's page and carries out what the owner clicks there. On each
 * frame wide_pane passes an empty optional action down through the drawing code and hands a filled
 * one to apply once the drawing is done, so the view being drawn is not changed underneath it.
 * Both pages read the shared bouncer cache; a local agent's page adds facts that facts_for reads
 * from the vault and keeps until its stamp moves. The note editor, choose_sheet and revoke_sheet
 * stand outside this path and save their changes directly or through the owner check.
 */
#include "desktop/ui/agents_page/agents.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "desktop/ui/agents_page/access_blocks.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/scope_bar.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/tables.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "owner/model/model_error.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::agents {
namespace {

using namespace agents_page;
using bouncer::AgentRef;

constexpr float kRowHeight = 40;
// Feeds the tooltip of the note editor; the editor does not count the typed bytes against it.
constexpr std::size_t kNoteBytes = 500;

kit::Styled grey_text(std::string_view s, kit::Type type = kit::Type::Body) {
  return kit::text(s, type).color(kit::colour::secondary);
}

void said(std::string_view s, kit::Type type = kit::Type::Body, ImU32 colour = kit::colour::secondary) {
  kit::describe(kit::label_wrapped(kit::text(s, type).color(colour)), kit::Role::Label, s);
}

bool button(std::string_view label, kit::ButtonRole role, std::optional<std::string_view> access = std::nullopt) {
  return kit::button_named(std::nullopt, label, access, role, 0, kit::ButtonSize::Regular).clicked;
}

// `salt` keeps the row ids of the connected and the disconnected table apart, since both count
// from 0 within one section. A row without an agent_ref still takes the click but gives no action.
void agent_table(const std::vector<AgentRow>& rows, std::string_view salt, std::optional<Action>& action) {
  // The five widths, the five headings and the order in which the cells are pushed below belong
  // together; a new column needs a change in all three.
  static const std::vector<kit::TableColumn> cols = {{2.3f}, {2.0f}, {1.5f}, {0.9f, true}, {0.9f, true}};
  kit::table_group([&] {
    kit::table_header(cols, {"Agent", "Project", "Status", "Runs Today", "Asks You"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const AgentRow& r = rows[i];
      std::vector<kit::Cell> cells;
      cells.push_back(kit::CellAgent{r.name, r.name, r.is_cloud});
      cells.push_back(kit::CellText{grey_text(r.projects)});
      cells.push_back(kit::CellStatus{r.status, r.tone});
      cells.push_back(kit::CellText{r.runs_today == "—" ? grey_text(r.runs_today) : kit::text(r.runs_today, kit::Type::Body)});
      cells.push_back(kit::CellText{kit::text(r.asks, kit::Type::Body).color(r.asks_often ? kit::rgb(0xA65200) : kit::colour::text)});
      ImGui::PushID(static_cast<int>(kit::id_of(salt, i)));
      const kit::Response clicked = kit::paint_table_row(cols, cells, kit::Sense::Click, false, kRowHeight, false);
      ImGui::PopID();
      if (clicked.clicked && r.agent_ref) action = Open{*r.agent_ref};
    }
  });
}

// Counts the starts of words, so repeated spaces add nothing: "No agents  in Acme" gives 4. An
// empty string gives 0.
std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (const char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

void section_empty_block(const SectionEmpty& empty, std::optional<Action>& action) {
  switch (empty.kind) {
    case SectionEmpty::Kind::ThisMacEmpty:
      if (kit::empty_block("No agents yet", std::string_view("Connected agents and their runs show here."),
                           std::string_view("Connect an Agent…"), std::nullopt) == 1)
        action = ConnectAgent{};
      break;
    case SectionEmpty::Kind::OtherMacEmpty: {
      std::string body = fmt::format("Connect agents on {}.", empty.name);
      // The fixed part has three words, so a name of ten words or more makes 13 and is replaced by
      // the general sentence.
      if (word_count(body) >= 13) body = "Connect agents on that computer.";
      // The result is compared with 2 for the button in the last argument and, in the other cases,
      // with 1 for the one before it. When no filter is set there is no button, and no action can
      // come from here.
      if (kit::empty_block("No agents yet", std::string_view(body), std::nullopt,
                           empty.filtered ? std::optional<std::string_view>("Show All Environments") : std::nullopt) == 2)
        action = ShowAllEnvironments{};
      break;
    }
    case SectionEmpty::Kind::NoReport:
      (void)kit::empty_block("No report yet", std::string_view("Turn on Show agents on my other devices on that computer."),
                             std::nullopt, std::nullopt);
      kit::hspace(2);
      kit::help_button("No report yet", "On that computer, open Tovrel.\nUnlock the vault.\nTurn on Settings > Devices > Relay > "
                                        "\"Show agents on my other devices\".");
      ImGui::SameLine();
      kit::label(kit::text("How to turn it on", kit::Type::Caption).color(kit::colour::hint));
      break;
    case SectionEmpty::Kind::ProjectEmpty: {
      std::string title = fmt::format("No agents in {}", bouncer::clip(empty.name));
      // "No agents in" has three words, so a project name of three words already reaches 6 and
      // gives way to the general title.
      if (word_count(title) >= 6) title = "No agents in this project";
      if (kit::empty_block(title, std::nullopt, std::string_view("Show All Projects"), std::nullopt) == 1)
        action = ShowAllProjects{};
      break;
    }
  }
}

void draw_section(const EnvSection& s, const std::optional<AccessView>& access, const State& state,
                  std::optional<Action>& action) {
  kit::dimmed(s.dimmed, [&] {
    kit::environment_header(s.title, s.this_mac, s.detail.empty() ? std::nullopt : std::optional<std::string_view>(s.detail));
  });
  if (s.this_mac && access) {
    // Looks at the connected rows alone: a cloud agent that has been disconnected does not count,
    // and the hint to give out the address can then show again.
    const bool lists_cloud = std::any_of(s.rows.begin(), s.rows.end(), [](const AgentRow& r) { return r.is_cloud; });
    access_block(*access, lists_cloud, action);
    if (access->connect) {
      kit::space(8);
      connect_block(*access->connect, action);
    }
  }
  if (s.hint) kit::table_group([&] { kit::label(grey_text(*s.hint, kit::Type::Caption)); });
  if (s.empty) {
    section_empty_block(*s.empty, action);
    // An empty section ends here, so its list of disconnected agents is not drawn either.
    return;
  }
  if (!s.rows.empty()) kit::dimmed(s.dimmed, [&] { agent_table(s.rows, "agents", action); });
  if (!s.revoked.empty()) {
    kit::space(4);
    // The disclosure works on a copy. The click becomes an action, and the table below follows the
    // stored set, so it opens or closes on the frame after apply has changed that set.
    bool open = state.open_disconnected.contains(s.scope);
    if (kit::disclosure(open, fmt::format("Disconnected ({})", s.revoked.size())).clicked) action = ToggleDisconnected{s.scope};
    if (state.open_disconnected.contains(s.scope)) agent_table(s.revoked, "disconnected", action);
  }
}

void run_row(const RunLine& run, std::uint64_t now, std::int64_t offset) {
  using K = bouncer::LogOutcome::Kind;
  // A refusal wins over the other outcomes. What is neither refused, waiting nor allowed by the
  // bouncer keeps the check mark in the Info tone set below.
  const bool bad = run.outcome.refused();
  kit::Icon icon = kit::Icon::Check;
  kit::Tone tone = kit::Tone::Info;
  if (run.outcome.kind == K::AllowedByBouncer) tone = kit::Tone::Good;
  if (bad) {
    icon = kit::Icon::Close;
    tone = kit::Tone::Bad;
  } else if (run.outcome.kind == K::Waiting) {
    icon = kit::Icon::Clock;
    tone = kit::Tone::Warn;
  }
  const kit::Response mark = kit::allocate(ImVec2(14, 14), kit::Sense::Hover);
  kit::paint_icon(ImGui::GetWindowDrawList(), mark.rect, icon, ImGui::GetColorU32(kit::tone_colours(tone).text));
  ImGui::SameLine();
  ImGui::BeginGroup();
  kit::Styled title = kit::text(run.title, run.monospace ? kit::Type::Plain : kit::Type::Body);
  kit::describe(kit::label(title), kit::Role::Label, run.title);
  kit::space(3);
  kit::describe(kit::label(kit::text(run.detail, kit::Type::Caption).color(bad ? kit::rgb(0xC81E1E) : kit::colour::secondary)),
                kit::Role::Label, run.detail);
  ImGui::EndGroup();
  ImGui::SameLine();
  kit::label(grey_text(bouncer::ago(run.time, now, offset), kit::Type::Caption));
}

void can_see(const AgentPage& page, const CanSee& see, std::optional<Action>& action) {
  const std::int64_t agent = page.agent_ref.local_id;
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    bool first = true;
    // The rows of this section are optional, so the first one drawn is not known in advance.
    // Calling this before each row puts a line between rows and none above the first.
    const auto sep = [&] {
      if (!first) s.separator();
      first = false;
    };
    if (see.all) {
      sep();
      s.row([&] { said("All credential names, never values"); });
    }
    for (std::size_t i = 0; i < see.rows.size(); ++i) {
      const SeeRow& row = see.rows[i];
      sep();
      // Each row can hold a button labelled "Remove"; the index gives these buttons different ids.
      ImGui::PushID(static_cast<int>(i));
      s.row([&] {
        kit::icon_tile_sized(kit::Icon::Key, kit::rgb(0x8E8E93), 20);
        ImGui::SameLine();
        kit::describe(kit::label(kit::text(row.name, kit::Type::Body)), kit::Role::Label, row.name);
        if (row.rule == SeeRule::Never) {
          ImGui::SameLine();
          kit::cap("Never", true);
        } else if (row.rule == SeeRule::AlwaysAsk) {
          ImGui::SameLine();
          kit::cap("Always Ask", false);
        }
        if (!page.revoked) {
          ImGui::SameLine();
          if (button("Remove", kit::ButtonRole::Secondary, fmt::format("Remove {}", row.name)))
            action = Remove{agent, row.item_id, row.rule};
        }
      });
      ImGui::PopID();
    }
    if (!page.revoked) {
      sep();
      if (s.clickable_row("Choose Credentials…", [&] { kit::label(kit::text("Choose Credentials…", kit::Type::Body)); }).clicked)
        action = Choose{agent};
    }
  });
}

void note_editor(AppHost& app, const AgentPage& page, const LocalFacts& facts) {
  Pages& p = app.ui_state().agents;
  const std::int64_t id = facts.agent_id;
  // The buffer holds the typed text between frames. It is filled from the saved note when it is
  // missing, belongs to another agent or was emptied by a save, so unsaved text is lost once
  // another agent's note is edited.
  if (!p.note_buffer || p.note_buffer->first != id || !p.note_buffer->second)
    p.note_buffer = std::pair(id, std::optional<std::string>(facts.note.value_or("")));
  std::string& text = *p.note_buffer->second;
  kit::group_heading("Note for the bouncer", std::nullopt, std::nullopt);
  const kit::Response area =
      kit::text_area(text, fmt::format("agent-note-{}", id), "Optional. For example: CI agent for Acme, only the Stripe test key.", 2);
  if (area.hovered) kit::set_tooltip("%s", fmt::format("The bouncer reads it as a hint, not as a limit. At most {} bytes.", kNoteBytes).c_str());
  bool save = false;
  // Both sides are trimmed, so an added space or line break at either end does not bring up the
  // Save button.
  if (text::trim_white_space(text) != text::trim_white_space(facts.note.value_or(""))) {
    kit::space(6);
    save = button("Save Note", kit::ButtonRole::Primary);
  }
  kit::space(16);
  if (save && p.note_buffer && p.note_buffer->first == id) {
    // A failed save keeps the typed text. A good one empties the inner value, and the next frame
    // fills it from the facts again. `text` refers to that inner value, so it must not be used
    // after the reset.
    if (app.apply(app.session().set_agent_note(id, text), "The note is saved.")) p.note_buffer->second.reset();
  }
  (void)page;
}

void draw_agent(AppHost& app, const AgentPage& page, const std::optional<LocalFacts>& facts, std::uint64_t now,
                std::int64_t offset, std::optional<Action>& action) {
  const bool local = page.agent_ref.kind == AgentRef::Kind::Local;
  kit::space(8);
  kit::agent_avatar(page.name, page.is_cloud, 56);
  ImGui::SameLine(0, 14);
  ImGui::BeginGroup();
  kit::describe(kit::label(kit::text(page.name, kit::Type::Title).sized(20)), kit::Role::Label, page.name);
  if (page.is_cloud) {
    ImGui::SameLine(0, 8);
    kit::cap_toned("Remote", kit::Tone::Info);
  }
  if (!local) {
    ImGui::SameLine(0, 8);
    kit::cap("Read-only", false);
  }
  if (!page.facts.empty()) {
    ImGui::SameLine(0, 8);
    std::string lines;
    for (const auto& f : page.facts) lines += (lines.empty() ? "" : "\n") + f;
    kit::help_button(page.name, lines);
  }
  kit::space(2);
  said(page.subtitle);
  ImGui::EndGroup();
  kit::space(16);
  if (page.revoked) {
    kit::notice(kit::Tone::Neutral, "Disconnected. It cannot reach this vault.",
                local ? std::string_view("Connect it again to give it access.") : std::string_view("Connect it again on its computer."),
                [] {});
  }
  if (local && page.token_expired) {
    if (kit::notice_flag(kit::Tone::Bad, "Its token expired.", std::nullopt,
                         [] { return button("Reconnect…", kit::ButtonRole::Secondary); }))
      action = Reconnect{page.agent_ref.local_id};
  }
  // At least 1, because without tiles n - 1 would wrap round and the division would be by zero.
  // With 3 tiles in 410 the two gaps take 16, and 394 / 3 is rounded down to 131, so the row does
  // not overflow.
  const std::size_t n = std::max<std::size_t>(page.tiles.size(), 1);
  const float width = std::floor((kit::available_width() - static_cast<float>(n - 1) * 8) / static_cast<float>(n));
  for (std::size_t i = 0; i < page.tiles.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, 8);
    const auto& t = page.tiles[i];
    kit::figure_tile(t.label, t.value, t.note ? std::optional<std::string_view>(*t.note) : std::nullopt, width);
  }
  bool choose_block = false;
  // Rows marked Never or Always Ask do not count as seeing something: an agent that has just those
  // still gets the block that asks the owner to choose.
  if (local && page.can_see && !page.can_see->all && !page.revoked &&
      std::none_of(page.can_see->rows.begin(), page.can_see->rows.end(), [](const SeeRow& r) { return r.rule == SeeRule::Visible; })) {
    choose_block = true;
    kit::space(14);
    if (kit::empty_block("Choose what it can see", std::string_view("It sees no credentials yet."),
                         std::string_view("Choose Credentials…"), std::nullopt) == 1)
      action = Choose{page.agent_ref.local_id};
  }
  kit::group_heading("Recent runs", std::nullopt, std::nullopt);
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    if (page.runs.empty()) s.row([&] { said("No runs yet"); });
    for (std::size_t i = 0; i < page.runs.size(); ++i) {
      if (i > 0) s.separator();
      ImGui::PushID(static_cast<int>(i));
      s.row([&] { run_row(page.runs[i], now, offset); });
      ImGui::PopID();
    }
  });
  // The list is left out when the block above is shown and there are no rows, as it would then
  // offer the same choice a second time. With one Never row, both the block and the list show.
  if (local && page.can_see && !(choose_block && page.can_see->rows.empty())) {
    kit::group_heading("Can see", std::nullopt, std::nullopt);
    can_see(page, *page.can_see, action);
  }
  const std::string_view note = text::trim_white_space(page.note);
  if (!note.empty()) {
    kit::group_heading("Note for the bouncer", std::nullopt, std::nullopt);
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) { s.row([&] { said(note, kit::Type::Body, kit::colour::text); }); });
  }
  // An agent on another computer gets the line that says where to change it, a connected local one
  // gets the Disconnect row, and a disconnected local one gets neither.
  if (!local) {
    kit::space(10);
    said(fmt::format("Change on {}.", page.where_name), kit::Type::Caption);
  } else if (!page.revoked) {
    kit::space(14);
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      if (s.clickable_row(fmt::format("Disconnect {}…", page.name),
                          [&] { kit::label(kit::text("Disconnect…", kit::Type::Body).color(kit::rgb(0xC81E1E))); })
              .clicked)
        action = Disconnect{page.agent_ref.local_id};
    });
  }
  const State& state = app.ui_state().agents.page;
  // The agent id is compared as well as the flag, so an editor opened for one agent does not
  // appear on the page of another.
  if (local && facts && state.editing_note && state.note_agent == page.agent_ref.local_id) note_editor(app, page, *facts);
}

void agent_menu(const AgentPage& page, const std::optional<LocalFacts>& facts, std::uint64_t now, std::optional<Action>& action) {
  const bool local = page.agent_ref.kind == AgentRef::Kind::Local;
  if (local && facts && facts->token_expires) {
    // The second of expiry itself counts as expired, because the comparison is strict.
    const std::string when = now < *facts->token_expires
                                 ? fmt::format("Token valid until {}", kit::day_month_year(*facts->token_expires))
                                 : fmt::format("Token expired {}", kit::relative_time(*facts->token_expires, now));
    kit::label(grey_text(when, kit::Type::Caption));
    ImGui::Separator();
  }
  const bouncer::DeviceScope scope = local ? bouncer::THIS_MAC : bouncer::DeviceScope::device(page.agent_ref.environment);
  if (kit::menu_item("Show in Logs", false).clicked) action = ShowInLogs{scope, page.name};
  // Without facts, for example after a failed vault read, the menu offers just Show in Logs.
  if (local && facts && !facts->revoked) {
    const std::int64_t id = facts->agent_id;
    if (kit::menu_item("Edit Note…", false).clicked) action = EditNote{id};
    // The test comes first so that && stops before menu_item: for a cloud agent the entry is not
    // drawn at all.
    if (!facts->is_cloud && kit::menu_item("Reconnect with a New Token…", false).clicked) action = Reconnect{id};
    if (kit::menu_item("Disconnect…", false).clicked) action = Disconnect{id};
  }
}

// Marks the facts of an agent whose first connect the open owner check still holds; the
// dialog comes and goes without moving the cache's stamp, so this is looked at each frame.
std::optional<LocalFacts> with_first_connect(AppHost& app, std::optional<LocalFacts> facts) {
  if (!facts) return facts;
  const auto* dialog = app.owner_dialog();
  const auto* connect = dialog ? dialog->request.get<owner_check::req::ConnectAgent>() : nullptr;
  // Assigned in both directions, so the mark is gone on the first frame after the dialog closes or
  // moves on to another request.
  facts->unconfirmed = connect && connect->first && static_cast<std::int64_t>(connect->agent) == facts->agent_id;
  return facts;
}

// The shown local agent's facts, read again only when the vault or the status line moved.
std::optional<LocalFacts> facts_for(AppHost& app, std::int64_t agent) {
  FactsCache& cache = app.ui_state().agents.facts_cache;
  const std::uint64_t stamp = bouncer::stamp(app.session().epoch(), app.status().counter);
  // The cached facts are passed by value, so the mark for this frame goes on a copy and not into
  // the cache.
  if (cache.valid && cache.agent == agent && cache.stamp == stamp) return with_first_connect(app, cache.facts);
  std::optional<LocalFacts> facts;
  // If the list or the facts cannot be read, or the agent is not listed, `facts` stays empty and
  // is cached like that. The vault is then not asked again on each frame, but after the stamp has
  // moved.
  if (auto listed = app.session().agents()) {
    const auto found = std::find_if(listed->begin(), listed->end(),
                                    [&](const vault::agents::AgentSummary& a) { return static_cast<std::int64_t>(a.id) == agent; });
    if (found != listed->end()) {
      auto read = app.session().with_vault([&](vault::Vault& v) { return read_facts(v, *found); });
      if (read) facts = std::move(*read);
    }
  }
  // The new value is built before the assignment, so `reads` counts on from the old cache. `facts`
  // is copied here and moved on the next line; the order must stay.
  cache = {agent, stamp, facts, cache.reads + 1, true};
  return with_first_connect(app, std::move(facts));
}

void list_page(AppHost& app, const std::function<void()>& banners, std::uint64_t now, std::int64_t offset,
               std::optional<Action>& action) {
  bouncer::Shared& shared = app.ui_state().bouncer;
  const bouncer::BouncerData& data = shared.cache.data;
  // The view is built anew on each frame from the cached data and the scope as it is before the
  // scope bar is drawn.
  const AgentsView view = AgentsView::of(data, shared.scope, now, offset, access_view(app.remote_access(), data.route_on));
  const std::size_t n = view.agent_count;
  columns::wide_toolbar("Agents", n == 0 ? std::string() : n == 1 ? std::string("1 agent") : fmt::format("{} agents", n), [&] {
    if (kit::plain_icon_toggle(kit::Icon::Plus, "Connect an Agent…", false).clicked) action = ConnectAgent{};
  });
  columns::wide_inset([&] {
    // The bar changes the shared scope in place while `view` was built with the old one. The
    // repaint asks for another frame, which shows the new choice.
    if (scope_bar::bouncer_bar(shared.scope, data.environments, data.projects, now, offset)) app.repaint();
  });
  const State& state = app.ui_state().agents.page;
  columns::wide_body("bouncer-agents", [&] {
    banners();
    for (std::size_t i = 0; i < view.sections.size(); ++i) {
      if (i > 0) kit::space(10);
      // agent_table uses the same salt in each section, so row 0 here and row 0 of the next
      // section would share an id without this.
      ImGui::PushID(static_cast<int>(kit::id_of("agents-env", i)));
      draw_section(view.sections[i], view.access, state, action);
      ImGui::PopID();
    }
    // This is the empty state of the whole page; a section carries its own, which draw_section has
    // handled.
    if (view.empty) {
      if (!view.sections.empty()) kit::space(10);
      section_empty_block(*view.empty, action);
    }
  });
}

}  // namespace

void wide_pane(AppHost& app, const std::function<void()>& banners) {
  const std::uint64_t now = app.unix_now();
  const std::int64_t offset = bouncer::local_offset(now);
  app.poll_remote_access();
  Pages& p = app.ui_state().agents;
  std::optional<Action> action;
  std::optional<AgentRef> ref = p.page.selected;
  // A selected page wins; the local id is the fallback when nothing is selected but a local agent
  // is marked open.
  if (!ref && p.local_open) ref = AgentRef::local(p.local_id);
  if (ref) {
    const std::optional<LocalFacts> facts =
        ref->kind == AgentRef::Kind::Local ? facts_for(app, ref->local_id) : std::nullopt;
    const auto page = build_page(app.ui_state().bouncer.cache.data, *ref, facts, app.remote_macs(), now, offset);
    // When no page can be built for the reference, the page is closed and this frame ends without
    // a body; the repaint brings up the list. Going on would read an empty `page` below.
    if (!page) {
      close_page(app);
      app.repaint();
      return;
    }
    columns::wide_toolbar("", "", [&] {
      const kit::Response more = kit::toolbar_button(kit::Icon::More, "", "More actions for this agent");
      const std::string popup = fmt::format("agent-menu-{:08x}", more.id);
      if (more.clicked) ImGui::OpenPopup(popup.c_str());
      // The popup is at least 200 wide, so at that width its right edge meets the button's: with
      // the button ending at 900 it spans 700 to 900. Both calls apply to the next window and must
      // stay directly before BeginPopup.
      ImGui::SetNextWindowPos(ImVec2(more.rect.Max.x - 200, more.rect.Max.y + 2));
      ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
      if (ImGui::BeginPopup(popup.c_str(), ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) {
        agent_menu(*page, facts, now, action);
        ImGui::EndPopup();
      }
    });
    columns::wide_inset([&] {
      if (kit::back_link("Agents")) action = Back{};
    });
    // The id is made from the agent's reference, so the pages of two agents do not share one body
    // id.
    columns::wide_body(kit::id_of("agent-page", stamp(*ref)), [&] {
      banners();
      draw_agent(app, *page, facts, now, offset, action);
    });
  } else {
    list_page(app, banners, now, offset, action);
  }
  // Runs after the drawing, when nothing reads the page or the list any more. There is room for
  // one action per frame; a later click would replace an earlier one.
  if (action) agents::apply(app, *action);
}

void apply(AppHost& app, const Action& action) {
  Pages& p = app.ui_state().agents;
  bouncer::ActivityScope& scope = app.ui_state().bouncer.scope;
  // Picks the branch by the type held in the action. The chain has no last else, so a new action
  // type without a branch here compiles and does nothing. A `return` inside leaves the lambda,
  // after which apply ends as well.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Open>) {
          open_page(app, a.agent);
          // Clears the flag left by an earlier visit, so the page does not open with the note
          // editor showing.
          p.page.editing_note = false;
        } else if constexpr (std::is_same_v<T, Back>) {
          close_page(app);
        } else if constexpr (std::is_same_v<T, ConnectAgent>) {
          // The connect sheet of agent-host onboarding.
          open_sheet(app, sheets::RegisterAgent{});
        } else if constexpr (std::is_same_v<T, RemoteAccess>) {
          // Turning on goes through the owner check, turning off takes effect without it.
          if (a.on) {
            app.prepare_owner(owner_check::req::TurnOnRemoteAccess{}, true);
          } else {
            app.remote_access_off();
            app.forget_remote_access_status();  // the next frame asks the node again
            app.repaint();
          }
        } else if constexpr (std::is_same_v<T, ConnectRoute>) {
          app.set_connect_route(a.on);
        } else if constexpr (std::is_same_v<T, CopyAddress>) {
          ImGui::SetClipboardText(a.address.c_str());
          app.set_ok("The MCP address is copied. Give it to the remote agent.");
        } else if constexpr (std::is_same_v<T, Fix>) {
          using F = ProblemFix::Kind;
          switch (a.fix.kind) {
            case F::GetTailscale: open_link(app, kTailscaleDownload); break;
            case F::CheckAgain: app.retry_node(); break;
            case F::UsePort: app.use_funnel_port(a.fix.port); break;
            case F::OpenLink: open_link(app, a.fix.link); break;
          }
        } else if constexpr (std::is_same_v<T, ToggleDisconnected>) {
          // erase gives the number of removed entries: 1 means the group was open and is now
          // closed, 0 means it was closed and is inserted.
          if (!p.page.open_disconnected.erase(a.scope)) p.page.open_disconnected.insert(a.scope);
        } else if constexpr (std::is_same_v<T, ShowAllEnvironments>) {
          scope.device = bouncer::DeviceScope::all();
        } else if constexpr (std::is_same_v<T, ShowAllProjects>) {
          scope.project.reset();
        } else if constexpr (std::is_same_v<T, Choose>) {
          open_choose(app, a.agent);
        } else if constexpr (std::is_same_v<T, Remove>) {
          // The list is read again at the click for the agent's name. If it cannot be read or the
          // agent has gone meanwhile, nothing is changed.
          auto listed = app.session().agents();
          if (!listed) return;
          const auto found = std::find_if(listed->begin(), listed->end(),
                                          [&](const auto& s) { return static_cast<std::int64_t>(s.id) == a.agent; });
          if (found == listed->end()) return;
          // Taking a credential off the visible list narrows what the agent sees, so it is saved
          // directly. Lifting an Always Ask or Never rule loosens a limit and is put to the owner
          // check instead.
          if (a.rule == SeeRule::Visible) {
            // The result is turned into a plain status, which keeps the error, because app.apply
            // takes that type and chooses between the message and the error.
            const auto removed = app.session().remove_listed_item(a.agent, static_cast<std::int64_t>(a.item));
            (void)app.apply(removed ? owner::owner_store::ModelStatus{} : owner::owner_store::ModelStatus(std::unexpected(removed.error())),
                            fmt::format("{} no longer sees this credential.", found->name));
          } else {
            owner_check::req::RemoveException r;
            r.agent_name = found->name;
            r.agent = static_cast<std::uint64_t>(a.agent);
            r.item = a.item;
            r.kind = a.rule == SeeRule::AlwaysAsk ? owner_check::req::kExceptionAlwaysAsk : owner_check::req::kExceptionNever;
            app.prepare_owner(std::move(r), true);
          }
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          open_sheet(app, sheets::RevokeAgent{agent_name(app, a.agent), static_cast<std::uint64_t>(a.agent)});
        } else if constexpr (std::is_same_v<T, ShowInLogs>) {
          // The scope is set before the logs are opened, so they start with the device this agent
          // belongs to.
          scope.device = a.scope;
          logs::show_agent(app, a.agent_name);
          sidebar::navigate(app, Logs{});
        } else if constexpr (std::is_same_v<T, EditNote>) {
          // Nothing is drawn here; draw_agent shows the editor on the next frame when both values
          // match its page.
          p.page.editing_note = true;
          p.page.note_agent = a.agent;
        } else if constexpr (std::is_same_v<T, Reconnect>) {
          // A new token through the owner check; its completion shows the fresh-token sheet.
          app.prepare_owner(owner_check::req::ConnectAgent{agent_name(app, a.agent), static_cast<std::uint64_t>(a.agent), false}, true);
        }
      },
      action);
}

void open_link(AppHost& app, std::string_view address) {
  if (address.size() <= 7 || !address.starts_with("https://")) return;
  if (!app.open_target(address)) app.set_err("The page cannot be opened.");
}

void open_choose(AppHost& app, std::int64_t agent) {
  std::set<std::uint64_t> visible;
  auto read = app.session().with_vault([&](vault::Vault& v) { return v.visible_items_for_agent(agent); });
  // The layers are the vault call, its own result and an optional set; each must hold a value
  // before the set can be taken. If one does not, or the vault is locked, both sets below start
  // empty, and a save can then add credentials but remove none.
  if (read && !app.session().is_locked() && *read && **read) visible = ***read;
  // The same set goes in twice, as the starting point and as the current choice, so a sheet that
  // was just opened has no changes.
  app.ui_state().agents.choosing = Choosing{"", agent, visible, visible};
  open_sheet(app, sheets::ChooseCredentials{agent_name(app, agent), static_cast<std::uint64_t>(agent)});
}

std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> choose_changes(const Choosing& c) {
  std::vector<std::uint64_t> add, remove;
  // set_difference needs sorted input, which std::set provides. With {1, 2, 3} before and {2, 3,
  // 5} chosen, this call gives {5} to add and the next gives {1} to remove.
  std::set_difference(c.chosen.begin(), c.chosen.end(), c.before.begin(), c.before.end(), std::back_inserter(add));
  std::set_difference(c.before.begin(), c.before.end(), c.chosen.begin(), c.chosen.end(), std::back_inserter(remove));
  return {add, remove};
}

namespace {

// Takes the credentials off the agent's list all at once: a failure part-way would otherwise
// leave some removed and the owner told that the save failed.
owner::owner_store::ModelStatus remove_all(AppHost& app, std::int64_t agent, const std::vector<std::uint64_t>& items) {
  if (items.empty()) return {};
  auto done = app.session().with_vault([&](vault::Vault& v) -> owner::owner_store::ModelStatus {
    if (v.is_locked()) return std::unexpected(owner::owner_store::map_err(vault::VaultError{vault::VaultErrorKind::Locked}));
    auto conn = v.connection();
    if (!conn) return std::unexpected(owner::owner_store::map_err(conn.error()));
    // Covers all the removals below. Each early return destroys the open transaction, which undoes
    // the ones already made; they last only after commit.
    auto tx = sql::Transaction::begin(**conn);
    if (!tx) return std::unexpected(owner::owner_store::map_err(vault::VaultError{vault::VaultErrorKind::Storage}));
    for (const std::uint64_t item : items) {
      // The kind limits this to entries of the visible list, so an Always Ask or Never rule for
      // the same credential is not the target.
      auto removed = v.remove_agent_exception(agent, static_cast<std::int64_t>(item), vault::exceptions::ExceptionKind::Only);
      if (!removed) return std::unexpected(owner::owner_store::map_err(removed.error()));  // rolled back
    }
    if (!tx->commit()) return std::unexpected(owner::owner_store::map_err(vault::VaultError{vault::VaultErrorKind::Storage}));
    return {};
  });
  // Two results are nested: no value from with_vault itself is reported as a locked vault, and
  // otherwise the status from the lambda is handed on.
  if (!done) return std::unexpected(owner::owner_store::map_err(vault::VaultError{vault::VaultErrorKind::Locked}));
  return *done;
}

}  // namespace

void choose_sheet(AppHost& app, std::int64_t agent, std::string_view name) {
  Pages& p = app.ui_state().agents;
  // Also covers a sheet that was opened without a prepared choice or with one for another agent.
  // An existing choice for this agent is kept, or the toggles would be reset on each frame.
  if (!p.choosing || p.choosing->agent != agent) open_choose(app, agent);
  std::vector<owner::owner_store::OwnerSummary> listed;
  if (auto found = app.session().search("")) listed = std::move(*found);
  std::map<std::int64_t, std::int64_t> archived;
  if (auto a = app.session().archived()) archived = std::move(*a);
  bool save = false, cancel = false;
  const bool escaped = kit::sheet("choose-credentials", 460, [&] {
    kit::sheet_title(fmt::format("Choose What {} Can See", name),
                     std::string_view("It sees the names, never the values. Every use still asks the bouncer."));
    kit::sheet_body([&] {
      if (!p.choosing) return;
      Choosing& c = *p.choosing;
      kit::search_field(c.query, "choose-credentials-search", "Search");
      kit::space(6);
      // The search ignores case and outer spaces; an empty field matches each credential that is
      // not archived.
      const std::string needle = text::to_lower(text::trim_white_space(c.query));
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        bool any = false;
        for (const auto& item : listed) {
          // Leaving a row out, here or by the search, does not touch `chosen`. A credential ticked
          // before the search was typed is still part of the save.
          if (archived.contains(item.id)) continue;
          if (!needle.empty() && text::to_lower(item.name).find(needle) == std::string::npos) continue;
          any = true;
          s.separator();
          ImGui::PushID(static_cast<int>(item.id));
          const auto id = static_cast<std::uint64_t>(item.id);
          bool on = c.chosen.contains(id);
          // The toggle changes `on` in place, so after a click it holds the new state and tells
          // whether to insert or erase.
          if (s.toggle(item.name, std::nullopt, on).clicked) {
            if (on) c.chosen.insert(id);
            else c.chosen.erase(id);
          }
          ImGui::PopID();
        }
        if (!any) s.row([&] { said("No credential matches."); });
      });
      if (!choose_changes(c).first.empty()) said("Adding credentials asks for the passphrase.");
    });
    kit::sheet_buttons([&] { cancel = button("Cancel", kit::ButtonRole::Secondary); },
                       [&] { save = kit::alert_default_button("Save").clicked; });
  });
  // Drops the choice without saving it. Removals written by an earlier press of Save on the same
  // sheet stay in force.
  if (escaped || cancel) {
    p.choosing.reset();
    close_sheet(app);
    return;
  }
  if (!save || !p.choosing || p.choosing->agent != agent) return;
  const auto [add, remove] = choose_changes(*p.choosing);
  // Removals come first and need no passphrase. If they fail, the sheet stays open with the choice
  // and the starting set unchanged, so Save can be pressed again.
  if (auto removed = remove_all(app, agent, remove); !removed) {
    app.set_err(removed.error().message);
    return;
  }
  // What was removed is saved now; later saves start from it.
  for (const auto id : remove) p.choosing->before.erase(id);
  // With {1, 2, 3} before and {2, 3, 5} chosen, 1 is gone by now and `before` is {2, 3}. If the
  // owner turns down the check and saves again, there is nothing left to remove and just 5 is
  // asked for again.
  if (!add.empty()) {
    // The sheet is not closed here, since the owner check is still to be answered. The present
    // status counter is stored first, so that a later status can be told from this one.
    app.ui_state().close_sheet_after = app.status().counter;
    app.prepare_owner(owner_check::req::ChooseCredentials{std::string(name), add, static_cast<std::uint64_t>(agent)}, true);
    return;
  }
  // Reached when there is nothing to add; any removals are already written, so the choice can go.
  p.choosing.reset();
  close_sheet(app);
  if (!remove.empty()) app.set_ok(fmt::format("{} no longer sees the removed credentials.", name));
  else app.set_ok("Nothing changed.");
}

void revoke_sheet(AppHost& app, std::int64_t agent, std::string_view name) {
  auto ids = app.session().with_vault([&](vault::Vault& v) { return v.cloud_agent_ids(); });
  // If the ids cannot be read or the vault is locked, the agent is treated as a local one, in the
  // wording and in the way it is disconnected.
  const bool remote = ids && !app.session().is_locked() && *ids && (*ids)->contains(agent);
  bool go = false, cancel = false;
  const bool escaped = kit::sheet("revoke-agent", 400, [&] {
    kit::sheet_title(fmt::format("Disconnect {}?", name),
                     remote ? std::string_view("Its access stops at once. To come back it must connect again and be allowed.")
                            : std::string_view("Its token stops working at once. You can connect the agent again later."));
    // Cancel has the role of default button here, where choose_sheet gives it to Save;
    // disconnecting needs the other button.
    kit::sheet_buttons([&] { go = button("Disconnect", kit::ButtonRole::Danger); },
                       [&] { cancel = kit::alert_default_button("Cancel").clicked; });
  });
  if (escaped || cancel) {
    close_sheet(app);
    return;
  }
  if (!go) return;
  // A remote agent goes through the node while it runs. When the node is not running, the code
  // falls through to the plain revoke below.
  if (remote && app.remote_node_running()) {
    // The node forgets the agent's grants too; the vault is revoked first.
    const auto before = app.status().counter;
    // The outcome is read from the status line: the counter must have moved and the new status
    // must be Ok. An Ok left from an earlier step does not count, and after an error the sheet
    // stays open.
    app.disconnect_remote_agent(agent);
    if (app.status().counter != before && app.status().kind == StatusKind::Ok) close_sheet(app);
    return;
  }
  // The sheet closes when the revoke succeeded; otherwise it stays, and Disconnect can be pressed
  // again.
  if (app.apply(app.session().revoke_agent(agent), fmt::format("{} is disconnected. Its token does not work.", name)))
    close_sheet(app);
}

}  // namespace tovrel::desktop::ui::agents
