/*
 * Draws a drop-down list and a row of segments with ImGui, and reports what was picked as an
 * index, which the typed templates in the header map back to a value. Controls take their space
 * and input from `allocate`, describe themselves for accessibility even when scrolled out of view,
 * and paint only when visible. `picker_at` runs `begin_menu`, a `menu_item` per label and
 * `end_menu` within one frame, then looks at the popup state to see whether the list has just
 * closed. The caller owns the selection; between frames the picker keeps a flag saying whether its
 * list was open.
 */
#include "desktop/ui/kit/choices.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

constexpr float list_max_height = 320;

// The salt is the whole identity of the popup, so `begin_menu` and `picker_at` reach the same one
// by passing the same salt: 0x1a2b gives "##tovrel-menu-00001a2b". ImGui hashes the name with the
// current ID stack, so both must also ask from the same window and ID scope.
std::string popup_name(WidgetId id) { return fmt::format("##tovrel-menu-{:08x}", id); }

// Two open chevrons around `c`. Screen y grows downwards, so the tip at `c.y - 4.2` is the upper
// one.
void paint_updown(ImDrawList* dl, ImVec2 c, ImU32 colour) {
  const ImVec2 up[] = {{c.x - 3.2f, c.y - 1.6f}, {c.x, c.y - 4.2f}, {c.x + 3.2f, c.y - 1.6f}};
  const ImVec2 down[] = {{c.x - 3.2f, c.y + 1.6f}, {c.x, c.y + 4.2f}, {c.x + 3.2f, c.y + 1.6f}};
  dl->AddPolyline(up, 3, colour, 0, 1.3f);
  dl->AddPolyline(down, 3, colour, 0, 1.3f);
}

}  // namespace

bool begin_menu(WidgetId salt, std::string_view face, float width, Response* button) {
  const float h = ImGui::GetFrameHeight();
  Response r = allocate(ImVec2(width, std::max(h, 24.0f)), Sense::Click, salt);
  describe(r, Role::ComboBox, face);
  const std::string name = popup_name(salt);
  // Read before the click is handled, because a click on an open list must close it and not open
  // it again.
  const bool open_before = ImGui::IsPopupOpen(name.c_str());
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 fill = r.pressed || open_before ? rgb(0xDEDEE3) : r.hovered ? rgb(0xE8E8EC) : rgb(0xF0F0F3);
    dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(fill), 6);
    dl->AddRect(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xD2D2D8)), 6);
    const float arrow = r.rect.GetHeight();
    // The arrow takes a square as wide as the button is high, and the text starts 10 in from the
    // left. A button 200 wide and 24 high leaves 200 - 24 - 10 = 166 for the face; the floor of 10
    // keeps the limit positive on very narrow buttons.
    const Galley g = galley_cut(text(face, Type::Body), std::max(r.rect.GetWidth() - arrow - 10, 10.0f));
    g.paint(dl, ImVec2(r.rect.Min.x + 10, r.rect.GetCenter().y - g.height() / 2), colour::text);
    paint_updown(dl, ImVec2(r.rect.Max.x - arrow / 2, r.rect.GetCenter().y), ImGui::GetColorU32(colour::secondary));
    if (r.has_focus) focus_ring_outside(r.rect, 6);
  }
  if (r.clicked) {
    // This runs outside the popup's own begin and end, where `CloseCurrentPopup` would not refer
    // to this list. The size of the begin stack is the level at which this window's popup sits, so
    // that popup and those opened from it close.
    if (open_before) ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
    else ImGui::OpenPopup(name.c_str());
  }
  if (button) *button = r;
  // Position and size apply to the next window begun, so these calls must stay directly before
  // `BeginPopup`. The list hangs 2 below the button, is at least as wide as it, and scrolls once
  // it passes the maximum height.
  ImGui::SetNextWindowPos(ImVec2(r.rect.Min.x, r.rect.Max.y + 2));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, list_max_height));
  return ImGui::BeginPopup(name.c_str(), ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize);
}

void end_menu() { ImGui::EndPopup(); }

// Call it between `begin_menu` and `end_menu`, since closing on a click acts on the popup being
// drawn. The row fills the available width but grows to its text plus 8 on each side.
Response menu_item(std::string_view str, bool selected) {
  const Galley g = galley(text(str, Type::Body));
  Response r = allocate(ImVec2(std::max(available_width(), g.width() + 16), g.height() + 8), Sense::Click);
  join_list(ImGui::GetCurrentWindow()->ID);
  AccessNode& n = describe(r, Role::SelectableItem, str);
  n.selected = selected;
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(colour::selection), 4);
    else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xE8E8EC)), 4);
    if (r.has_focus) focus_ring_inside(r.rect, 4);
    g.paint(dl, ImVec2(r.rect.Min.x + 8, r.rect.GetCenter().y - g.height() / 2), colour::text);
  }
  if (r.gained_focus) scroll_to(r.rect);
  if (r.clicked) ImGui::CloseCurrentPopup();
  return r;
}

