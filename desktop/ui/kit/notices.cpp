/*
 * Paints the kit's messages, with a few small text and layout helpers beside them. Both notice
 * calls go through one card template, which carries the content's result back to the caller. The
 * toast instead opens its own window at the bottom of the main viewport and fades by scaling its
 * colours with the opacity. A visible spinner asks for the next frame itself; the toast does so
 * when its content no longer fits the size ImGui measured before.
 */
#include "desktop/ui/kit/notices.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// `drop` makes the box taller and moves the icon down by the same amount, so a small icon can line
// up with the text beside it. The space is taken even when the icon is out of view and not
// painted.
void icon_box(Tone tone, float side, ImU32 colour, float drop = 0) {
  const Response r = allocate(ImVec2(side, side + drop), Sense::Hover);
  if (!r.visible) return;
  const ImRect sq(r.rect.Min.x, r.rect.Min.y + drop, r.rect.Max.x, r.rect.Max.y);
  paint_icon(ImGui::GetWindowDrawList(), sq, tone_icon(tone), ImGui::GetColorU32(colour));
}

// The result is a variable of the content's return type, filled from inside the frame's callback
// and returned after the card is closed. A callback returning void would not compile here, as no
// variable can have that type.
template <class F>
auto notice_card(Tone tone, std::string_view title, std::optional<std::string_view> body, F&& content) {
  const ToneColours& tc = tone_colours(tone);
  FrameLook look;
  look.fill = tc.notice_fill;
  look.stroke = tc.notice_border;
  look.stroke_width = 1;
  look.radius = 10;
  look.left = look.right = 14;
  look.top = look.bottom = 12;
  decltype(content()) result{};
  frame(look, [&] {
    const float x0 = ImGui::GetCursorScreenPos().x;
    ImGui::BeginGroup();
    icon_box(tone, 16, tc.mark);
    ImGui::EndGroup();
    // The text column starts after the 16-point icon and a gap of 10: with x0 at 100 it starts at
    // 126. The right edge is measured before SameLine moves the cursor, so the column's width is
    // what remains between the two.
    const float column_x = x0 + 16 + 8 + 2;
    const float right = x0 + available_width();
    ImGui::SameLine(0, 0);
    ImGui::SetCursorScreenPos(ImVec2(column_x, ImGui::GetCursorScreenPos().y));
    ImGui::BeginGroup();
    // Only the vertical spacing changes, to 4 points between title, body and content. The matching
    // pop comes before EndGroup, so the content must leave the style stack as it found it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    with_width(right - column_x, [&] {
      label(text(title, Type::Emphasis).color(colour::text));
      if (body) paragraph(*body, Type::Callout, colour::text);
      result = content();
    });
    ImGui::PopStyleVar();
    ImGui::EndGroup();
  });
  space(16);
  return result;
}

}  // namespace

void notice(Tone tone, std::string_view title, std::optional<std::string_view> body, const std::function<void()>& content) {
  // The callback returns a dummy 0 because the card needs a value to store; an empty `content`
  // gives a card with title and body alone.
  notice_card(tone, title, body, [&] {
    if (content) content();
    return 0;
  });
}

bool notice_flag(Tone tone, std::string_view title, std::optional<std::string_view> body,
                 const std::function<bool()>& content) {
  // Without content the flag is false.
  return notice_card(tone, title, body, [&] { return content ? content() : false; });
}

void tone_note_icon(std::string_view str, Tone tone, Type type) {
  const float side = type == Type::Body ? 15.0f : 13.0f;
  const float x0 = ImGui::GetCursorScreenPos().x;
  ImGui::BeginGroup();
  icon_box(tone, side, tone_colours(tone).mark, 1);
  ImGui::EndGroup();
  ImGui::SameLine(0, 6);
  ImGui::BeginGroup();
  // The width is kept at 1 point or more, so a column with no space left still gives the wrapping
  // a positive width.
  with_width(std::max(available_width(), 1.0f), [&] { label_wrapped(text(str, type).color(tone_colours(tone).text)); });
  ImGui::EndGroup();
  (void)x0;
}

