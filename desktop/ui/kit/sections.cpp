/*
 * Builds grouped settings-style cards with ImGui in immediate mode: layout, drawing and input
 * happen in the same call. `section` frames the card and lends its body a `Section`, whose row
 * methods go through `separator`, which counts rows and draws the line between them. Plain rows
 * then place their content through `padded`, while clickable ones use `clickable_area`, which adds
 * hit testing, highlight and focus. Two-sided rows lay out one side, move the cursor back to the
 * row's start and lay out the other over it, so the saved start position and the order of the two
 * passes matter.
 */
#include "desktop/ui/kit/sections.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

constexpr float line_height = 24;  // the theme's interactive height
// Both field methods reserve this fixed width, so inputs start at the same x whatever the length
// of their labels.
constexpr float label_column = 148;

// The label at the left and, under it, an optional note: a block `width` wide.
void label_and_note(std::string_view label, std::optional<std::string_view> note, float width) {
  // The group makes label and note one item, so `toggle` and `status` can read the height of the
  // whole block from GetItemRectSize right after this returns.
  ImGui::BeginGroup();
  with_width(width, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    label_wrapped(text(label, Type::Body).color(colour::text));
    if (note) paragraph(*note, Type::Caption, colour::secondary);
    ImGui::PopStyleVar();
  });
  ImGui::EndGroup();
}

}  // namespace

// At a framebuffer scale of 2 this is 0.5. The floor of 1 keeps a zero scale from dividing by
// zero.
float hairline() { return 1.0f / std::max(ImGui::GetIO().DisplayFramebufferScale.y, 1.0f); }

void padded(float l, float r, float t, float b, float spacing, const std::function<void()>& content,
            float min_height) {
  FrameLook look;
  look.left = l;
  look.right = r;
  look.top = t;
  look.bottom = b;
  frame(look, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, spacing));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    content();
    // The height is read from the cursor, so it includes the spacing after the last item. Going
    // back to the start before reserving makes the block `min_height` tall in total instead of
    // adding that to the content.
    if (min_height > 0 && ImGui::GetCursorScreenPos().y - p.y < min_height) {
      ImGui::SetCursorScreenPos(p);
      ImGui::Dummy(ImVec2(0, min_height));
    }
    ImGui::PopStyleVar();
  });
}

void shadow_card(ImU32 shadow, const std::function<void()>& body) {
  FrameLook card;
  card.fill = colour::white;
  card.stroke = premul(0, 0, 0, 0x16);
  card.stroke_width = 0.5f;
  card.radius = 10;
  card.shadow = shadow;
  card.shadow_offset = ImVec2(0, 1);
  card.shadow_blur = 2;
  frame(card, [&] {
    // Only the vertical spacing is zeroed, so rows touch; the horizontal spacing stays as the
    // theme set it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    body();
    ImGui::PopStyleVar();
  });
}

void inset_hairline(ImU32 colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x + 12, p.y), ImVec2(p.x + available_width(), p.y),
                                      ImGui::GetColorU32(colour), hairline());
}

Response clickable_area(std::string_view access_label, const ClickableLook& look, const std::function<void()>& content) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* dl = w->DrawList;
  const WidgetId id = auto_id();
  const ImVec2 start = w->DC.CursorPos;
  const float width = available_width();
  ImDrawListSplitter splitter;
  // The highlight belongs under the content but depends on a response that needs the content's
  // height. So content is drawn first into channel 1, the highlight later into channel 0, and the
  // merge puts channel 0 underneath.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  ImGui::BeginGroup();
  padded(look.left, look.right, look.top, look.bottom, look.spacing, content);
  ImGui::EndGroup();
  // The hit area spans the full available width, however narrow the content, and its height never
  // goes negative.
  const ImRect rect(start, ImVec2(start.x + width, std::max(ImGui::GetItemRectMax().y, start.y)));
  Response r = interact(rect, id, Sense::Click);
  // Only the highlight and ring shrink; clicks count on the full rectangle. With the default look
  // a 300 by 40 row gets a 292 by 38 highlight.
  const ImRect hl(rect.Min.x + look.shrink_x, rect.Min.y + look.shrink_y, rect.Max.x - look.shrink_x,
                  rect.Max.y - look.shrink_y);
  // Drawn while channel 1 is still current, so the ring lies above the highlight.
  if (r.has_focus) focus_ring_inside(hl, look.radius);
  splitter.SetCurrentChannel(dl, 0);
  if (r.visible && (r.hovered || r.has_focus)) {
    dl->AddRectFilled(hl.Min, hl.Max, ImGui::GetColorU32(r.pressed ? look.press : look.hover), look.radius);
  }
  splitter.Merge(dl);
  // Scrolling only in the frame that gains focus leaves the user free to scroll away afterwards.
  if (r.gained_focus) scroll_to(rect);
  describe(r, Role::Button, access_label);
  return r;
}

