// The plain texts of a frame (titles, paragraphs, the values beside a label), for the
// accessibility list that leaves the window through the platform's bridge, so that a screen
// reader reads what the owner sees. The in-process list of `access_list` keeps to widgets.
// A text drawn by a widget that then describes itself gives way to that description, so an
// access name chosen in place of a shown value stays the only one.
// GUI thread only.
#pragma once

#include <string_view>
#include <vector>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit::detail {

// Whether frames record their texts; off until a bridge has readers, so that a window
// without them pays nothing.
void record_texts(bool on);
// The text that a label drew on `r`.
void report_text(const Response& r, std::string_view text);
// The last finished frame's widgets and recorded texts, in drawing order.
std::vector<AccessNode> access_list_with_texts();

}  // namespace tovrel::desktop::ui::kit::detail
