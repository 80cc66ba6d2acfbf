// Notices, toast and spinner: how screens tell the owner something. GUI thread only; no
// state between frames (the toast's area lives under "tovrel-toast").
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// A tinted full-width card with the tone's icon, a title, an optional body and the content.
void notice(Tone tone, std::string_view title, std::optional<std::string_view> body, const std::function<void()>& content);
bool notice_flag(Tone tone, std::string_view title, std::optional<std::string_view> body,
                 const std::function<bool()>& content);
void tone_note_icon(std::string_view text, Tone tone, Type type);
// One frame of the status toast at `opacity`; true when its close button was clicked.
bool toast(std::string_view message, Tone tone, bool dismissible, float opacity);
Response spinner(float size);
void paragraph(std::string_view text, Type type, ImU32 colour);
// A paragraph that the accessibility list reads too, for texts a sheet says to its reader.
void described_paragraph(std::string_view text, Type type, ImU32 colour);
Response put_left(const ImRect& rect, const Styled& label);
void dimmed(bool dim, const std::function<void()>& content);
void column_with_bottom_space(const std::function<void()>& content, float max_width, float bottom_space);

}  // namespace tovrel::desktop::ui::kit
