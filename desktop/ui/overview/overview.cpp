/*
 * Builds and draws the page that sums up seven days of bouncer activity, then carries out what was
 * clicked on it. wide_pane lets the scope bar change the shared scope first, OverviewView::of
 * turns the cached data into values for that scope, and draw lays them out. The clickable sections
 * share one optional action, which a later click in the same frame would overwrite. perform runs
 * once the body is finished, because it changes the scope and moves to other places.
 */
#include "desktop/ui/overview/overview.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/agents_page/agents_state.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/scope_bar.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/tables.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"

namespace tovrel::desktop::ui::overview {
namespace {

using bouncer::Attention;
using bouncer::DeviceScope;

// Indexed by days since 1 January 1970 modulo 7; that day was a Thursday, so the list has to start
// with Thu.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
// In seconds and compared with >=, so a report exactly 86400 seconds old is not stale yet; one
// second more makes it stale.
constexpr std::uint64_t kStaleReport = 86401;
constexpr std::uint64_t kAsksOftenMinRuns = 10;
constexpr float kRowHeight = 40;

// Rounds down instead of towards zero; b must not be 0. For -1 and 86400 the built-in quotient is
// 0 with remainder -1, the signs differ, and the result becomes -1: the day before day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::vector<kit::ChartBar> bars_of(const bouncer::Totals& totals, std::uint64_t now, std::int64_t offset) {
  std::vector<kit::ChartBar> out;
  for (int i = 6; i >= 0; --i) {
    kit::ChartBar bar;
    if (i == 0) {
      bar.label = "Today";
    } else {
      // With now 1000000 and offset 0, yesterday (i = 1) gives 913600 / 86400, rounded down to day
      // 10; 10 % 7 is 3, which is Sun. The added 7 keeps the index within 0 to 6 for a negative
      // day, whose remainder is negative.
      const std::int64_t day = floor_div(static_cast<std::int64_t>(now) + offset - i * 86400, 86400);
      bar.label = std::string(kWeekdays[static_cast<std::size_t>(((day % 7) + 7) % 7)]);
    }
    const auto& d = totals.days[static_cast<std::size_t>(i)];
    // Stops at 0 when asks outnumber runs, so the difference cannot wrap: 5 runs with 3 asks give
    // 2, 3 runs with 5 asks give 0.
    bar.allowed = d.runs > d.asked ? d.runs - d.asked : 0;
    bar.asked = d.asked;
    out.push_back(std::move(bar));
  }
  return out;
}

EnvRow env_row(const bouncer::BouncerData& data, const bouncer::Environment& env, std::uint64_t now, std::int64_t offset) {
  EnvRow row;
  row.title = env.name;
  row.scope = env.scope;
  row.this_mac = env.scope == bouncer::THIS_MAC;
  // now is unsigned, so it is compared before the subtraction: a report stamped later than now
  // would otherwise wrap and look extremely old.
  const bool old = env.last_report && now >= *env.last_report && now - *env.last_report >= kStaleReport;
  row.stale = env.unreadable || old;
  const auto stats = data.env_stats.find(env.scope);
  if (stats != data.env_stats.end()) {
    row.detail = fmt::format("{} runs", stats->second.runs);
    // An unreadable environment loses its run count even if statistics exist; only a readable one
    // can get the date of an old report added.
    if (env.unreadable) row.detail = "Never reported";
    else if (env.last_report && now > *env.last_report && now - *env.last_report > bouncer::kReportStaleSeconds)
      row.detail = fmt::format("{} \u00b7 {}", row.detail, bouncer::day_month(*env.last_report, offset));
  } else if (env.unreadable) {
    row.detail = "Never reported";
  } else {
    row.detail = env.hint.value_or("—");
  }
  return row;
}

// Asking often means at least a quarter of the runs: with 20 runs, 5 asks qualify and 4 do not.
// Cloud agents and unknown run counts never qualify.
bool asks_often(const bouncer::AgentLine& line) {
  return !line.is_cloud && line.runs_week && *line.runs_week >= kAsksOftenMinRuns &&
         static_cast<double>(*line.runs_week) * 0.25 <= static_cast<double>(line.asked);
}

// runs only tells whether the numbers are known; value is what gets printed. A known 0 therefore
// shows as 0, not as a dash.
std::string count_or_dash(const std::optional<std::uint64_t>& runs, std::uint64_t value) {
  return runs ? std::to_string(value) : std::string("—");
}

void small_grey(std::string_view s) {
  kit::describe(kit::label(kit::text(s, kit::Type::Caption).color(kit::colour::secondary)), kit::Role::Label, s);
}

}  // namespace

// runs must not be 0, as it is the divisor; the callers here test that first. 1 of 8 is 12.5 and
// gives 13%.
std::string percent(std::uint64_t count, std::uint64_t runs) {
  return fmt::format("{}%", std::llround(static_cast<double>(count) * 100.0 / static_cast<double>(runs)));
}

