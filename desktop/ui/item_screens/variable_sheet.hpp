// The "Command settings" sheet: which secret field of the selected credential agent
// commands receive, under which variable name (or automatically), and whether the program
// gets the real value or a placeholder swapped in for named hosts. Saving goes through the
// owner check; removing the binding needs none. Also the preparation of the three
// agent-access sheets' forms right before one of them opens.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui::items {

// Hosts may number at most this many.
inline constexpr std::size_t kMaxPlaceholderHosts = 16;

// Fills the form of the declaration, variable or connector sheet for `item`.
void prepare_sheet(AppHost& app, std::uint64_t item, const Sheet& sheet);
// The hosts text split at commas, spaces and line breaks, trimmed, ASCII lower-cased,
// without empty pieces, in order.
std::vector<std::string> host_list(std::string_view text);
void variable_sheet(AppHost& app);

}  // namespace tovrel::desktop::ui::items
