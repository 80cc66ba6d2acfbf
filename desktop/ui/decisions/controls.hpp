// The answer controls of the Decisions screens: the answer button, captions and group
// labels, the action bar of a waiting run and its menu of further answers, the bars of a
// suggestion and of a credential request, the footer shown when notifications are off,
// and the routing of a clicked notification. The controls only record an answer into the
// caller's slot for this frame; `apply` or the caller carries it out.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/decisions/answers.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/place.hpp"
#include "desktop/ui/ui_state.hpp"
#include "native/notify_center.hpp"

namespace tovrel::desktop::ui::decisions {

enum class BarStyle : std::uint8_t { Normal = 0, Destructive = 1, Primary = 2 };

// The run's first credential that needs a development or production label, and how many
// further ones do.
struct Flagged {
  const broker::approvals::QuestionItem* item = nullptr;
  std::size_t others = 0;
};
[[nodiscard]] Flagged flagged_credential(const PendingRun& run);
// What "Allow" answers, given the "Remember for this project" checkbox.
[[nodiscard]] Answer allow_answer(const PendingRun& run, bool remember);

kit::Response bar_button(std::string_view label, BarStyle style);
void bar_caption(const std::optional<std::string>& text);
void group_label(std::string_view text);
void action_bar(const PendingRun& run, std::optional<Answer>& slot);
void more_menu(const PendingRun& run, std::optional<Answer>& slot);
void suggestion_bar(const std::vector<std::pair<std::string, SuggestionAnswer>>& answers,
                    const std::optional<std::string>& caption, std::optional<SuggestionAnswer>& slot);
// slot: 0 Save, 1 Not Now.
void request_bar(bool save_enabled, std::optional<std::uint8_t>& slot);
// Whether "Open Settings" was clicked.
bool notifications_footer(std::string_view summary);
// The channel's summary while notifications do not reach the owner; none while they do or
// while the channel is still being checked.
[[nodiscard]] std::optional<std::string> off_summary(const notify::ChannelState& channel);
// Opens a place; another place drops the previous place's selection, as the sidebar does.
void open_place(AppHost& app, const Place& target);

// The caption naming the answers that need an owner check ("{} needs ..." / "{} and {} need ...").
[[nodiscard]] std::optional<std::string> check_caption(const std::vector<std::string>& labels);

}  // namespace tovrel::desktop::ui::decisions