void section(std::optional<std::string_view> title, std::optional<std::string_view> note,
             const std::function<void(Section&)>& body) {
  if (title) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    begin_line(line_height, false, 8, p.x, p.x + available_width());
    hspace(2);
    label(text(*title, Type::Emphasis).color(colour::text));
    end_line();
    space(2);
  }
  FrameLook card;
  card.fill = colour::white;
  card.stroke = rgb(0xE4E4E9);
  card.stroke_width = 1;
  card.radius = 10;
  card.top = card.bottom = 2;
  frame(card, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    // Lives only for this call, so the body must not keep the reference. The fresh row count is
    // what leaves the first row without a line above it.
    Section s;
    body(s);
    ImGui::PopStyleVar();
  });
  if (note) {
    space(4);
    padded(12, 12, 0, 0, 6, [&] { paragraph(*note, Type::Caption, colour::secondary); });
  }
  space(20);
}

// The first call only counts, later ones draw a line and count: three rows give two lines. The
// strip takes 1 unit of layout height even where the hairline is thinner.
void Section::separator() {
  if (rows_ == 0) {
    rows_ = 1;
    return;
  }
  const Response strip = allocate(ImVec2(available_width(), 1), Sense::Hover);
  const float y = strip.rect.GetCenter().y;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(strip.rect.Min.x + 12, y), ImVec2(strip.rect.Max.x, y),
                                      ImGui::GetColorU32(rgb(0xE8E8EC)), hairline());
  ++rows_;
}

void Section::row(const std::function<void()>& content) {
  separator();
  padded(12, 12, 8, 8, 4, content);
}

Response Section::field(std::string_view label_text, const std::function<Response()>& input) {
  Response out;
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const Galley g = galley(text(label_text, Type::Body).color(colour::text));
    const ImRect area(p, ImVec2(p.x + label_column, p.y + line_height));
    // Advances the layout by the label's fixed area; SameLine below then puts the input to its
    // right. The text is painted by hand, centred vertically in that area.
    ImGui::ItemSize(area.GetSize());
    const Response l = interact(area, auto_id(), Sense::Hover);
    if (l.visible) g.paint(ImGui::GetWindowDrawList(), ImVec2(p.x, area.GetCenter().y - g.height() / 2), colour::text);
    ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x);
    out = input();
    // An input without an accessible label takes the row's label. One that already has its own
    // keeps it and gets the row's label as description.
    if (AccessNode* n = access_node(out.id); n && n->label.empty()) n->label = std::string(label_text);
    else if (n) n->description = std::string(label_text);
  });
  return out;
}

Response Section::field_with_hint(std::string_view label_text, std::optional<std::pair<std::string_view, Tone>> hint,
                                  const std::function<Response()>& input) {
  Response out;
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const Galley g = galley(text(label_text, Type::Body).color(colour::text));
    const ImRect area(p, ImVec2(p.x + label_column, p.y + line_height));
    ImGui::ItemSize(area.GetSize());
    const Response l = interact(area, auto_id(), Sense::Hover);
    if (l.visible) g.paint(ImGui::GetWindowDrawList(), ImVec2(p.x, area.GetCenter().y - g.height() / 2), colour::text);
    ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x);
    out = input();
    if (AccessNode* n = access_node(out.id); n && n->label.empty()) n->label = std::string(label_text);
    else if (n) n->description = std::string(label_text);
    if (hint) {
      // Lines the hint up with the input's left edge, snapped to 1/32 steps: with a spacing of 8
      // it is 148 + 8 = 156.
      const float indent = std::round((label_column + ImGui::GetStyle().ItemSpacing.x) * 32) / 32;
      ImGui::SetCursorScreenPos(ImVec2(p.x + indent, ImGui::GetCursorScreenPos().y));
      ImGui::BeginGroup();
      with_width(std::max(available_width(), 1.0f),
                 [&] { paragraph(hint->first, Type::Caption, tone_colours(hint->second).text); });
      ImGui::EndGroup();
    }
  });
  return out;
}

void Section::labeled(std::string_view label_text, const Styled& value) {
  row([&] {
    const Styled l = text(label_text, Type::Body).color(colour::text);
    const float lw = galley(l).width(), vw = galley(value).width();
    const float avail = available_width();
    // Both sides share a line only with a gap of at least 24. In a width of 300, a label of 100
    // fits beside a value of 160 (284) but not 180 (304); then the value wraps below the label.
    if (lw + 24 + vw <= avail) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      begin_line(line_height, false, 24, p.x, p.x + avail);
      label(l);
      end_line();
      ImGui::SetCursorScreenPos(p);
      begin_line(line_height, true, 24, p.x, p.x + avail);
      label(value);
      end_line();
      return;
    }
    label(l);
    label_wrapped(value);
  });
}

