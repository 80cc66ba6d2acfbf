// A stored text made safe for one line of the window: no control or invisible format
// characters, trimmed, at most 64 characters and then "…". Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::desktop::ui::items {

std::string display_text(std::string_view text);

}  // namespace tovrel::desktop::ui::items