// The figures, chart and environment rows follow only the chosen device, while the empty state,
// attention items and agent lines get the whole scope, project included. Agent lines are copied
// into the view.
OverviewView OverviewView::of(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope, std::uint64_t now,
                              std::int64_t offset) {
  OverviewView v;
  v.totals = data.totals(scope.device);
  v.day_bars = bars_of(v.totals, now, offset);
  for (const auto* env : data.environments_in(scope.device)) v.environment_rows.push_back(env_row(data, *env, now, offset));
  v.empty = data.overview_empty(scope);
  v.attention_items = data.attention(scope, now);
  for (const auto* line : data.agents_in(scope)) v.agent_lines.push_back(*line);
  // Counts all the environments in the data, not just those in scope, so narrowing to one computer
  // keeps the environment section and column.
  v.several_macs = data.environments.size() > 1;
  v.remote_access_on = data.route_on;
  return v;
}

void figures(const bouncer::Totals& t) {
  // Five tiles leave four gaps of 8, the 32 taken off: an available width of 832 gives 160 for
  // each tile.
  const float width = std::floor((kit::available_width() - 32) / 5);
  const bool known = t.runs.has_value();
  const std::uint64_t runs = t.runs.value_or(0);
  auto share = [&](std::uint64_t n) -> std::optional<std::string> {
    if (!known || runs == 0) return std::nullopt;
    return percent(n, runs);
  };
  // Kept in locals because opt returns a view into the string it is given, which has to live until
  // its tile is drawn.
  const auto allowed = share(t.auto_allowed), asked = share(t.asked);
  auto opt = [](const std::optional<std::string>& s) { return s ? std::optional<std::string_view>(*s) : std::nullopt; };
  kit::figure_tile("Runs", count_or_dash(t.runs, runs), std::nullopt, width);
  ImGui::SameLine(0, 8);
  kit::figure_tile("Allowed by bouncer", count_or_dash(t.runs, t.auto_allowed), opt(allowed), width);
  ImGui::SameLine(0, 8);
  kit::figure_tile("Asked you", count_or_dash(t.runs, t.asked), opt(asked), width);
  ImGui::SameLine(0, 8);
  kit::figure_tile("Denied", count_or_dash(t.runs, t.denied), std::nullopt, width);
  ImGui::SameLine(0, 8);
  kit::figure_tile("Median answer", t.median_text(), std::nullopt, width);
}

void attention(const std::vector<Attention>& items, std::int64_t offset, std::optional<Action>& action) {
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    if (items.empty()) {
      s.row([&] {
        kit::icon_tile_sized(kit::Icon::Check, kit::rgb(0x34C759), 14);
        ImGui::SameLine(0, 4);
        kit::describe(kit::label(kit::text("Nothing needs you", kit::Type::Body)), kit::Role::Label, "Nothing needs you");
      });
      return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Attention& item = items[i];
      if (i > 0) s.separator();
      const std::string title = item.title(), detail = item.detail(offset);
      // The position is part of the id, so two items with the same text still take their clicks
      // separately.
      ImGui::PushID(static_cast<int>(kit::id_of("attention", i)));
      const kit::Response r = s.clickable_row(fmt::format("{}, {}", title, detail), [&] {
        const bool waitingish = item.kind == Attention::Kind::AsksOften || item.kind == Attention::Kind::Waiting;
        const kit::Icon icon = item.kind == Attention::Kind::NotReporting ? kit::Icon::Clock : kit::Icon::Warning;
        const ImU32 fill = item.kind == Attention::Kind::NotReporting ? kit::rgb(0x8E8E93)
                           : waitingish                               ? kit::rgb(0xFF9500)
                                                                      : kit::rgb(0xFF3B30);
        kit::icon_tile_sized(icon, fill, 22);
        ImGui::SameLine();
        ImGui::BeginGroup();
        kit::label(kit::text(title, kit::Type::Body).weighted(560));
        if (item.kind == Attention::Kind::Production) {
          ImGui::SameLine();
          kit::cap("Production", true);
        }
        kit::space(1);
        kit::label(kit::text(detail, kit::Type::Caption).color(kit::colour::secondary));
        ImGui::EndGroup();
      });
      ImGui::PopID();
      if (r.clicked) action = Open{item};
    }
  });
}