Response Section::toggle(std::string_view label_text, std::optional<std::string_view> note, bool& on) {
  Response out;
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = available_width();
    // Keeps 32 for the switch and 8 for the gap, so a width of 300 leaves 260 for the text.
    label_and_note(label_text, note, std::max(avail - 32 - 8, 1.0f));
    // Must come before another item is placed, since it reads the size of the label block just
    // closed.
    const float h = std::max(ImGui::GetItemRectSize().y, line_height);
    ImGui::SetCursorScreenPos(p);
    begin_line(h, true, 8, p.x, p.x + avail);
    // The qualifier is needed because this member hides the free function of the same name.
    out = kit::toggle(on, label_text);
    end_line();
  });
  return out;
}

void Section::status(std::string_view label_text, std::optional<std::string_view> note, const Styled& value) {
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = available_width();
    // The value is measured first and keeps its full width; the label wraps in the rest. With 300
    // available and a value of 90, that is 202.
    const float vw = galley(value).width();
    label_and_note(label_text, note, std::max(avail - vw - 8, 1.0f));
    const float h = std::max(ImGui::GetItemRectSize().y, line_height);
    ImGui::SetCursorScreenPos(p);
    begin_line(h, true, 8, p.x, p.x + avail);
    label(value);
    end_line();
  });
}

Response Section::clickable_row(std::string_view access_label, const std::function<void()>& content) {
  // Placed before the clickable area, so the line is neither highlighted nor clickable.
  separator();
  ClickableLook look;
  look.hover = rgb(0xF6F6F8);
  look.press = rgb(0xDEDEE3);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  Response r = clickable_area(access_label, look, content);
  // Every clickable row of this Section joins the same list; plain rows don't join it.
  join_list(list_);
  ImGui::PopStyleVar();
  return r;
}

Response Section::nav(std::string_view label_text, std::optional<std::string_view> note,
                      std::optional<std::pair<Icon, ImU32>> icon, std::optional<Styled> value) {
  std::string name(label_text);
  // The value is read out with the label, as in "Language, English"; a blank value adds no
  // trailing comma.
  if (value && !tovrel::text::trim_white_space(value->str).empty()) name += ", " + value->str;
  return clickable_row(name, [&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = available_width();
    const float h = note ? 32.0f : line_height;
    begin_line(h, true, 6, p.x, p.x + avail);
    // The right side is laid out first, from the edge inwards, because its left end limits the
    // label. In a row from 0 to 300 the chevron starts at 288, so the label may reach 282, or less
    // when a value is shown.
    const Response chev = allocate(ImVec2(12, 12), Sense::Hover);
    if (chev.visible) paint_icon(ImGui::GetWindowDrawList(), chev.rect, Icon::ChevronRight, ImGui::GetColorU32(colour::hint));
    float value_left = chev.rect.Min.x - 6;
    if (value) {
      // Capped at half the row so a long value can't crowd out the label.
      const Response v = label_cut(*value, avail * 0.5f);
      value_left = v.rect.Min.x - 6;
    }
    end_line();
    ImGui::SetCursorScreenPos(p);
    begin_line(h, false, 8, p.x, value_left);
    if (icon) {
      icon_tile_sized(icon->first, icon->second, 22);
      hspace(4);
    }
    // The floor keeps the cut width positive when the icon and value leave almost no room.
    const float text_w = std::max(line_available(), 10.0f);
    if (!note) {
      label_cut(text(label_text, Type::Body).color(colour::text), text_w);
    } else {
      const Galley a = galley_cut(text(label_text, Type::Body).color(colour::text), text_w);
      const Galley b = galley_cut(text(*note, Type::Caption).color(colour::secondary), text_w);
      // Label and note are reserved as one block, as wide as the wider and as tall as both, then
      // painted one under the other inside it.
      const Response block = allocate(ImVec2(std::max(a.width(), b.width()), a.height() + b.height()), Sense::Hover);
      if (block.visible) {
        a.paint(ImGui::GetWindowDrawList(), block.rect.Min, colour::text);
        b.paint(ImGui::GetWindowDrawList(), ImVec2(block.rect.Min.x, block.rect.Min.y + a.height()), colour::secondary);
      }
    }
    end_line();
  });
}

}  // namespace tovrel::desktop::ui::kit