bool toast(std::string_view message, Tone tone, bool dismissible, float o) {
  o = std::clamp(o, 0.0f, 1.0f);
  const ImGuiViewport* view = ImGui::GetMainViewport();
  // The window is larger than the card by the shadow's reach, so that the shadow is not cut.
  constexpr float shadow_room = 24;
  // The pivot (0.5, 1) places the window by the middle of its bottom edge. With a work area ending
  // at y = 800 the window ends at 802, and its 24 points of padding put the card's bottom at 778,
  // 22 above the edge.
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + view->WorkSize.x / 2, view->WorkPos.y + view->WorkSize.y - 22 + shadow_room),
                          ImGuiCond_Always, ImVec2(0.5f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
                                 ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(shadow_room, shadow_room));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  bool closed = false;
  if (ImGui::Begin("tovrel-toast", nullptr, flags)) {
    // Done in each frame that draws the toast, because the flags keep focus from raising it and a
    // window opened later would otherwise cover it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // The opacity goes into each colour's own alpha: at 0.5 the fill gets 128, the stroke 10 and
    // the shadow 20.
    const std::uint8_t a = static_cast<std::uint8_t>(std::min(255.0f, std::round(255 * o)));
    FrameLook look;
    look.fill = IM_COL32(255, 255, 255, a);
    look.stroke = IM_COL32(0, 0, 0, static_cast<int>(std::round(20 * o)));
    look.stroke_width = 1;
    look.radius = 12;
    look.left = look.right = 14;
    look.top = look.bottom = 10;
    look.shadow = IM_COL32(0, 0, 0, static_cast<int>(std::round(40 * o)));
    look.shadow_offset = ImVec2(0, 8);
    look.shadow_blur = 24;
    const Galley g = galley(text(message, Type::Body));
    // Width taken beside the text: 15 for the icon and 8 for the gap, plus 8 and 37 for the close
    // button. A dismissible toast therefore has 68 beside the text and wraps it at 472; one
    // without the button has 23 and wraps at 517.
    const float beside = 15 + 8 + (dismissible ? 8 + 37 : 0);
    const char* begin = message.data();
    const char* end = begin + message.size();
    // The text is drawn unspaced, so it is measured so: the galley's letter-spaced width is
    // narrower, and a wrap at that width broke even a short message onto a second line.
    const ImVec2 natural = g.font->CalcTextSizeA(g.size, FLT_MAX, 0.0f, begin, end);
    // A long message wraps within the card: an error cut mid-word would not say what happened.
    const float most = 540.0f - beside;
    const bool wraps = natural.x > most;
    // A wrap width of 0 tells ImGui not to wrap, so a short message stays on one line.
    const float wrap_w = wraps ? most : 0.0f;
    const float text_w = wraps ? most : std::max(natural.x, 10.0f);
    const float content_w = text_w + beside;
    const ImVec2 text_size = wraps ? g.font->CalcTextSizeA(g.size, FLT_MAX, wrap_w, begin, end) : natural;
    frame(look, [&] {
      const ToneColours& tc = tone_colours(tone);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      begin_line(std::max(24.0f, text_size.y), false, 8, p.x, p.x + content_w);
      const Response ir = allocate(ImVec2(15, 15), Sense::Hover);
      if (ir.visible) paint_icon(ImGui::GetWindowDrawList(), ir.rect, tone_icon(tone), scaled(tc.mark, o));
      const Response tr = allocate(ImVec2(std::min(text_size.x, text_w), text_size.y), Sense::Hover);
      if (tr.visible) {
        ImGui::GetWindowDrawList()->AddText(
            g.font, g.size, tr.rect.Min,
            IM_COL32(static_cast<int>(std::round(29 * o)), static_cast<int>(std::round(29 * o)),
                     static_cast<int>(std::round(31 * o)), static_cast<int>(std::round(255 * o))),
            begin, end, wrap_w);
      }
      if (dismissible) {
        const Response b = button_named(Icon::Close, "", std::string_view("Close the message (Esc)"), ButtonRole::Secondary, 0,
                                        ButtonSize::Regular);
        if (b.hovered) set_tooltip("Close the message (Esc)");
        closed = b.clicked;
      }
      end_line();
    }, content_w + 30);
    // The window fits the content of the frame before: a longer message than the last one
    // would stay cut until the next frame, which an idle window draws only seconds later.
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    if (std::abs(w->DC.CursorMaxPos.x - w->DC.CursorStartPos.x - w->ContentSize.x) > 1.0f ||
        std::abs(w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y - w->ContentSize.y) > 1.0f) {
      request_repaint();
    }
  }
  // ImGui needs End even when Begin returned false, and the two style pushes above are popped on
  // that path too.
  ImGui::End();
  ImGui::PopStyleVar(2);
  return closed;
}

