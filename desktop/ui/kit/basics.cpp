/*
 * Lays out and paints the kit's basic pieces straight on ImGui's window and draw list. The labels
 * share one path: measure the text, allocate its rectangle, paint if visible, then report the
 * string for accessibility. The area helpers change the cursor, clip or right edge, run the
 * caller's content at once and put things back, so content must leave ImGui's stacks balanced. A
 * card is drawn content first, since its height is known only afterwards.
 */
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/access_texts.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace tovrel::desktop::ui::kit {

void space(float h) {
  if (in_line()) {
    line_skip(h);
    return;
  }
  // The spacing after the previous item already counts: move the cursor by exactly `h`.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // The empty item below adds the spacing back. With the cursor at 108, a spacing of 8 and h = 12,
  // it goes to 112 and then to 120.
  w->DC.CursorPos.y += h - ImGui::GetStyle().ItemSpacing.y;
  ImGui::Dummy(ImVec2(0, 0));
}

void hspace(float w) {
  if (in_line()) {
    line_skip(w);
    return;
  }
  // Zero spacing on both sides of the empty item makes the gap exactly w, whatever the style's
  // item spacing is.
  ImGui::SameLine(0, 0);
  ImGui::Dummy(ImVec2(w, 0));
  ImGui::SameLine(0, 0);
}

float available_width() { return line_available(); }

Response label(const Styled& styled) {
  const Galley g = galley(styled);
  Response r = allocate(g.extent, Sense::Hover);
  if (r.visible) g.paint(ImGui::GetWindowDrawList(), r.rect.Min, colour::text);
  detail::report_text(r, styled.str);
  return r;
}

Response label_cut(const Styled& styled, float max_width, bool tooltip_when_cut) {
  // A caller's width sum may go below zero in a narrow window; it counts as 0.
  const Galley g = galley_cut(styled, std::max(max_width, 0.0f));
  Response r = allocate(g.extent, Sense::Hover);
  if (r.visible) g.paint(ImGui::GetWindowDrawList(), r.rect.Min, colour::text);
  if (tooltip_when_cut && g.cut && r.hovered) set_tooltip("%s", styled.str.c_str());
  detail::report_text(r, styled.str);  // the whole text, as its tooltip shows it
  return r;
}

Response label_wrapped(const Styled& styled) {
  const Galley g = galley(styled);
  // ImGui takes a wrap width of 0 as no wrapping at all, so the width is kept at 1 or more.
  const float wrap = std::max(available_width(), 1.0f);
  const ImVec2 size = g.font->CalcTextSizeA(styled.size, FLT_MAX, wrap, styled.str.data(), styled.str.data() + styled.str.size());
  Response r = allocate(ImVec2(std::min(size.x, wrap), std::max(size.y, styled.size)), Sense::Hover);
  if (r.visible) {
    ImGui::GetWindowDrawList()->AddText(g.font, styled.size, r.rect.Min, styled.colour.value_or(colour::text),
                                        styled.str.data(), styled.str.data() + styled.str.size(), wrap);
  }
  detail::report_text(r, styled.str);
  return r;
}

// The stroke is centred on the rectangle grown by 3, so it covers about 2 to 4 points outside the
// edge. The radius grows by the same 3 to keep the corners concentric.
void focus_ring_outside(const ImRect& rect, float radius) {
  ImRect r = rect;
  r.Expand(2);
  // A 2-pt stroke drawn outside the grown rectangle's edge.
  r.Expand(1);
  ImGui::GetWindowDrawList()->AddRect(r.Min, r.Max, colour::focus_ring, radius + 3, 0, 2);
}

// Shrinking by 1 puts the 2-point stroke just within the edge, for places where a ring outside
// would be clipped.
void focus_ring_inside(const ImRect& rect, float radius) {
  ImRect r = rect;
  r.Expand(-1);
  ImGui::GetWindowDrawList()->AddRect(r.Min, r.Max, colour::focus_ring, std::max(radius - 1, 0.0f), 0, 2);
}

ImRect in_rect(const ImRect& rect, const std::function<void()>& content) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 back = w->DC.CursorPos;
  ImGui::SetCursorScreenPos(rect.Min);
  ImGui::BeginGroup();
  ImGui::PushClipRect(rect.Min, rect.Max, true);
  ImGui::PushItemWidth(rect.GetWidth());
  content();
  ImGui::PopItemWidth();
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // Right after EndGroup the last item is the group, so this must be read before another item is
  // submitted.
  const ImRect used(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::SetCursorScreenPos(back);
  // The cursor returns to where it stood and advances by the size of rect, not by what the content
  // used.
  ImGui::ItemSize(rect.GetSize());
  return used;
}

void with_width(float width, const std::function<void()>& content) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float old_work = w->WorkRect.Max.x, old_content = w->ContentRegionRect.Max.x;
  const float right = w->DC.CursorPos.x + std::max(width, 0.0f);
  w->WorkRect.Max.x = right;
  w->ContentRegionRect.Max.x = right;
  // ImGui wants the wrap position relative to the window's scrolled content: right = 450 in a
  // window at 100 scrolled by 20 gives 370.
  ImGui::PushTextWrapPos(right - w->Pos.x + w->Scroll.x);
  content();
  ImGui::PopTextWrapPos();
  w->WorkRect.Max.x = old_work;
  w->ContentRegionRect.Max.x = old_content;
}

