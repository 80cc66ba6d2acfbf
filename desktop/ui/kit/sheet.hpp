// The modal sheet frame: a centred white card over a dimmed backdrop on its own modal
// layer. It decides how keyboard focus enters and stays in the sheet, that Escape dismisses
// only the top sheet, that Return which no widget takes becomes the sheet's confirm signal,
// and which text field gets the first focus. GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// The id (and modal layer) of the sheet named `name`.
LayerId sheet_id(std::string_view name);
// Draws the sheet for this frame; true when it was dismissed with Escape.
bool sheet(std::string_view name, float width, const std::function<void()>& content);
void sheet_title(std::string_view title, std::optional<std::string_view> subtitle);
void sheet_body(const std::function<void()>& body);
// The bottom row: `left` lays out from the left edge, `right` from the right edge leftwards.
void sheet_buttons(const std::function<void()>& left, const std::function<void()>& right);
Response alert_default_button(std::string_view label);
// A regular button of the bottom row, named `access` (else `label`) for assistive tools;
// while `enabled` is false it is drawn dimmed and a click does nothing. True when clicked.
bool sheet_button(std::string_view label, ButtonRole role, bool enabled = true, std::string_view access = {});
// True once after Return was pressed in the top sheet and no widget took it.
bool take_sheet_enter();
bool sheet_takes_focus();
// Right after a text field is drawn: the first claiming field of a fresh sheet takes focus.
void claim_first_field(const Response& field);

}  // namespace tovrel::desktop::ui::kit
