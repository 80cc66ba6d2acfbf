/*
 * Builds and draws the page that lists logged events by day, and applies what the user does there.
 * Each frame, wide_pane lets the scope and filter bars edit the shared state, builds a view from
 * the cached data, draws it, and only then applies the click that drawing returned. Drawing the
 * table changes no page state itself, which matters because the view holds pointers to events
 * rather than copies. The two show functions prepare the same state from elsewhere, so that the
 * page opens on one agent or on one activity.
 */
#include "desktop/ui/logs/logs.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/bouncer_pages/scope_bar.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/tables.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/tiles.hpp"

namespace tovrel::desktop::ui::logs {
namespace {

using bouncer::Environment;
using bouncer::LogEvent;
using bouncer::LogKindFilter;
using bouncer::ProxyRow;

constexpr float kRowHeight = 40;
constexpr std::uint64_t kStaleReport = 86401;  // a report at least this old makes an environment stale
constexpr ImU32 kAmber = kit::rgb(0xA65200);

// The weights run in the same order as titles() and cells_of(), so a column added to one has to be
// added to all three. Both lists are static, which lets callers keep the returned reference.
const std::vector<kit::TableColumn>& columns_for(bool several) {
  static const std::vector<kit::TableColumn> one = {{0.7f}, {1.7f}, {1.2f}, {1.8f}, {1.6f}};
  static const std::vector<kit::TableColumn> many = {{0.7f}, {1.5f}, {1.6f}, {1.1f}, {1.6f}, {1.5f}};
  return several ? many : one;
}

// Returns a pointer into `environments`, valid only while that vector is unchanged, or null when
// no scope matches. stale() takes null as not stale, so such an event is drawn undimmed.
const Environment* environment_of(const std::vector<Environment>& environments, const LogEvent& e) {
  for (const auto& env : environments) {
    if (env.scope == e.scope) return &env;
  }
  return nullptr;
}

bool stale(const Environment* env, std::uint64_t now) {
  if (!env) return false;
  if (env->unreadable) return true;
  // Testing now >= last_report first keeps the unsigned subtraction from wrapping when a report is
  // dated ahead of this clock. A report 86400 seconds old is still fresh, one of 86401 is stale,
  // and an environment that has never reported is not stale.
  return env->last_report && now >= *env->last_report && now - *env->last_report >= kStaleReport;
}

kit::Cell grey(std::string_view s) { return kit::CellText{kit::text(s, kit::Type::Body).color(kit::colour::secondary)}; }
kit::Cell plain(std::string_view s) { return kit::CellText{kit::text(s, kit::Type::Body)}; }

// Gives six cells with several environments and five otherwise, matching the header. A missing
// agent or credential becomes a dash instead of being left out, since a skipped cell would shift
// those after it into the wrong columns.
std::vector<kit::Cell> cells_of(const LogEvent& e, bool several, bool open, std::int64_t offset) {
  std::vector<kit::Cell> cells;
  cells.push_back(grey(bouncer::clock_minutes(e.time, offset)));
  if (several) cells.push_back(plain(e.device_name));
  if (e.agent_name) cells.push_back(kit::CellAgent{*e.agent_name, *e.agent_name, e.is_cloud});
  else cells.push_back(grey("—"));
  cells.push_back(plain(bouncer::label(e.kind)));
  if (!e.items) cells.push_back(grey("—"));
  else if (e.production) cells.push_back(kit::CellProduction{kit::text(*e.items, kit::Type::Body)});
  else cells.push_back(plain(*e.items));
  // Refused is tested before waiting, so red wins over amber; any other outcome keeps the plain
  // look.
  kit::Styled outcome = kit::text(e.outcome.text(), kit::Type::Body);
  if (e.outcome.refused()) outcome.weighted(560).color(kRed);
  else if (e.outcome.kind == bouncer::LogOutcome::Kind::Waiting) outcome.weighted(560).color(kAmber);
  cells.push_back(kit::CellExpander{std::move(outcome), open});
  return cells;
}

// Decides between the two empty messages. The query is trimmed first, so a filter box holding only
// spaces does not count as a filter.
bool narrowed(const bouncer::ActivityScope& scope, const bouncer::LogFilter& filter) {
  return scope.project || !scope.device.is_all() || filter.kind != LogKindFilter::All || filter.agent ||
         !text::trim_white_space(filter.query).empty();
}

void empty_table(bool several) {
  kit::space(4);
  kit::table_group([&] { kit::table_header(columns_for(several), titles(several)); });
  kit::space(4);
}

}  // namespace

std::vector<std::string_view> titles(bool several_macs) {
  if (several_macs) return {"Time", "Environment", "Agent", "Event", "Credential", "Outcome"};
  return {"Time", "Agent", "Event", "Credential", "Outcome"};
}

LogsView build_view(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope,
                    const bouncer::LogFilter& filter, std::uint64_t now, std::int64_t offset) {
  LogsView view;
  view.several_macs = data.environments.size() > 1;
  // More pages are offered only when the scope takes in this computer, alone or among all; for
  // another device the button stays hidden even if more events exist.
  view.can_load_more = data.more_events && (scope.device.is_all() || scope.device == bouncer::THIS_MAC);
  // filter_events keeps them newest first, stably.
  for (const LogEvent* e : bouncer::filter_events(data.events, scope, filter)) {
    std::string title = bouncer::day_title(e->time, now, offset);
    // Only the last group is compared, so the events of one day must be adjacent, which the
    // newest-first order provides. Two events titled "Today" and then one from "Yesterday" give
    // two groups; an unsorted list could repeat a heading.
    if (view.day_groups.empty() || view.day_groups.back().first != title) view.day_groups.emplace_back(std::move(title), std::vector<const LogEvent*>{});
    view.day_groups.back().second.push_back(e);
  }
  // Rows win whenever there is a group. Otherwise the active filters decide whether the page says
  // that nothing matched or that nothing has happened yet.
  view.fill = !view.day_groups.empty() ? Fill::Rows : narrowed(scope, filter) ? Fill::FilteredEmpty : Fill::Empty;
  return view;
}

bool filter_bar(bouncer::LogFilter& filter, const std::vector<std::string_view>& agents) {
  // The controls below write straight into `filter`, so a copy is kept to compare with at the end.
  // Choosing the agent that is already chosen is therefore not reported as a change.
  const bouncer::LogFilter before = filter;
  static constexpr std::array<std::pair<LogKindFilter, std::string_view>, 4> kKinds = {{{LogKindFilter::All, "All"},
                                                                                        {LogKindFilter::Runs, "Runs"},
                                                                                        {LogKindFilter::Connections, "Connections"},
                                                                                        {LogKindFilter::Refused, "Denied"}}};
  kit::segmented(kit::id_of("logs-kind"), filter.kind, std::span<const std::pair<LogKindFilter, std::string_view>>(kKinds));
  ImGui::SameLine(0, 8);
  const std::string face = filter.agent ? *filter.agent : std::string("All Agents");
  if (kit::begin_menu(kit::id_of("logs-agent"), face, 140)) {
    if (kit::menu_item("All Agents", !filter.agent).clicked) filter.agent.reset();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      // The index gives each agent's item an ID of its own, even if two agents share a name.
      ImGui::PushID(static_cast<int>(i));
      if (kit::menu_item(agents[i], filter.agent && *filter.agent == agents[i]).clicked) filter.agent = std::string(agents[i]);
      ImGui::PopID();
    }
    kit::end_menu();
  }
  ImGui::SameLine(0, 8);
  kit::with_width(230, [&] { kit::search_field(filter.query, "logs-filter", "Filter"); });
  return filter.kind != before.kind || filter.agent != before.agent || filter.query != before.query;
}

