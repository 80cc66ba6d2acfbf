// Well-known services recognised from two texts a screen has at hand (a credential's name
// and its website, a secret's variable name): the service's display name and a tile in its
// colour. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "desktop/ui/kit/icons.hpp"

namespace tovrel::desktop::ui {

// The first table row whose needle occurs in the two texts, lower-cased and joined by one
// space; none when no row matches.
std::optional<std::pair<std::string_view, kit::Tile>> named_provider(std::string_view first, std::string_view second);

}  // namespace tovrel::desktop::ui