void paint_shadow(ImDrawList* dl, const ImRect& rect, float radius, ImVec2 offset, float blur, ImU32 colour) {
  const int a = static_cast<int>((colour >> IM_COL32_A_SHIFT) & 0xFF);
  if (a == 0) return;
  // One layer for every 2 points of blur, from 1 to 8. A blur of 12 with alpha 26 gives 6 layers
  // of alpha 4, grown by 6 down to 1, so they add up towards the middle.
  const int steps = std::clamp(static_cast<int>(blur / 2), 1, 8);
  for (int i = steps; i >= 1; --i) {
    const float grow = blur / 2 * static_cast<float>(i) / static_cast<float>(steps);
    ImRect r(rect.Min.x + offset.x - grow, rect.Min.y + offset.y - grow, rect.Max.x + offset.x + grow,
             rect.Max.y + offset.y + grow);
    dl->AddRectFilled(r.Min, r.Max, ImGui::GetColorU32(with_alpha(colour, static_cast<std::uint8_t>(a / steps))), radius + grow);
  }
}

ImRect frame(const FrameLook& look, const std::function<void()>& content, float width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* dl = w->DrawList;
  const float outer_w = width >= 0 ? width : available_width();
  const ImVec2 start = w->DC.CursorPos;
  // Channel 1 takes the content and channel 0 the background, which is drawn later but merged
  // beneath it. A splitter of its own, not the draw list's, lets cards nest.
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  const float bw = look.stroke_width;
  ImGui::SetCursorScreenPos(ImVec2(start.x + look.left + bw, start.y + look.top + bw));
  ImGui::BeginGroup();
  // For example, 300 wide with margins of 12 and a border of 1 leaves 300 - 24 - 2 = 274.
  with_width(std::max(outer_w - look.left - look.right - 2 * bw, 0.0f), content);
  ImGui::EndGroup();
  // The maximum keeps the margins and border when the content draws nothing.
  const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + look.top + bw) + look.bottom + bw;
  const ImRect rect(start, ImVec2(start.x + outer_w, bottom));
  splitter.SetCurrentChannel(dl, 0);
  if (look.shadow) paint_shadow(dl, rect, look.radius, look.shadow_offset, look.shadow_blur, look.shadow);
  if (look.fill) dl->AddRectFilled(rect.Min, rect.Max, ImGui::GetColorU32(look.fill), look.radius);
  if (look.stroke && bw > 0) dl->AddRect(rect.Min, rect.Max, ImGui::GetColorU32(look.stroke), look.radius, 0, bw);
  splitter.Merge(dl);
  // The cursor goes back to the start so that the whole card, margins included, counts as one item
  // for the layout and for calls that ask about the last item.
  ImGui::SetCursorScreenPos(start);
  ImGui::ItemSize(rect.GetSize());
  ImGui::ItemAdd(rect, 0);
  return rect;
}

void set_tooltip(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up an argument list, so it works on a copy and leaves args for the real
  // formatting.
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  // ImGui sizes and places a tooltip from the frame before, and the window draws no frame
  // until the next input: a new text gets a second frame at once, or it stays drawn with
  // the last one's box, or none, and past the window's edge.
  static std::string shown;
  // Only a change asks for another frame; asking every time would keep the window redrawing for as
  // long as the tooltip shows.
  if (text != shown) {
    shown = text;
    request_repaint();
  }
  // The tooltip is a window of its own and takes the style pushed where it is asked for: the
  // columns draw without padding, and a faded row would fade it.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
  // The finished text goes through "%s" so that a percent sign in it is not read as a format.
  ImGui::SetTooltip("%s", text.c_str());
  ImGui::PopStyleVar(2);
}

// Scopes multiply when nested: 0.5 inside 0.5 draws at 0.25.
void with_alpha_scope(float alpha, const std::function<void()>& content) {
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * alpha);
  content();
  ImGui::PopStyleVar();
}

}  // namespace tovrel::desktop::ui::kit
