// Summary pieces of pages: number tiles, empty states, the runs-per-day chart, group
// headings and headers, and the current-vault header. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

struct ChartBar {
  std::string label;
  std::uint64_t allowed = 0;
  std::uint64_t asked = 0;
};

void stat_tile(std::string_view label, std::string_view value, std::string_view note, float width);
Response figure_tile(std::string_view caption, std::string_view figure, std::optional<std::string_view> unit, float width);
// 0 when no button was clicked, 1 for the first, 2 for the second.
int empty_block(std::string_view title, std::optional<std::string_view> body, std::optional<std::string_view> first,
                std::optional<std::string_view> second);
bool empty_state(Icon icon, std::string_view title, std::string_view body, std::optional<std::string_view> button);
void day_chart(const std::vector<ChartBar>& bars);
// The chart's accessible text.
std::string day_chart_description(const std::vector<ChartBar>& bars);
void group_heading(std::string_view title, std::optional<std::uint64_t> count, std::optional<std::string_view> note);
void paint_group_header(const ImRect& band, std::string_view title, std::optional<std::uint64_t> count);
void environment_header(std::string_view name, bool writable, std::optional<std::string_view> note);
// The vault menu is the caller's popup under the response's id (ImGui::OpenPopupEx(r.id),
// ImGui::BeginPopupEx(r.id, ...)); while it is open the header shows pressed.
Response vault_header(std::string_view name, std::string_view status, Tone status_tone, ImU32 colour, float width);

}  // namespace tovrel::desktop::ui::kit