Response spinner(float size) {
  Response r = allocate(ImVec2(size, size), Sense::Hover);
  if (!r.visible) return r;
  // Asked for only past the visibility check, so a spinner scrolled out of view does not keep the
  // window drawing.
  request_repaint();
  // The stroke is a seventh of the size within 1.5 to 2.5: size 14 gives 2 and a radius of 6, so
  // the outer edge of the stroke just touches the box.
  const float t = std::clamp(size / 7, 1.5f, 2.5f);
  const float radius = size / 2 - t / 2;
  const ImVec2 c = r.rect.GetCenter();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircle(c, radius, ImGui::GetColorU32(rgb(0xDEDEE3)), 0, t);
  constexpr float pi = std::numbers::pi_v<float>;
  // The angle comes from ImGui's clock, not from a frame count, so the arc makes 0.9 turns a
  // second at any frame rate.
  const float a0 = static_cast<float>(ImGui::GetTime()) * 2 * pi * 0.9f;
  ImVec2 pts[17];
  for (int i = 0; i <= 16; ++i) {
    // Seventeen points make sixteen segments over 0.6 pi, an arc of 108 degrees.
    const float a = a0 + 0.6f * pi * static_cast<float>(i) / 16;
    pts[i] = ImVec2(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
  }
  dl->AddPolyline(pts, 17, ImGui::GetColorU32(colour::accent), 0, t);
  return r;
}

void paragraph(std::string_view str, Type type, ImU32 c) { label_wrapped(text(str, type).color(c)); }

void described_paragraph(std::string_view str, Type type, ImU32 c) {
  describe(label_wrapped(text(str, type).color(c)), Role::Label, str);
}

// The text is cut to the width of `rect`, but the hover area is the text's own box, so the empty
// rest of `rect` does not respond.
Response put_left(const ImRect& rect, const Styled& styled) {
  const Galley g = galley_cut(styled, rect.GetWidth());
  const float y = rect.GetCenter().y - g.height() / 2;
  const ImRect at(rect.Min.x, y, rect.Min.x + g.width(), y + g.height());
  Response r = interact(at, auto_id(), Sense::Hover);
  if (r.visible) g.paint(ImGui::GetWindowDrawList(), at.Min, colour::text);
  return r;
}

void dimmed(bool dim, const std::function<void()>& content) {
  if (!dim) {
    content();
    return;
  }
  with_alpha_scope(0.45f, content);
}

void column_with_bottom_space(const std::function<void()>& content, float max_width, float bottom_space) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = available_width();
  // Leaves 28 points or more on either side while there is room: 900 wide with a maximum of 640
  // gives a column of 640 starting 130 in, and 500 wide gives 444 starting 28 in. Below 56 the
  // column is 0 wide, not negative. Whole-number edges keep the text off half points.
  const float c = std::floor(std::max(std::min(w - 56, max_width), 0.0f));
  const float left = std::round(p.x + (w - c) / 2);
  ImGui::SetCursorScreenPos(ImVec2(left, p.y));
  ImGui::BeginGroup();
  with_width(c, content);
  space(bottom_space);
  ImGui::EndGroup();
}

}  // namespace tovrel::desktop::ui::kit