void environments(const std::vector<EnvRow>& rows, std::optional<Action>& action) {
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const EnvRow& row = rows[i];
      if (i > 0) s.separator();
      ImGui::PushID(static_cast<int>(i));
      const kit::Response r = s.clickable_row(fmt::format("{}, {}", row.title, row.detail), [&] {
        // Only the content is dimmed; the row around it still takes the click, so a stale
        // environment can be chosen as the scope.
        kit::dimmed(row.stale, [&] {
          kit::label(kit::text(row.title, kit::Type::Body));
          if (row.this_mac) {
            ImGui::SameLine();
            kit::cap_toned("This computer", kit::Tone::Info);
          }
          kit::label(kit::text(row.detail, kit::Type::Caption).color(kit::colour::secondary));
        });
      });
      ImGui::PopID();
      if (r.clicked) action = ScopeTo{row.scope};
    }
  });
}

// several_macs picks the columns, the header and the cells together: five with the environment,
// four without. A column added to one has to be added to the others, or they no longer match.
void agents(const OverviewView& view, std::uint64_t now, std::int64_t offset, std::optional<Action>& action) {
  static const std::vector<kit::TableColumn> one = {{2.6f}, {0.8f, true}, {0.9f, true}, {1.3f}};
  static const std::vector<kit::TableColumn> many = {{2.2f}, {1.8f}, {0.8f, true}, {0.9f, true}, {1.3f}};
  const auto& cols = view.several_macs ? many : one;
  kit::table_group([&] {
    if (view.several_macs) kit::table_header(cols, {"Agent", "Environment", "Runs", "Asks You", "Last Active"});
    else kit::table_header(cols, {"Agent", "Runs", "Asks You", "Last Active"});
    for (std::size_t i = 0; i < view.agent_lines.size(); ++i) {
      const auto& line = view.agent_lines[i];
      std::vector<kit::Cell> cells;
      cells.push_back(kit::CellAgent{line.name, line.name, line.is_cloud});
      if (view.several_macs) cells.push_back(kit::CellText{kit::text(line.where_name, kit::Type::Body).color(kit::colour::secondary)});
      cells.push_back(kit::CellText{kit::text(line.runs_week ? std::to_string(*line.runs_week) : "—", kit::Type::Body)});
      kit::Styled asks = kit::text(line.runs_week && *line.runs_week > 0 ? percent(line.asked, *line.runs_week) : "—",
                                   kit::Type::Body);
      if (asks_often(line)) asks.weighted(560).color(kit::rgb(0xA65200));
      cells.push_back(kit::CellText{std::move(asks)});
      const std::string status = line.status_text(now, offset);
      // Waiting wins over activity, so a waiting agent shows a warning even while it is active.
      // The next test compares displayed words and depends on status_text returning exactly
      // "Active now".
      if (line.waits) cells.push_back(kit::CellStatus{status, kit::Tone::Warn});
      else if (status == "Active now") cells.push_back(kit::CellStatus{status, kit::Tone::Good});
      else cells.push_back(kit::CellText{kit::text(status, kit::Type::Body).color(kit::colour::secondary)});
      ImGui::PushID(static_cast<int>(kit::id_of("overview-agent", i)));
      const kit::Response r = kit::paint_table_row(cols, cells, kit::Sense::Click, false, kRowHeight, false);
      ImGui::PopID();
      if (r.clicked) action = OpenAgent{line.scope, line.agent_ref};
    }
  });
  if (view.agent_lines.empty()) {
    kit::space(10);
    small_grey("No agent in this scope");
    kit::space(12);
  }
}

