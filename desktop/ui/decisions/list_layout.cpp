/*
 * Finds the one group that spans the list's top edge and works out where its header goes.
 */
#include "desktop/ui/decisions/list_layout.hpp"

#include <algorithm>

namespace tovrel::desktop::ui::decisions {

std::optional<std::pair<std::size_t, float>> pinned_header(const std::vector<std::pair<float, float>>& groups,
                                                           float view_top) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto [top, bottom] = groups[i];
    // Both comparisons are strict, so a header exactly at the edge is not painted twice. For a
    // group 0..200 and an edge at 180, min(180, 200 - 28) gives 172.
    if (top < view_top && bottom > view_top) return std::pair(i, std::min(view_top, bottom - kGroupHeaderHeight));
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop::ui::decisions
