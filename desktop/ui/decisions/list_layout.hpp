// Where the Decisions list paints the header of the group that spans its top edge while it
// scrolls: pinned at the top, pushed up by the group's end. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tovrel::desktop::ui::decisions {

inline constexpr float kGroupHeaderHeight = 28;

// `groups` are (top, bottom) of each group, header included, in list order and screen
// coordinates. Gives the group whose header is painted again and that header's top, or
// none while every header that spans the top is in its own place.
std::optional<std::pair<std::size_t, float>> pinned_header(const std::vector<std::pair<float, float>>& groups,
                                                           float view_top);

}  // namespace tovrel::desktop::ui::decisions
