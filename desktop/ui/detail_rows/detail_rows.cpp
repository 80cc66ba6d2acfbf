#include "desktop/ui/detail_rows/detail_rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/sections.hpp"

namespace tovrel::desktop::ui::detail_rows {
namespace {

using namespace kit;

constexpr float row_height = 24;

}  // namespace

bool pair_fits(float label_width, float value_width, float available) {
  return std::max(label_width, 110.0f) + 24 + value_width <= available - 24;
}

void group(const std::function<void(Group&)>& body) {
  shadow_card(premul(0, 0, 0, 0x08), [&] {
    Group g;
    body(g);
  });
}

void Group::separator() {
  if (rows_ == 0) {
    rows_ = 1;
    return;
  }
  inset_hairline(rgb(0xF0F0F0));
  ++rows_;
}

void Group::row(const std::function<void()>& content) {
  separator();
  padded(12, 12, 7, 7, 2, content, row_height);
}

void Group::line(const std::function<void()>& content) {
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    begin_line(row_height, false, 10, p.x, p.x + available_width());
    content();
    end_line();
  });
}

void Group::pair(std::string_view label_text, const Styled& value) {
  const Styled l = text(label_text, Type::Body).color(colour::text);
  const float lw = galley(l).width(), vw = galley(value).width();
  if (pair_fits(lw, vw, available_width())) {
    line([&] {
      const Response lr = label(l);
      const float right = lr.rect.Max.x + 10 + line_available();
      begin_line(row_height, true, 10, lr.rect.Max.x + 10, right);
      label_cut(value, std::max(line_available(), 0.0f));
      end_line();
    });
    return;
  }
  row([&] {
    label(l);
    label_wrapped(value);
  });
}

Response Group::clickable_row(std::string_view access_label, const std::function<void()>& content) {
  separator();
  ClickableLook look;
  look.top = look.bottom = 7;
  look.shrink_x = look.shrink_y = 1;
  look.radius = 8;
  look.hover = rgb(0xFAFAFA);
  look.press = rgb(0xDEDEE3);
  return clickable_area(access_label, look, [&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    begin_line(row_height, false, 10, p.x, p.x + available_width());
    content();
    end_line();
  });
}

Response Group::chevron(std::string_view label_text, std::string_view value) {
  return clickable_row(fmt::format("{}, {}", label_text, value), [&] {
    const Response lr = label(text(label_text, Type::Body).color(colour::text));
    const float right = lr.rect.Max.x + 10 + line_available();
    begin_line(row_height, true, 6, lr.rect.Max.x + 10, right);
    const Response c = allocate(ImVec2(10, 10), Sense::Hover);
    if (c.visible) paint_icon(ImGui::GetWindowDrawList(), c.rect, Icon::ChevronRight, ImGui::GetColorU32(colour::hint));
    label_cut(text(value, Type::Body).color(colour::secondary), std::max(line_available(), 0.0f));
    end_line();
  });
}

bool group_label(std::string_view heading, std::optional<std::pair<std::string_view, std::string_view>> action) {
  space(6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = available_width();
  begin_line(row_height, false, 8, p.x, p.x + w);
  hspace(2);
  label(text(heading, Type::Callout).weighted(600).color(colour::secondary));
  end_line();
  bool clicked = false;
  if (action) {
    ImGui::SetCursorScreenPos(p);
    begin_line(row_height, true, 8, p.x, p.x + w);
    hspace(2);
    const Galley g = galley(text(action->first, Type::Callout));
    Response r = allocate(g.extent, Sense::Click);
    describe(r, Role::Link, action->second);
    if (r.visible) g.paint(ImGui::GetWindowDrawList(), r.rect.Min, r.pressed ? rgb(0x0066D6) : rgb(0x0A6CFF));
    if (r.has_focus) {
      ImRect ring = r.rect;
      ring.Expand(1);
      focus_ring_outside(ring, 3);
    }
    if (r.gained_focus) scroll_to(r.rect);
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    clicked = r.clicked;
    end_line();
  }
  space(6);
  return clicked;
}

Response pill_button(std::string_view label_text, std::string_view access_name) {
  const Galley g = galley(text(label_text, Type::Callout).sized(12.5f).weighted(500));
  Response r = allocate(ImVec2(g.width() + 20, 24), Sense::Click);
  describe(r, Role::Button, access_name);
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 fill = r.pressed ? rgb(0xDEDEE3) : r.hovered ? rgb(0xE0E0E0) : rgb(0xEBEBEB);
  dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(fill), 6);
  if (r.has_focus) focus_ring_outside(r.rect, 6);
  const ImVec2 c = r.rect.GetCenter();
  g.paint(dl, ImVec2(c.x - g.width() / 2, c.y - g.height() / 2), r.enabled ? colour::text : colour::hint);
  return r;
}