void expansion(const LogEvent& event, const std::vector<ProxyRow>& proxies, std::int64_t offset) {
  kit::space(4);
  const auto line = [](std::string_view text) {
    kit::describe(kit::label_wrapped(kit::text(text, kit::Type::Body)), kit::Role::Label, text);
  };
  if (!event.detail.empty()) {
    line("Command");
    kit::FrameLook box;
    box.fill = kit::rgb(0xF2F2F4);
    box.radius = 6;
    box.left = box.right = 10;
    box.top = box.bottom = 8;
    kit::frame(box, [&] {
      const kit::Response r = kit::label_wrapped(kit::text(event.detail, kit::Type::Plain));
      kit::describe(r, kit::Role::Label, event.detail);
    });
  }
  if (!event.reason.empty()) {
    kit::space(4);
    line(event.reason);
  }
  // This line is only for events with nothing else to show. One that belongs to a run gets the
  // request table below instead, even when that table is empty.
  if (event.detail.empty() && event.reason.empty() && !event.run_id) {
    line(fmt::format("{} · {}. Tovrel keeps nothing more about this event.", bouncer::label(event.kind), event.outcome.text()));
  }
  if (event.run_id) {
    // Kept in a named local because the heading receives only a view of the text.
    std::optional<std::string> span;
    // The rows are taken to be in time order, first to last. Requests at 100 and 160 give a span
    // of 60 seconds; a single request, or several within the same second, gives none.
    if (!proxies.empty() && proxies.back().time > proxies.front().time)
      span = bouncer::duration_words(proxies.back().time - proxies.front().time);
    kit::group_heading("Proxied requests", std::nullopt, span ? std::optional<std::string_view>(*span) : std::nullopt);
    static const std::vector<kit::TableColumn> cols = {{1.0f}, {0.7f}, {2.2f}, {1.4f}};
    kit::table_group([&] {
      kit::table_header(cols, {"Time", "Method", "Host", "Status"});
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        const ProxyRow& p = proxies[i];
        ImGui::PushID(static_cast<int>(kit::id_of("proxy-row", i)));
        std::vector<kit::Cell> cells = {grey(bouncer::clock_seconds(p.time, offset)),
                                        kit::CellText{kit::text(p.method, kit::Type::Plain)},
                                        kit::CellText{kit::text(p.host, kit::Type::Plain)},
                                        kit::CellText{kit::text(p.status, kit::Type::Body).color(p.refused ? kRed : kit::colour::text)}};
        const kit::Response r = kit::paint_table_row(cols, cells, kit::Sense::Click, false, kRowHeight, false);
        (void)r;
        ImGui::PopID();
      }
    });
    if (proxies.empty()) {
      kit::space(8);
      kit::space(12);
      constexpr std::string_view kNone = "No proxied requests";
      kit::describe(kit::label(kit::text(kNone, kit::Type::Caption).color(kit::colour::secondary)), kit::Role::Label, kNone);
      kit::space(10);
    }
  }
  kit::space(4);
}

