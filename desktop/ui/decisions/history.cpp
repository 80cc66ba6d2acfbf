/*
 * Turns logged decisions into the history list, paints its rows and the waiting rows, and draws
 * the detail of one past decision. HistoryView::of scopes, filters, sorts, caps and groups the
 * events, draw_history paints that view, and what the user picks comes back as a HistoryAction
 * instead of being applied here. The caller therefore owns the filter, agent and selection, and a
 * key from a Select can be turned back into its event with find. Days and clock times are worked
 * out from seconds since the epoch plus a local offset in seconds, so one offset has to be used
 * throughout a view for its groups and times to agree.
 */
#include "desktop/ui/decisions/history.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::decisions_bouncer {
namespace {

using Outcome = bouncer::LogOutcome::Kind;

// The position of a word is the filter value: segments draws and returns these indices and
// segment_admits switches on them, so a reordering here must be matched there.
constexpr std::array<std::string_view, 4> kSegments = {"All", "Asked You", "Automatic", "Denied"};
// Starts at Thursday because day 0 of the epoch, 1 January 1970, was a Thursday; when_text indexes
// it with the day number modulo 7.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

// Number of the local day, counted from the epoch. The time is capped before the cast, since a
// larger unsigned value would turn negative, and a sum that overflows with a positive offset stays
// at the maximum.
std::int64_t local_day(std::uint64_t t, std::int64_t offset) {
  const std::int64_t capped = static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::int64_t>::max()));
  std::int64_t local = 0;
  if (__builtin_add_overflow(capped, offset, &local)) local = offset > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  // Rounds down rather than toward zero, so the seconds just before the epoch belong to day -1:
  // local = -1 gives (-1 - 86399) / 86400 = -1, where plain division would give 0.
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

// Seconds since local midnight, within 0 to 86399. The second modulo brings a negative remainder
// back into range: -1 becomes 86399, the last second of the day before.
std::int64_t local_seconds_of_day(std::uint64_t t, std::int64_t offset) {
  const std::int64_t capped = static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::int64_t>::max()));
  std::int64_t local = 0;
  if (__builtin_add_overflow(capped, offset, &local)) local = 0;
  return ((local % 86400) + 86400) % 86400;
}

HistoryRow row_of(const LogEvent& e, std::uint64_t now, std::int64_t offset) {
  HistoryRow r;
  r.agent = e.agent_name.value_or("An agent");
  r.title = fmt::format("{} · {}", r.agent, e.items.value_or("A credential"));
  r.place = e.device_name;
  r.outcome_text = e.outcome.text();
  r.when = when_text(e.time, now, offset);
  r.key = e.key();
  r.remote = e.is_cloud;
  r.alert = e.outcome.refused();
  return r;
}

// The centre lies 0.3 of the diameter inside the lower right corner while the radius is 0.5, so
// the badge overhangs the avatar by 0.2 of its diameter. A 28 pixel avatar gets a badge of about
// 15 pixels, and 11 is the least.
void paint_remote_badge(ImDrawList* dl, const ImRect& avatar) {
  const float d = std::max(0.54f * avatar.GetWidth(), 11.0f);
  const ImVec2 c(avatar.Max.x - 0.3f * d, avatar.Max.y - 0.3f * d);
  dl->AddCircleFilled(c, d / 2, IM_COL32(255, 255, 255, 255));
  const float g = d * 0.66f / 2;
  kit::paint_icon(dl, ImRect(c.x - g, c.y - g, c.x + g, c.y + g), kit::Icon::Cloud, IM_COL32(0, 122, 255, 255));
}

// Selection wins over hover for the fill, while the focus outline is tested separately and drawn
// last, so it shows on a selected row too.
void row_frame(ImDrawList* dl, const kit::Response& r, bool selected) {
  if (selected) dl->AddRectFilled(r.rect.Min, r.rect.Max, IM_COL32(10, 108, 255, 255), 8);
  else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, IM_COL32(247, 247, 248, 255), 8);
  if (r.has_focus) dl->AddRect(r.rect.Min, r.rect.Max, IM_COL32(0, 122, 255, 255), 8, 0, 2);
}