Response mask() {
  return label(text("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", Type::Body)
                   .sized(15)
                   .spaced(2)
                   .color(colour::text));
}

void pop_menu_styled(std::string_view access_name, std::string_view current_label,
                     const std::vector<std::pair<int, std::string>>& choices, int& current) {
  const Galley g = galley(text(current_label, Type::Callout).sized(12.5f));
  Response r = allocate(ImVec2(g.width() + 31, 22), Sense::Click);
  describe(r, Role::ComboBox, access_name);
  if (r.gained_focus) scroll_to(r.rect);
  const std::string popup = fmt::format("##tovrel-pop-menu-{:08x}", r.id);
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 fill = r.pressed ? rgb(0xE0E0E0) : r.hovered ? rgb(0xEBEBEB) : rgb(0xF2F2F2);
    dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(fill), 6);
    if (r.has_focus) focus_ring_outside(r.rect, 6);
    const float cy = r.rect.GetCenter().y;
    g.paint(dl, ImVec2(r.rect.Min.x + 8, cy - g.height() / 2), colour::text);
    const float x = r.rect.Max.x - 12, c = cy - 0.5f;
    const ImVec2 mark[] = {{x - 3.5f, c - 1.8f}, {x, c + 1.8f}, {x + 3.5f, c - 1.8f}};
    dl->AddPolyline(mark, 3, ImGui::GetColorU32(colour::secondary), 0, 1.4f);
  }
  if (r.clicked) {
    if (ImGui::IsPopupOpen(popup.c_str())) ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
    else ImGui::OpenPopup(popup.c_str());
  }
  ImGui::SetNextWindowPos(ImVec2(r.rect.Min.x, r.rect.Max.y + 2));
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(r.rect.GetWidth(), 140.0f), 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup(popup.c_str(), ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) {
    for (const auto& [value, name] : choices) {
      ImGui::PushID(value);
      const Galley ig = galley(text(name, Type::Body));
      Response item = allocate(ImVec2(std::max(available_width(), ig.width() + 16), ig.height() + 8), Sense::Click);
      AccessNode& n = describe(item, Role::SelectableItem, name);
      n.selected = value == current;
      if (item.visible) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        if (value == current) dl->AddRectFilled(item.rect.Min, item.rect.Max, ImGui::GetColorU32(colour::selection), 4);
        else if (item.hovered) dl->AddRectFilled(item.rect.Min, item.rect.Max, ImGui::GetColorU32(rgb(0xE8E8EC)), 4);
        if (item.has_focus) focus_ring_inside(item.rect, 4);
        ig.paint(dl, ImVec2(item.rect.Min.x + 8, item.rect.GetCenter().y - ig.height() / 2), colour::text);
      }
      if (item.clicked) {
        current = value;
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
  const WidgetId memo = id_with(r.id, "tovrel-menu-open");
  const bool open = ImGui::IsPopupOpen(popup.c_str());
  const bool was = memory_get<bool>(memo).value_or(false);
  memory_set(memo, open);
  if (was && !open && keyboard_mode()) request_focus(r.id);
}

}  // namespace tovrel::desktop::ui::detail_rows