// Returns at most one click for the caller to apply. Nothing in `state` changes here, so a row
// that was just clicked opens or closes in a later frame.
std::optional<Click> draw(const LogsView& view, const State& state, const std::vector<Environment>& environments,
                          std::uint64_t now, std::int64_t offset) {
  std::optional<Click> click;
  const auto& cols = columns_for(view.several_macs);
  if (view.fill != Fill::Rows) {
    empty_table(view.several_macs);
    const bool filtered = view.fill == Fill::FilteredEmpty;
    const int pressed = kit::empty_block(filtered ? "No matches" : "No activity yet", std::nullopt,
                                         filtered ? std::optional<std::string_view>("Clear Filters") : std::nullopt,
                                         std::nullopt);
    // The block answers with the number of the pressed action. "Clear Filters" is passed as the
    // first, and only when filters are what emptied the list.
    if (pressed == 1) click = ClearFilters{};
    return click;
  }
  for (const auto& [title, events] : view.day_groups) {
    // The heading is dimmed only if every event under it comes from a stale environment; a single
    // fresh one keeps it at full strength. Rows are judged one by one further down.
    const bool all_stale = std::all_of(events.begin(), events.end(),
                                       [&](const LogEvent* e) { return stale(environment_of(environments, *e), now); });
    kit::dimmed(all_stale, [&] { kit::group_heading(title, std::nullopt, std::nullopt); });
    kit::table_group([&] {
      // Column titles appear only over today's events. In other groups the top row is marked as
      // first instead, and a page whose newest event is older shows no titles.
      const bool header = title == "Today";
      if (header) kit::table_header(cols, titles(view.several_macs));
      bool first = !header;
      for (const LogEvent* e : events) {
        const std::uint64_t key = e->key();
        const bool open = state.detail_open(key);
        ImGui::PushID(static_cast<int>(kit::id_of("log-row", key)));
        kit::Response r;
        kit::dimmed(stale(environment_of(environments, *e), now), [&] {
          r = kit::paint_table_row(cols, cells_of(*e, view.several_macs, open, offset), kit::Sense::Click, first,
                                   kRowHeight, state.selected == key);
        });
        ImGui::PopID();
        first = false;
        if (r.clicked) click = Toggle{e->run_id, key};
        // Proxies that are not set are passed on as an empty list, which the expansion can draw.
        if (open) expansion(*e, state.proxies ? *state.proxies : std::vector<ProxyRow>{}, offset);
      }
    });
    kit::space(4);
  }
  if (view.can_load_more) {
    kit::space(8);
    if (kit::button_named(std::nullopt, "Load More", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular)
            .clicked)
      click = LoadMore{};
  }
  return click;
}

// An empty `agent` shows all agents. The project and device scope stay as they were, unlike in
// show_activity.
void show_agent(AppHost& app, const std::optional<std::string>& agent) {
  State& s = app.ui_state().logs;
  s.filter.query.clear();
  s.filter.agent = agent;
  s.filter.kind = LogKindFilter::All;
  s.clear_selection();
}