// Returns a segment only when a click changes the filter; a click on the current one gives none.
std::optional<std::uint8_t> segments(std::uint8_t current) {
  std::optional<std::uint8_t> chosen;
  // Whole-pixel cells with 2 pixels of track at either end: 300 available gives floor(296 / 4) =
  // 74 per cell and a track of 4 * 74 + 4 = 300. Below 24 per cell the control stops shrinking and
  // may exceed the column.
  const float w = std::max(std::floor((kit::available_width() - 4) / 4), 24.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + 4 * w + 4, at.y + 22), IM_COL32(235, 235, 237, 255), 7);
  for (std::uint8_t i = 0; i < 4; ++i) {
    const ImRect rect(ImVec2(at.x + 2 + i * w, at.y), ImVec2(at.x + 2 + (i + 1) * w, at.y + 22));
    kit::Response r = kit::interact(rect, kit::id_of("history-filter", i), kit::Sense::Click);
    kit::AccessNode& n = kit::describe(r, kit::Role::SelectableItem, kSegments[i]);
    n.selected = i == current;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (i == current) dl->AddRectFilled(ImVec2(rect.Min.x, rect.Min.y + 2), ImVec2(rect.Max.x, rect.Max.y - 2), IM_COL32(255, 255, 255, 255), 5);
    if (r.has_focus) dl->AddRect(rect.Min, rect.Max, IM_COL32(0, 122, 255, 255), 5, 0, 2);
    const kit::Galley g = kit::galley(kit::text(kSegments[i], kit::Type::Caption));
    g.paint(dl, ImVec2(rect.GetCenter().x - g.width() / 2, rect.GetCenter().y - g.height() / 2), kDark);
    if (r.clicked && i != current) chosen = i;
  }
  // The cells are placed by absolute rectangles, so this item reserves the control's space in the
  // layout for what follows.
  ImGui::Dummy(ImVec2(4 * w + 4, 22));
  return chosen;
}

}  // namespace

bool in_history(const LogEvent& e) {
  return e.kind == bouncer::LogKind::Run &&
         (e.origin.kind == bouncer::EventOrigin::Kind::LogRow || e.origin.kind == bouncer::EventOrigin::Kind::FeedUse);
}

// A scope without a project admits every project; otherwise the names must be equal, so an event
// with an empty project fails any named one.
bool in_scope(const LogEvent& e, const ActivityScope& scope) {
  if (!scope.device.admits(e.scope)) return false;
  return !scope.project || *scope.project == e.project;
}

// The automatic group includes denials by the bouncer, so it is not limited to allowed runs.
// Segment 3 relies on the same refused() test that turns a row's outcome red. A value outside 0 to
// 3 admits nothing.
bool segment_admits(std::uint8_t segment, const bouncer::LogOutcome& outcome) {
  const Outcome k = outcome.kind;
  switch (segment) {
    case 0: return true;
    case 1:
      return k == Outcome::AllowedByYou || k == Outcome::AllowedOn || k == Outcome::DeniedByYou ||
             k == Outcome::DeniedOn || k == Outcome::NoAnswer;
    case 2: return k == Outcome::AllowedByBouncer || k == Outcome::DeniedByBouncer;
    case 3: return outcome.refused();
    default: return false;
  }
}

std::string when_text(std::uint64_t time, std::uint64_t now, std::int64_t offset) {
  const std::int64_t day = local_day(time, offset);
  const std::int64_t ago = local_day(now, offset) - day;
  // Counts calendar days, not 24 hour spans, so all of yesterday shows a clock time, and so does a
  // time ahead of now, whose difference is negative.
  if (ago <= 1) {
    const std::int64_t s = local_seconds_of_day(time, offset);
    return fmt::format("{:02}:{:02}", s / 3600, (s / 60) % 60);
  }
  // Stops at six days because the seventh would repeat today's weekday. Day 20000 gives 20000 % 7
  // = 1, "Fri"; the added 7 keeps the index valid for days before the epoch.
  if (ago <= 6) return std::string(kWeekdays[static_cast<std::size_t>(((day % 7) + 7) % 7)]);
  return bouncer::day_month(time, offset);
}