std::optional<Action> draw(const OverviewView& view, std::uint64_t now, std::int64_t offset) {
  std::optional<Action> action;
  // Without agents the figures are still drawn above the invitation; the other empty state below
  // replaces the whole page body, figures included.
  if (view.empty && view.empty->kind == bouncer::OverviewEmpty::Kind::NoAgents) {
    figures(view.totals);
    kit::space(14);
    const int pressed = kit::empty_block("No runs yet", std::string_view("Connect an agent to see its runs here."),
                                         std::string_view("Connect an Agent…"),
                                         view.remote_access_on ? std::nullopt : std::optional<std::string_view>("Turn On Remote Access"));
    // empty_block reports the pressed button by its number. The second button is offered only
    // while remote access is off, so 2 cannot come otherwise.
    if (pressed == 1) action = ConnectAgent{};
    if (pressed == 2) action = TurnOnRemoteAccess{};
    return action;
  }
  if (view.empty) {
    const std::string title = fmt::format("No runs in {}", bouncer::clip(view.empty->project));
    const std::string body = bouncer::last_run_line(view.empty->last_run, offset);
    if (kit::empty_block(title, std::string_view(body), std::string_view("Show All Projects"), std::nullopt) == 1)
      action = ShowAllProjects{};
    return action;
  }
  figures(view.totals);
  const float half = (kit::available_width() - ImGui::GetStyle().ItemSpacing.x) / 2;
  const float top = ImGui::GetCursorPosY();
  float bottom = top;
  ImGui::BeginGroup();
  kit::with_width(half, [&] {
    kit::group_heading("Runs per day", std::nullopt, std::nullopt);
    kit::table_group([&] { kit::day_chart(view.day_bars); });
  });
  ImGui::EndGroup();
  bottom = std::max(bottom, ImGui::GetCursorPosY());
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  ImGui::BeginGroup();
  kit::with_width(half, [&] {
    const auto n = static_cast<std::uint64_t>(view.attention_items.size());
    kit::group_heading("Needs attention", n ? std::optional<std::uint64_t>(n) : std::nullopt, std::nullopt);
    attention(view.attention_items, offset, action);
  });
  ImGui::EndGroup();
  bottom = std::max(bottom, ImGui::GetCursorPosY());
  // The next heading goes below the taller of the two columns: if the left one ends at 320 and the
  // right one at 260, it starts at 320.
  ImGui::SetCursorPosY(bottom);
  kit::group_heading("Agents", static_cast<std::uint64_t>(view.agent_lines.size()), std::nullopt);
  agents(view, now, offset, action);
  if (view.several_macs) {
    kit::group_heading("Environments", std::nullopt, std::nullopt);
    environments(view.environment_rows, action);
  }
  kit::space(10);
  std::string notes = "Allowed by bouncer: runs that did not ask you.\nMedian answer: the time you took to answer.";
  if (view.several_macs) {
    notes += "\nAcross computers the median is each computer's median, weighted by its answers.";
    notes += "\nOther computers count from their reports; allowed runs are approximate.";
  }
  if (view.totals.incomplete) notes += "\nA computer on an older Tovrel reports no numbers: it counts as —.";
  kit::hspace(2);
  kit::help_button("these numbers", notes);
  ImGui::SameLine();
  small_grey("The last 7 days");
  return action;
}

void perform(AppHost& app, const Action& action) {
  // A reference to the window's own scope: what is assigned here shows in the next frame, since
  // the current view was built before the click.
  bouncer::ActivityScope& scope = app.ui_state().bouncer.scope;
  if (std::holds_alternative<ConnectAgent>(action) || std::holds_alternative<TurnOnRemoteAccess>(action)) {
    // No remote-access node runs in this build, so turning it on starts on the agents
    // page, as without a node; connecting a host starts there too.
    sidebar::navigate(app, Agents{});
  } else if (std::holds_alternative<ShowAllProjects>(action)) {
    // Drops only the project filter; a chosen device stays chosen.
    scope.project.reset();
  } else if (const auto* open = std::get_if<Open>(&action)) {
    // Items about one computer narrow the scope to it, while waiting decisions leave the scope
    // alone. NotReporting stays on this page; the others move on.
    switch (open->item.kind) {
      case Attention::Kind::NotReporting:
        scope.device = open->item.scope;
        break;
      case Attention::Kind::Production:
      case Attention::Kind::AsksOften:
        scope.device = open->item.scope;
        logs::show_agent(app, open->item.kind == Attention::Kind::Production ? open->item.agent : open->item.name);
        sidebar::navigate(app, Logs{});
        break;
      case Attention::Kind::Waiting:
        sidebar::navigate(app, Decisions{});
        break;
    }
  } else if (const auto* agent = std::get_if<OpenAgent>(&action)) {
    scope.device = agent->scope;
    sidebar::navigate(app, Agents{});
    agents::open_page(app, agent->agent);
  } else if (const auto* to = std::get_if<ScopeTo>(&action)) {
    scope.device = to->scope;
  }
}

void wide_pane(AppHost& app, std::uint64_t waiting, const std::function<void()>& banners) {
  // Read once, so that stale reports, day labels and activity texts in one frame refer to the same
  // moment.
  const std::uint64_t now = app.unix_now();
  const std::int64_t offset = bouncer::local_offset(now);
  bouncer::Shared& shared = app.ui_state().bouncer;
  const bouncer::BouncerData& data = shared.cache.data;
  columns::wide_toolbar("Overview", "Last 7 days", [] {});
  columns::wide_inset([&] {
    // The bar may change shared.scope, so it has to run before the view is built; this frame then
    // already draws the new scope.
    if (scope_bar::bouncer_bar(shared.scope, data.environments, data.projects, now, offset)) app.repaint();
  });
  OverviewView view = OverviewView::of(data, shared.scope, now, offset);
  // The waiting count comes from the caller, not from the cached data, so its item is added after
  // the view is built.
  if (waiting != 0) {
    Attention w;
    w.kind = Attention::Kind::Waiting;
    w.count = waiting;
    view.attention_items.insert(view.attention_items.begin(), std::move(w));
  }
  std::optional<Action> action;
  columns::wide_body("bouncer-overview", [&] {
    banners();
    action = draw(view, now, offset);
  });
  if (action) perform(app, *action);
}

}  // namespace tovrel::desktop::ui::overview
