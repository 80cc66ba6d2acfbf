/*
 * Turns stored vault events and agent requests into the rows of two foldable sections. The wording
 * is kept apart from the drawing: `event_text` and `edit_text` work on plain values, while
 * `change_timeline` and `access_timeline` lay rows out through the kit. The first fetches its
 * events from the session, the second draws rows its caller supplies. Both ask the app's UI state
 * under a key whether they are expanded, draw that many rows, and end with a toggle that writes
 * the same key, so a click changes the row count from the next frame on.
 */
#include "desktop/ui/timeline/timeline.hpp"

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "owner/store_session/item_reading.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/dedup/merge.hpp"

namespace tovrel::desktop::ui::timeline {
namespace {

using Kind = vault::ItemEventKind;
using kit::Tone;
// The trailing space is part of the prefix: "browser github.com" matches and leaves "github.com",
// while a bare "browser" does not match and counts as an ordinary reveal.
constexpr std::string_view kBrowser = "browser ";
constexpr float kRowHeight = 20;

// An empty detail becomes no detail, which keeps `change_row` from laying out a blank second line.
std::optional<std::string> detail_or_none(const std::string& detail) {
  if (detail.empty()) return std::nullopt;
  return detail;
}

std::uint64_t now_seconds(AppHost& app) { return app.unix_now(); }

// The key's timeline shows every row while it is expanded.
std::size_t shown(AppHost& app, std::string_view key, std::size_t count) {
  // Folded, 12 rows give 5 and 3 rows give 3; expanded, 12 give 12. The result never exceeds
  // `count`, so callers can index their rows with it.
  return app.ui_state().is_expanded(key) ? count : std::min(count, kFoldedRows);
}

// Must get the same key and full count that went to `shown`, or the link would flip a different
// timeline or state a wrong total. With five rows or fewer there is nothing to fold, so no link is
// drawn.
void fold_toggle(AppHost& app, kit::Section& s, std::string_view key, std::size_t count) {
  if (count <= kFoldedRows) return;
  const bool open = app.ui_state().is_expanded(key);
  const std::string label = open ? std::string("Show fewer") : fmt::format("Show all {}", count);
  s.separator();
  if (s.clickable_row(label, [&] { kit::label(kit::text(label, kit::Type::Body).color(kit::colour::link)); }).clicked) {
    // The rows above are already laid out with the old state at this point, so the new one shows
    // in the next frame.
    app.ui_state().set_expanded(key, !open);
  }
}

// A row with content at the left and at the right edge.
void two_sides(const std::function<void()>& left, const std::function<void()>& right) {
  // Position and width are taken before anything is drawn, because the first line moves the cursor
  // and the second has to cover the same strip.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = kit::available_width();
  kit::begin_line(kRowHeight, false, 8, at.x, at.x + w);
  left();
  kit::end_line();
  // Going back to the saved start puts the right-hand content on the same row instead of below it.
  // Nothing here keeps the two sides apart, so long content on the left can run into the right;
  // callers cut text that may grow.
  ImGui::SetCursorScreenPos(at);
  kit::begin_line(kRowHeight, true, 8, at.x, at.x + w);
  right();
  kit::end_line();
}

// Shows the age in words and, on hover, the exact UTC time. Both times are Unix seconds.
void relative(std::uint64_t at, std::uint64_t now) {
  const kit::Response r = kit::label(kit::text(kit::relative_time(at, now), kit::Type::PlainSmall).color(kit::colour::secondary));
  // The text is passed as an argument to "%s" and not as the format itself, so a percent sign in
  // it would stay literal. The tooltips below do the same.
  if (r.hovered) kit::set_tooltip("%s", vault::agents::format_utc(at).c_str());
}

void change_row(const EventText& text, std::uint64_t at, std::uint64_t now) {
  two_sides(
      [&] {
        kit::dot(text.tone);
        kit::describe(kit::label(kit::text(text.sentence, kit::Type::Body).color(kit::colour::text)), kit::Role::Label,
                      text.sentence);
      },
      [&] { relative(at, now); });
  if (text.detail) {
    // The width shrinks by the same 18 as the indent, so the wrapped detail ends at the row's
    // right edge. Indent and Unindent must stay paired, or the following rows would shift.
    kit::with_width(kit::available_width() - 18, [&] {
      ImGui::Indent(18);
      kit::paragraph(*text.detail, kit::Type::PlainSmall, kit::colour::secondary);
      ImGui::Unindent(18);
    });
  }
}

}  // namespace

std::string edit_text(std::string_view detail) {
  // A merge is tested first and wins over whatever else the detail lists: "merged:3,title" gives
  // "Merged 3 duplicates" with no mention of the name.
  if (const auto merged = vault::dedup::merged_count(detail)) {
    return *merged == 1 ? std::string("Merged 1 duplicate") : fmt::format("Merged {} duplicates", *merged);
  }
  const auto changes = vault::EditChange::parse_detail(detail);
  // This needs its own pass before the labels are built, since "tags" may stand ahead of the
  // service or project field in the detail. For "field:service,tags" the flag is set, the tags are
  // left out, and the result is "Edited Service".
  bool plain_names_it = false;
  for (const auto& c : changes) {
    plain_names_it |= c.part == vault::EditChange::Part::Field && (c.name == "service" || c.name == "project");
  }
  std::vector<std::string> labels;
  for (const auto& c : changes) {
    switch (c.part) {
      case vault::EditChange::Part::Title: labels.emplace_back("name"); break;
      case vault::EditChange::Part::Notes: labels.emplace_back("notes"); break;
      case vault::EditChange::Part::Tags:
        // A changed service or project already accounts for the change of tags.
        if (!plain_names_it) labels.emplace_back("tags");
        break;
      case vault::EditChange::Part::Field: labels.push_back(owner::owner_store::field_label(c.name)); break;
      case vault::EditChange::Part::Secret:
        labels.push_back(fmt::format("{} (secret)", owner::owner_store::field_label(c.name)));
        break;
    }
  }
  // Reached when the detail yields no known change, such as an empty one or "nonsense,other".
  // Leaving out the tags cannot empty the list, because the field that caused it adds its own
  // label.
  if (labels.empty()) return "Edited";
  return fmt::format("Edited {}", fmt::join(labels, ", "));
}

// Picks sentence, second line and tone from the kind. Some kinds pass the stored detail on as the
// second line, others replace it with a fixed sentence or drop it, so text stored with a Created
// event, for example, is not shown. The switch has no default label, which lets compilers with
// switch warnings point out a kind that was added without a sentence.
EventText event_text(const vault::ItemEvent& e) {
  const std::string& d = e.detail;
  switch (e.kind) {
    case Kind::Created: return {"Added", std::nullopt, Tone::Info};
    case Kind::Tracked:
      return {"History starts", std::string("The credential was in the vault before Tovrel kept a history."), Tone::Neutral};
    case Kind::Edited: return {edit_text(d), std::nullopt, Tone::Neutral};
    case Kind::Revealed:
      if (d.starts_with(kBrowser)) {
        return {"You filled it in your browser", detail_or_none(d.substr(kBrowser.size())), Tone::Warn};
      }
      return {"You showed the secret", std::nullopt, Tone::Warn};
    case Kind::Archived:
      // Just the exact detail "merged" changes the sentence; other details read as a plain
      // archive. The second line is the same for both.
      return {d == "merged" ? "Merged into another item" : "Archived", std::string("Agents cannot use it."), Tone::Neutral};
    case Kind::Unarchived: return {"Back from the archive", std::nullopt, Tone::Info};
    case Kind::Declaration: return {"Declaration saved", detail_or_none(d), Tone::Info};
    case Kind::Variable: return {"Environment variable set", detail_or_none(d), Tone::Info};
    case Kind::VariableRemoved: return {"Environment variable removed", std::nullopt, Tone::Neutral};
    case Kind::Connector: return {"Connector set", detail_or_none(d), Tone::Info};
    case Kind::ConnectorRemoved: return {"Connector removed", std::nullopt, Tone::Neutral};
    case Kind::AccessGiven: return {"Process grant saved", detail_or_none(d), Tone::Info};
    case Kind::AccessRemoved: return {"Process grant removed", detail_or_none(d), Tone::Neutral};
    case Kind::AccessRequested: return {"An agent left a note about it", detail_or_none(d), Tone::Warn};
    case Kind::AccessDenied: return {"Access request denied", detail_or_none(d), Tone::Neutral};
    case Kind::RuleChanged: return {"Rule changed", detail_or_none(d), Tone::Info};
    case Kind::OperationAllowed: return {"API operation allowed", detail_or_none(d), Tone::Info};
    case Kind::OperationRemoved: return {"API operation removed", detail_or_none(d), Tone::Neutral};
    case Kind::Restored:
      return {"Restored from a backup", std::string("Its agent settings wait for your review."), Tone::Warn};
    case Kind::ReviewConfirmed: return {"Agent settings confirmed", std::nullopt, Tone::Good};
    case Kind::Moved: return {"Moved", detail_or_none(d), Tone::Neutral};
  }
  // Catches a kind value that matches none of the cases, so the row still gets a neutral sentence.
  return {"Changed", std::nullopt, Tone::Neutral};
}

void change_timeline(AppHost& app, std::int64_t item) {
  auto events = app.session().item_events(item, 200);
  // A failed lookup and an empty history look the same here: the whole section is left out,
  // heading included.
  if (!events || events->empty()) return;
  // The item id in the key lets each credential keep its own fold state.
  const std::string key = fmt::format("history-{}", item);
  const std::size_t n = shown(app, key, events->size());
  const std::uint64_t now = now_seconds(app);
  kit::section(std::string_view("History"),
               std::string_view("Changes to this credential, newest first. The history names what changed and never "
                                "keeps a value."),
               [&](kit::Section& s) {
                 for (std::size_t i = 0; i < n; ++i) {
                   s.separator();
                   const auto& e = (*events)[i];
                   // A negative time is raised to 0 before the cast; otherwise -1 would turn into
                   // a huge unsigned number.
                   s.row([&] { change_row(event_text(e), static_cast<std::uint64_t>(std::max<std::int64_t>(e.at, 0)), now); });
                 }
                 // The total is the number of events fetched above, which is what "Show all" then
                 // reveals.
                 fold_toggle(app, s, key, events->size());
               });
}

// Unlike the change history, this section is drawn even without rows and then shows `empty_text`.
// With `name_items` each row is headed by the credential, otherwise by the agent. The caller
// chooses the key, so two timelines that should fold separately need different ones.
void access_timeline(AppHost& app, std::span<const owner::owner_store::AgentActivityRow> rows, std::string_view key,
                     std::string_view title, std::string_view empty_text, bool name_items) {
  const std::size_t n = shown(app, key, rows.size());
  const std::uint64_t now = now_seconds(app);
  kit::section(title,
               std::string_view("Requests that Tovrel allowed, denied, or ended, newest first. The log keeps the last 500 "
                                "requests of all agents."),
               [&](kit::Section& s) {
                 if (rows.empty()) {
                   s.separator();
                   s.row([&] { kit::paragraph(empty_text, kit::Type::PlainSmall, kit::colour::secondary); });
                   // Leaves the section's callback, not the whole function; there are no rows to
                   // list or fold.
                   return;
                 }
                 for (std::size_t i = 0; i < n; ++i) {
                   const auto& r = rows[i];
                   using vault::agents::ActivityDecision;
                   // Tone and word repeat the same three-way choice and have to change together. A
                   // decision that is neither Allow nor Deny appears as "Failed" in the warning
                   // tone.
                   const Tone tone = r.decision == ActivityDecision::Allow  ? Tone::Good
                                     : r.decision == ActivityDecision::Deny ? Tone::Bad
                                                                             : Tone::Warn;
                   const std::string_view word = r.decision == ActivityDecision::Allow  ? "Allowed"
                                                 : r.decision == ActivityDecision::Deny ? "Denied"
                                                                                         : "Failed";
                   s.separator();
                   s.row([&] {
                     two_sides(
                         [&] {
                           kit::dot(tone);
                           kit::label(kit::text(name_items ? r.item : r.agent, kit::Type::Body).color(kit::colour::text));
                           // The operation is cut at a width of 220 to leave room for the tag and
                           // time on the right; hovering shows it in full.
                           const kit::Response op = kit::label_cut(
                               kit::text(r.operation, kit::Type::PlainSmall).monospace().color(kit::colour::secondary), 220);
                           if (op.hovered) kit::set_tooltip("%s", r.operation.c_str());
                         },
                         [&] {
                           kit::tag(word, tone);
                           const kit::Response t = kit::label(
                               kit::text(kit::relative_time(static_cast<std::uint64_t>(std::max<std::int64_t>(r.at, 0)), now),
                                         kit::Type::PlainSmall)
                                   .color(kit::colour::secondary));
                           if (t.hovered) kit::set_tooltip("%s", r.when.c_str());
                         });
                     if (!r.reason.empty()) {
                       ImGui::Indent(18);
                       // The reason has a line of its own, so it may use the width that remains
                       // after the indent before it is cut. The full text is again in the tooltip.
                       const kit::Response why = kit::label_cut(
                           kit::text(r.reason, kit::Type::PlainSmall).color(kit::colour::secondary), kit::available_width());
                       if (why.hovered) kit::set_tooltip("%s", r.reason.c_str());
                       ImGui::Unindent(18);
                     }
                   });
                 }
                 fold_toggle(app, s, key, rows.size());
               });
}

}  // namespace tovrel::desktop::ui::timeline