HistoryView HistoryView::of(const std::vector<LogEvent>& events, const ActivityScope& scope, std::uint8_t filter,
                            const std::optional<std::string>& agent, std::uint64_t now, std::int64_t offset) {
  HistoryView v;
  std::vector<const LogEvent*> kept;
  for (const auto& e : events) {
    if (!in_history(e) || !in_scope(e, scope)) continue;
    // Names are gathered before the outcome and agent filters, so the agent menu keeps offering
    // the other agents while one is chosen, and `empty` does not change with the filters.
    if (e.agent_name) v.agent_names.push_back(*e.agent_name);
    if (!segment_admits(filter, e.outcome)) continue;
    // With an agent chosen, an event that carries no agent name differs from it and is dropped.
    if (agent && e.agent_name != agent) continue;
    kept.push_back(&e);
  }
  std::sort(v.agent_names.begin(), v.agent_names.end());
  v.agent_names.erase(std::unique(v.agent_names.begin(), v.agent_names.end()), v.agent_names.end());
  v.empty = v.agent_names.empty();
  // Must come before the cut, so that the newest rows survive it, and before the grouping, which
  // needs descending times. Events with equal times keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const LogEvent* a, const LogEvent* b) { return a->time > b->time; });
  if (kept.size() > kHistoryRows) kept.resize(kHistoryRows);
  const std::int64_t today = local_day(now, offset);
  for (const LogEvent* e : kept) {
    const std::int64_t ago = today - local_day(e->time, offset);
    const char* title = ago <= 0 ? "Today" : ago == 1 ? "Yesterday" : "Earlier";
    // Descending times make the day distance only grow, so each title forms one unbroken run and
    // comparing with the last group is enough. Times ahead of now fall under "Today".
    if (v.groups.empty() || v.groups.back().first != title) v.groups.emplace_back(title, std::vector<HistoryRow>{});
    v.groups.back().second.push_back(row_of(*e, now, offset));
  }
  return v;
}

// Applies the scope but not the outcome or agent filter, so a selected decision is still found
// after a filter hides its row. The result points into the caller's vector and holds only while
// that is unchanged; null means no event in scope has the key.
const LogEvent* find(const std::vector<LogEvent>& events, const ActivityScope& scope, std::uint64_t key) {
  for (const auto& e : events) {
    if (in_history(e) && in_scope(e, scope) && e.key() == key) return &e;
  }
  return nullptr;
}

// Returns at most one action per frame; if several controls report one, the last drawn wins.
std::optional<HistoryAction> draw_history(const HistoryView& view, const HistoryState& state, bool nothing_waits,
                                          const std::vector<std::string>& notes) {
  // The early returns below need the filters at rest. With a filter set, the controls stay on
  // screen even for an empty view, so the user can undo it.
  const bool at_rest = state.filter == 0 && !state.agent;
  const auto draw_notes = [&] {
    for (const auto& n : notes) columns::list_note(n);
  };
  if (nothing_waits && view.empty && at_rest) {
    kit::space(40);
    ImGui::Indent(16);  // as the list's title, not against the column's edge
    kit::label(kit::text("No decisions yet", kit::Type::Heading).color(kDark));
    ImGui::Unindent(16);
    draw_notes();
    return std::nullopt;
  }
  if (!nothing_waits && view.empty && at_rest) {
    draw_notes();
    return std::nullopt;
  }
  std::optional<HistoryAction> action;
  if (nothing_waits && !view.empty) {
    kit::space(8);
    kit::label(kit::text("Nothing waits for you", kit::Type::Body).weighted(560).color(kDark));
  }
  kit::space(10);
  kit::label(kit::text("History", kit::Type::Callout).weighted(560).color(kGrey));
  kit::space(4);
  if (auto s = segments(state.filter)) action = history_action::SetFilter{*s};
  kit::space(6);
  std::vector<std::optional<std::string>> values{std::nullopt};
  for (const auto& n : view.agent_names) values.emplace_back(n);
  // The chosen agent may have no event in this scope; adding it keeps the current choice visible
  // and marked in the menu.
  if (state.agent && std::find(view.agent_names.begin(), view.agent_names.end(), *state.agent) == view.agent_names.end()) {
    values.emplace_back(*state.agent);
  }
  const std::string face = state.agent ? *state.agent : std::string("All Agents");
  if (kit::begin_menu(kit::id_of("history-agent"), face, 200)) {
    for (const auto& v : values) {
      // An unset value stands for all agents, and picking the entry that is already current
      // produces no action.
      if (kit::menu_item(v ? *v : std::string("All Agents"), v == state.agent).clicked && v != state.agent) {
        action = history_action::SetAgent{v};
      }
    }
    kit::end_menu();
  }
  if (view.groups.empty()) columns::list_note("No decisions match.");
  for (const auto& [title, rows] : view.groups) {
    kit::space(6);
    kit::label(kit::text(title, kit::Type::Caption).weighted(560).color(kGrey));
    for (const auto& r : rows) {
      ImGui::PushID(kit::id_of("history-row", r.key));
      const kit::Response row = history_row(r, state.selected == r.key);
      if (row.clicked || kit::arrow_arrival(row.id)) action = history_action::Select{r.key};
      ImGui::PopID();
    }
  }
  draw_notes();
  return action;
}