void show_activity(AppHost& app, std::optional<std::uint64_t> activity) {
  // The clicked event shows whatever the page was filtered to before.
  State& s = app.ui_state().logs;
  s.clear_selection();
  s.filter = {};
  s.expanded = 0;
  // The event may not be loaded yet, so only its number is stored here; wide_pane looks for it
  // once there are rows. Without an activity the flag is false and the 0 stored as the number is
  // not used.
  s.pending_select = activity.has_value();
  s.pending_id = activity.value_or(0);
  bouncer::Shared& shared = app.ui_state().bouncer;
  // A scope already on this computer may stay, but any other device is widened to all, since it
  // could hide the activity. The project is cleared for the same reason.
  if (shared.scope.device != bouncer::THIS_MAC) shared.scope.device = bouncer::DeviceScope::all();
  shared.scope.project.reset();
  shared.shown_activity.reset();
  // shown_activity is signed, so a number above the signed 64-bit maximum is left unset instead of
  // being turned negative by the cast.
  if (activity && *activity <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    shared.shown_activity = static_cast<std::int64_t>(*activity);
  }
  shared.cache.dirty = true;
}

void apply(AppHost& app, const Click& click) {
  State& s = app.ui_state().logs;
  bouncer::Shared& shared = app.ui_state().bouncer;
  if (const auto* t = std::get_if<Toggle>(&click)) {
    // A click by hand ends a pending lookup, which could otherwise select another row later.
    s.pending_select = false;
    // Closing drops only the proxies. The selected key stays, so the row remains highlighted after
    // its details are gone.
    if (s.detail_open(t->key)) {
      s.proxies.reset();
      return;
    }
    s.selected = t->key;
    s.expanded = t->key;
    // An event without a run gets an empty list, not an unset one, and no requests are fetched for
    // it.
    s.proxies = t->run_id ? bouncer_load::proxied_requests(app, *t->run_id) : std::vector<ProxyRow>{};
  } else if (std::holds_alternative<LoadMore>(click)) {
    // The first press always asks for at least two pages: counts of 0 and 1 both become 2, and
    // after that each press adds one, as from 3 to 4. Clearing `loaded` marks the cached data as
    // due for loading again.
    shared.cache.pages = std::max<std::uint32_t>(2, shared.cache.pages + 1);
    shared.cache.loaded = false;
  } else {
    // Resets everything that narrowed() looks at, the scope included; resetting the filter alone
    // could leave the page still saying "No matches".
    s.filter = {};
    s.clear_selection();
    shared.scope.project.reset();
    shared.scope.device = bouncer::DeviceScope::all();
  }
}

void wide_pane(AppHost& app, const std::function<void()>& banners) {
  const std::uint64_t now = app.unix_now();
  const std::int64_t offset = bouncer::local_offset(now);
  State& s = app.ui_state().logs;
  bouncer::Shared& shared = app.ui_state().bouncer;
  const bouncer::BouncerData& data = shared.cache.data;
  columns::wide_toolbar("Logs", "", [] {});
  columns::wide_inset([&] {
    bool changed = scope_bar::bouncer_bar(shared.scope, data.environments, data.projects, now, offset);
    kit::space(6);
    // filter_bar stands on the left of || so that it runs every time; the other way round, a
    // change in the scope bar would skip drawing it for that frame.
    changed = filter_bar(s.filter, data.log_agents(shared.scope.device)) || changed;
    if (changed) {
      // The selected row may no longer be in the list, so it is dropped along with its loaded
      // requests.
      s.selected.reset();
      s.proxies.reset();
      app.repaint();
    }
  });
  banners();
  const LogsView view = build_view(data, shared.scope, s.filter, now, offset);
  // Tried again in each frame while nothing is selected, so an activity that arrives with a later
  // load is still found. It only highlights the row and does not load its requests.
  if (s.pending_select && !s.selected && view.fill == Fill::Rows) {
    for (const auto& [title, events] : view.day_groups) {
      const auto found = std::find_if(events.begin(), events.end(), [&](const LogEvent* e) {
        // The origin's kind is checked along with the number, so an event of another kind with an
        // equal number is not picked.
        return e->origin.kind == bouncer::EventOrigin::Kind::Activity && e->origin.number == s.pending_id;
      });
      if (found != events.end()) {
        s.selected = (*found)->key();
        break;
      }
    }
  }
  std::optional<Click> click;
  columns::wide_body("bouncer-logs", [&] { click = draw(view, s, data.environments, now, offset); });
  // Applied after the body is drawn, when the view's event pointers are no longer needed. The
  // `logs::` is required: Click is a std::variant, so an unqualified call would also consider
  // std::apply.
  if (click) logs::apply(app, *click);
}

}  // namespace tovrel::desktop::ui::logs
