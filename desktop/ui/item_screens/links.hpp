// The text links of a credential's page: the footer's disclosure link and the link of a
// field row. Each senses clicks and keyboard focus, shows a focus ring and an underline
// while hovered. GUI thread only.
#pragma once

#include <string_view>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::items {

// 11-point link text carrying an expanded state.
kit::Response footer_link(std::string_view text, bool expanded);
// 13-point link text.
kit::Response row_link(std::string_view text, std::string_view access_name);

}  // namespace tovrel::desktop::ui::items