std::pair<Response, std::optional<std::size_t>> picker_at(WidgetId salt, std::optional<std::size_t> current,
                                                          const std::vector<std::string_view>& labels,
                                                          std::string_view face, float width) {
  Response button;
  std::optional<std::size_t> picked;
  const bool open = begin_menu(salt, face, width, &button);
  if (open) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Rows with equal labels would otherwise share an ID scope; the index keeps them apart.
      ImGui::PushID(static_cast<int>(i));
      if (menu_item(labels[i], current == i).clicked) picked = i;
      ImGui::PopID();
    }
    end_menu();
  }
  // Detects the frame in which the list goes from open to closed, whether by a pick or otherwise.
  // The check comes after `end_menu`, so a row clicked in this frame already counts as closed.
  // Focus returns to the button only in keyboard mode, so mouse users don't get a focus ring.
  const WidgetId memo = id_with(salt, "tovrel-picker-open");
  const bool still_open = ImGui::IsPopupOpen(popup_name(salt).c_str());
  const bool was = memory_get<bool>(memo).value_or(false);
  memory_set(memo, still_open);
  if (was && !still_open && keyboard_mode()) request_focus(button.id);
  if (button.gained_focus) scroll_to(button.rect);
  return {button, picked};
}

// `current` must be empty or below `labels.size()`, as it indexes `labels` directly. The returned
// index is set only when the choice really changes.
std::pair<Response, std::optional<std::size_t>> segmented_at(WidgetId salt, std::optional<std::size_t> current,
                                                             const std::vector<std::string_view>& labels) {
  const std::size_t n = labels.size();
  float widest = 0;
  for (auto l : labels) widest = std::max(widest, galley(text(l, Type::Callout)).width());
  const float seg = widest + 20;
  const ImGuiID scope = ImGui::GetID("tovrel-segmented");
  // The segments are as wide as the widest label plus 20, with a margin of 2 around them. Seeding
  // the hash with the scope's ID lets the same salt serve in different ID scopes.
  Response r = allocate(ImVec2(seg * static_cast<float>(n) + 4, 24), Sense::Click, ImHashData(&salt, sizeof salt, scope));
  std::optional<std::size_t> target;
  auto index_at = [&](float x) -> std::optional<std::size_t> {
    // With segments 60 wide, a point 130 from the left edge gives floor(128 / 60) = 2. The left
    // margin gives -1 and the right margin gives `n`, and both mean no segment.
    const float f = std::floor((x - r.rect.Min.x - 2) / seg);
    if (f < 0 || f >= static_cast<float>(n)) return std::nullopt;
    return static_cast<std::size_t>(f);
  };
  if (r.clicked && n > 0) {
    // A click without a pointer position has no segment to aim at, so it steps to the next one and
    // wraps: of three, index 2 goes to 0. The arrow keys below stop at the ends instead.
    if (r.pointer) target = index_at(r.pointer->x);
    else target = current ? (*current + 1) % n : 0;
  }
  if (r.has_focus) lock_arrows(true, false);
  if (r.has_focus && n > 0) {
    if (key_pressed(Key::ArrowRight)) target = current ? std::min(*current + 1, n - 1) : 0;
    else if (key_pressed(Key::ArrowLeft)) target = current ? (*current == 0 ? 0 : *current - 1) : 0;
  }
  std::optional<std::size_t> picked;
  if (target && (!current || *target != *current)) {
    picked = target;
    // The local copy moves at once, so the description and the painting below show the new choice
    // in this frame.
    current = target;
    r.changed = true;
  }
  if (r.gained_focus) scroll_to(r.rect);
  describe(r, Role::ComboBox, current ? std::string(labels[*current]) : std::string());
  if (!r.visible) return {r, picked};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xEAEAEE)), 7);
  const std::optional<std::size_t> hover = r.hovered ? index_at(ImGui::GetIO().MousePos.x) : std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const float x0 = r.rect.Min.x + 2 + seg * static_cast<float>(i), x1 = x0 + seg;
    const float y0 = r.rect.Min.y + 2, y1 = y0 + 20;
    if (current == i) {
      dl->AddRectFilled(ImVec2(x0, y0 + 0.5f), ImVec2(x1, y1 + 0.5f), ImGui::GetColorU32(premul(0, 0, 0, 0x12)), 5);
      dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), ImGui::GetColorU32(colour::white), 5);
    } else if (hover == i) {
      dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), ImGui::GetColorU32(rgb(0xE0E0E5)), 5);
    } else if (i >= 1 && current != i - 1) {
      dl->AddLine(ImVec2(x0, y0 + 4), ImVec2(x0, y1 - 4), ImGui::GetColorU32(rgb(0xD6D6DC)), 1);
    }
    if (!labels[i].empty()) {
      const Galley g = galley(text(labels[i], Type::Callout));
      g.paint(dl, ImVec2((x0 + x1) / 2 - g.width() / 2, (y0 + y1) / 2 - g.height() / 2), r.enabled ? colour::text : colour::hint);
    }
  }
  if (r.has_focus) focus_ring_outside(r.rect, 7);
  return {r, picked};
}

}  // namespace tovrel::desktop::ui::kit