// The accessible description is set before the visibility check, so a row scrolled out of view is
// still described and only its painting is skipped.
kit::Response history_row(const HistoryRow& row, bool selected) {
  kit::Response r = kit::allocate(ImVec2(kit::available_width(), 62), kit::Sense::Click, kit::id_of("history-row", row.key));
  kit::AccessNode& n = kit::describe(r, kit::Role::SelectableItem,
                                     fmt::format("{}, {}, {}, {}", row.title, row.place, row.outcome_text, row.when));
  n.selected = selected;
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  row_frame(dl, r, selected);
  const ImRect avatar(ImVec2(r.rect.Min.x + 8, r.rect.Min.y + 10), ImVec2(r.rect.Min.x + 36, r.rect.Min.y + 38));
  kit::paint_avatar(avatar, row.agent);
  if (row.remote) paint_remote_badge(dl, avatar);
  if (selected) dl->AddCircle(avatar.GetCenter(), 15.5f, IM_COL32(255, 255, 255, 255), 0, 1.5f);
  const ImU32 primary = selected ? IM_COL32(255, 255, 255, 255) : kDark;
  const ImU32 secondary = selected ? IM_COL32(255, 255, 255, 209) : kGrey;
  const kit::Galley when = kit::galley(kit::text(row.when, kit::Type::Caption));
  when.paint(dl, ImVec2(r.rect.Max.x - 8 - when.width(), r.rect.Min.y + 10), secondary);
  const float x = avatar.Max.x + 10;
  // The time is measured first and the title gets the rest: in a 300 pixel row with a 40 pixel
  // time, 300 - 8 - 40 - 8 - 46 = 198. The lines below it run to the right margin.
  const float title_w = std::max(10.0f, r.rect.Max.x - 8 - when.width() - 8 - x);
  float y = r.rect.Min.y + 8;
  const kit::Galley t = kit::galley_cut(kit::text(row.title, kit::Type::Body).weighted(500), title_w);
  t.paint(dl, ImVec2(x, y), primary);
  y += t.height() + 1;
  const kit::Galley p = kit::galley_cut(kit::text(row.place, kit::Type::Callout), r.rect.Max.x - 8 - x);
  p.paint(dl, ImVec2(x, y), secondary);
  y += p.height() + 1;
  // The red gives way on a selected row, where the text is light on the blue fill.
  const ImU32 outcome = row.alert && !selected ? IM_COL32(200, 30, 30, 255) : secondary;
  kit::galley_cut(kit::text(row.outcome_text, kit::Type::Caption), r.rect.Max.x - 8 - x).paint(dl, ImVec2(x, y), outcome);
  return r;
}

kit::Response decision_row(const decisions::ListRow& row, bool selected) {
  kit::Response r = kit::allocate(ImVec2(kit::available_width(), 48), kit::Sense::Click);
  std::string label = fmt::format("{}, {}{}", row.title, row.subtitle, row.production ? ", production" : "");
  if (row.time_left) label += fmt::format(", {} left", *row.time_left);
  kit::AccessNode& n = kit::describe(r, kit::Role::SelectableItem, label);
  n.selected = selected;
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  row_frame(dl, r, selected);
  const bool avatar = std::holds_alternative<std::string>(row.mark.look);
  const float size = avatar ? 28 : 32;
  const float cy = r.rect.GetCenter().y;
  const ImRect mark(ImVec2(r.rect.Min.x + 8, cy - size / 2), ImVec2(r.rect.Min.x + 8 + size, cy + size / 2));
  decisions::paint_mark(mark, row.mark);
  if (row.remote) paint_remote_badge(dl, mark);
  if (selected) {
    // The avatar test comes first so that std::get is not reached when the look holds a string,
    // which would make it throw.
    const bool round = avatar || std::get<kit::Tile>(row.mark.look).round;
    if (round) dl->AddCircle(mark.GetCenter(), size / 2 + 1.5f, IM_COL32(255, 255, 255, 255), 0, 1.5f);
    else dl->AddRect(mark.Min, mark.Max, IM_COL32(255, 255, 255, 255), std::min(255.0f, std::round(size / 4)), 0, 1.5f);
  }
  // The right edge moves left as each part is placed, and the text takes what remains. With a 300
  // pixel row and a 40 pixel countdown it goes from 292 to 246, the production dot takes it to
  // 233, and a title starting at 46 gets 187.
  float right = r.rect.Max.x - 8;
  if (row.time_left) {
    const kit::Galley t = kit::galley(kit::text(*row.time_left, kit::Type::Callout).weighted(500));
    right -= t.width();
    t.paint(dl, ImVec2(right, cy - t.height() / 2), selected ? IM_COL32(255, 255, 255, 255) : IM_COL32(200, 106, 0, 255));
    right -= 6;
  }
  if (row.production) {
    dl->AddCircleFilled(ImVec2(right - 3.5f, cy), 3.5f, selected ? IM_COL32(255, 255, 255, 255) : IM_COL32(224, 53, 43, 255));
    right -= 13;
  }
  const float x = mark.Max.x + 10;
  const float w = std::max(10.0f, right - x);
  const kit::Galley t = kit::galley_cut(kit::text(row.title, kit::Type::Body).weighted(500), w);
  const kit::Galley s = kit::galley_cut(kit::text(row.subtitle, kit::Type::Callout), w);
  const float top = cy - (t.height() + s.height()) / 2;
  t.paint(dl, ImVec2(x, top), selected ? IM_COL32(255, 255, 255, 255) : kDark);
  s.paint(dl, ImVec2(x, top + t.height()), selected ? IM_COL32(255, 255, 255, 209) : kGrey);
  return r;
}

