// The kit's painted buttons and caption pills. `button_named` is the one button of the
// window: every sheet, page and empty-state action is drawn by it. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

enum class ButtonRole : std::uint8_t { Primary, Secondary, Link, DangerLink, Danger, SecondaryDanger };
enum class ButtonSize : std::uint8_t { Regular, Small, Large };

Response button_named(std::optional<Icon> icon, std::string_view label, std::optional<std::string_view> access_name,
                      ButtonRole role, float min_width, ButtonSize size);
// The width of `button_named` for the label at `Small` size without icon.
float button_width(std::string_view label, ButtonRole role);
// A small button whose label is shortened with "…" to fit `max_width`.
Response small_button_fit(std::string_view label, ButtonRole role, float max_width);
Response wide_button(std::string_view label, ButtonRole role, float width);
bool back_link(std::string_view label);
Response toolbar_button(std::optional<Icon> icon, std::string_view label, std::string_view access_name);
Response title_bar_button(Icon icon, std::string_view tooltip);
Response help_button(std::string_view topic, std::string_view help);
void toolbar_title_on_row(std::string_view title, std::string_view subtitle, float left_x, float right_x, float centre_y);
Response cap(std::string_view text, bool alert);
Response cap_toned(std::string_view text, Tone tone);
Response tag(std::string_view text, Tone tone);

}  // namespace tovrel::desktop::ui::kit
