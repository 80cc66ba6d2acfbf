// The history of past decisions under the waiting list: runs of this computer's decision log and
// uses that other computers' feeds report, in the chosen scope, grouped by local day, newest
// first, at most 200, with an outcome filter and an agent filter; the painter of its rows
// and of the waiting rows; and the detail of one past decision. Rebuilt every frame from
// the bouncer data; nothing is stored here.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::decisions_bouncer {

using bouncer::ActivityScope;
using bouncer::LogEvent;

// The history shows at most this many past decisions.
inline constexpr std::size_t kHistoryRows = 200;

struct HistoryRow {
  std::string agent;
  std::string title;
  std::string place;
  std::string outcome_text;
  std::string when;
  std::uint64_t key = 0;
  bool remote = false;
  bool alert = false;
};

struct HistoryView {
  std::vector<std::pair<std::string, std::vector<HistoryRow>>> groups;
  std::vector<std::string> agent_names;
  bool empty = true;

  static HistoryView of(const std::vector<LogEvent>& events, const ActivityScope& scope, std::uint8_t filter,
                        const std::optional<std::string>& agent, std::uint64_t now, std::int64_t offset);
};

namespace history_action {
struct SetFilter {
  std::uint8_t segment = 0;
};
struct SetAgent {
  std::optional<std::string> agent;
};
struct Select {
  std::uint64_t key = 0;
};
}  // namespace history_action
using HistoryAction = std::variant<history_action::SetFilter, history_action::SetAgent, history_action::Select>;

struct HistoryState {
  std::optional<std::uint64_t> selected;
  std::optional<std::string> agent;
  std::uint8_t filter = 0;
};

// The event belongs in the history (a run of the log or of another computer's feed).
[[nodiscard]] bool in_history(const LogEvent& e);
[[nodiscard]] bool in_scope(const LogEvent& e, const ActivityScope& scope);
// The outcome segment admits the event's outcome.
[[nodiscard]] bool segment_admits(std::uint8_t segment, const bouncer::LogOutcome& outcome);
// "HH:MM" within a day, a weekday within a week, else the date.
[[nodiscard]] std::string when_text(std::uint64_t time, std::uint64_t now, std::int64_t offset);
[[nodiscard]] const LogEvent* find(const std::vector<LogEvent>& events, const ActivityScope& scope, std::uint64_t key);

std::optional<HistoryAction> draw_history(const HistoryView& view, const HistoryState& state, bool nothing_waits,
                                          const std::vector<std::string>& notes);
kit::Response history_row(const HistoryRow& row, bool selected);
kit::Response decision_row(const decisions::ListRow& row, bool selected);
void history_detail(const LogEvent& event, const std::optional<std::vector<std::pair<std::string, std::string>>>& why,
                    std::uint64_t now);

}  // namespace tovrel::desktop::ui::decisions_bouncer