void history_detail(const LogEvent& event, const std::optional<std::vector<std::pair<std::string, std::string>>>& why,
                    std::uint64_t now) {
  // One offset, taken for the present moment, serves the age, the date and the clock time, so the
  // three agree with each other.
  const std::int64_t offset = bouncer::local_offset(now);
  const std::string agent = event.agent_name.value_or("An agent");
  const std::string credential = event.items.value_or("A credential");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  kit::agent_avatar(agent, event.is_cloud, 56);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 70, at.y + 6));
  ImGui::BeginGroup();
  kit::label(kit::text(fmt::format("{} · {}", agent, credential), kit::Type::Title).sized(20).color(kDark));
  kit::label(kit::text(fmt::format("{} · {}", event.outcome.text(), bouncer::ago(event.time, now, offset)), kit::Type::Callout)
                 .color(kGrey));
  ImGui::EndGroup();
  // Continues below whichever is taller, the 56 pixel avatar or the text group beside it. The item
  // rectangle is that of the group only directly after EndGroup, so nothing may be drawn between.
  ImGui::SetCursorScreenPos(ImVec2(at.x, std::max(at.y + 56, ImGui::GetItemRectMax().y)));
  kit::space(22);
  kit::section(std::string_view("Decision"), std::nullopt, [&](kit::Section& s) {
    const auto value = [](std::string_view v) { return kit::text(v, kit::Type::Body).color(kGrey); };
    s.labeled("Environment", value(event.device_name));
    s.labeled("Agent", value(agent));
    s.labeled("Credential", value(credential));
    s.labeled("Project", value(event.project.empty() ? std::string("No project") : event.project));
    s.labeled("Outcome", value(event.outcome.text()));
    const std::int64_t sec = local_seconds_of_day(event.time, offset);
    s.labeled("Time", value(fmt::format("{}, {:02}:{:02}", bouncer::day_month_year(event.time, offset), sec / 3600,
                                        (sec / 60) % 60)));
  });
  kit::space(20);
  // Both an absent and an empty list leave the section out. An entry with an empty label is free
  // text, set off by a separator and wrapped across the row.
  if (why && !why->empty()) {
    kit::section(std::string_view("Why"), std::nullopt, [&](kit::Section& s) {
      for (const auto& [label, text] : *why) {
        if (!label.empty()) {
          s.labeled(label, kit::text(text, kit::Type::Body).color(kGrey));
        } else {
          s.separator();
          s.row([&] { kit::label_wrapped(kit::text(text, kit::Type::Body).color(kDark)); });
        }
      }
    });
    kit::space(20);
  }
  if (!event.detail.empty()) {
    kit::section(std::string_view("Command"), std::nullopt, [&](kit::Section& s) {
      s.row([&] { kit::label_wrapped(kit::text(event.detail, kit::Type::Plain).color(kDark)); });
    });
    kit::space(20);
  }
  if (event.origin.kind == bouncer::EventOrigin::Kind::FeedUse) {
    kit::label_wrapped(kit::text(fmt::format("Change on {}.", event.device_name), kit::Type::Caption).color(kGrey));
  }
}

}  // namespace tovrel::desktop::ui::decisions_bouncer
