// Small pieces that every kit widget uses: labels laid out with the kit's styled text,
// spacing along the layout, the focus ring and a child area over a rectangle.
// GUI thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string_view>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// Vertical space (in a vertical layout) of `h` points.
void space(float h);
// Horizontal space on the current line.
void hspace(float w);
// Shows styled text at the cursor on one line (hover only), in the text's colour or #1D1D1F.
Response label(const Styled& styled);
// On one line no wider than `max_width`, cut with "…"; with the full text as tooltip when cut.
Response label_cut(const Styled& styled, float max_width, bool tooltip_when_cut = false);
// Wrapping at the available width.
Response label_wrapped(const Styled& styled);
// Available width from the cursor to the right edge of the current area.
float available_width();
// The 2-pt focus ring: outside `rect` grown by 2 with radius + 2, or inside `rect`.
void focus_ring_outside(const ImRect& rect, float radius);
void focus_ring_inside(const ImRect& rect, float radius);
// Runs `content` in a child layout placed at `rect` (no window of its own); the cursor then
// continues below `rect`. Returns the rectangle the content used.
ImRect in_rect(const ImRect& rect, const std::function<void()>& content);
// Runs `content` with the area's right edge at cursor x + `width` (available width `width`).
void with_width(float width, const std::function<void()>& content);
// A card: `look`'s fill, border and shadow drawn behind `content`, which runs inside the
// margins over the available width (or `width` when given, margins and border included).
struct FrameLook {
  ImU32 fill = 0;
  ImU32 stroke = 0;
  float stroke_width = 0;
  float radius = 0;
  float left = 0, right = 0, top = 0, bottom = 0;
  ImU32 shadow = 0;  // 0: none
  ImVec2 shadow_offset{0, 0};
  float shadow_blur = 0;
};
ImRect frame(const FrameLook& look, const std::function<void()>& content, float width = -1);
// A soft shadow under a rounded rectangle, painted as stacked translucent rounded rects.
void paint_shadow(ImDrawList* painter, const ImRect& rect, float radius, ImVec2 offset, float blur, ImU32 colour);
// Runs `content` with the opacity of everything it draws multiplied by `alpha`.
void with_alpha_scope(float alpha, const std::function<void()>& content);
// ImGui's tooltip, always opaque: one asked for inside a dimmed scope would otherwise take
// its alpha and show the rows under it through its background.
void set_tooltip(const char* format, ...) IM_FMTARGS(1);

}  // namespace tovrel::desktop::ui::kit
