/*
 * Draws navigation and list rows by hand on top of one registered widget per row. A shared helper
 * first takes the space, describes the row for accessibility and scrolls it into view when it
 * gains the focus; painting follows only for visible rows. Text is laid out last, in the width
 * that the marks on the right leave over. The rows keep no state: the caller passes selection and
 * expansion in and applies the returned click or action.
 */
#include "desktop/ui/kit/rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// A badge with a count of zero is treated as no badge, both in the painting and in the accessible
// name.
bool badge_shown(const std::optional<Badge>& b) { return b && b->count != 0; }

Response row_widget(float height, bool selected, std::string_view label, std::string_view more = {}) {
  Response r = allocate(ImVec2(available_width(), height), Sense::Click);
  AccessNode& n = describe_joined(r, Role::SelectableItem, label, ", ", more);
  n.selected = selected;
  // Scrolls only in the frame the focus arrives, so a focused row does not hold the list in place
  // afterwards.
  if (r.gained_focus) scroll_to(r.rect);
  return r;
}

// Must be called before the row's content is painted, since later draws cover earlier ones.
// Selection wins over hover; the focus ring is added to either.
void background(const Response& r, bool selected, ImU32 sel, ImU32 hover, float radius) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(sel), radius);
  else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(hover), radius);
  if (r.has_focus) focus_ring_inside(r.rect, radius);
}

}  // namespace

// A shown badge replaces the count: "Work" with count 12 and a badge of 3 "alerts" reads "Work, 3
// alerts". With a badge of zero it reads "Work, 12".
std::string sidebar_name(std::string_view name, std::optional<std::uint64_t> count, std::optional<Badge> badge) {
  if (badge_shown(badge)) return fmt::format("{}, {} {}", name, badge->count, badge->label);
  if (count) return fmt::format("{}, {}", name, *count);
  return std::string(name);
}

Response list_row(const ListEntry& e) {
  Response r = row_widget(48, e.selected, e.title, e.subtitle);
  // The rows of one scroll area form its list.
  join_list(ImGui::GetCurrentWindow()->ID);
  if (!r.visible) return r;
  background(r, e.selected, rgb(0x0A6CFF), rgb(0xF7F7F8), 8);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = r.rect.GetCenter().y;
  const ImRect tile(r.rect.Min.x + 8, cy - 16, r.rect.Min.x + 40, cy + 16);
  paint_tile(tile, e.tile);
  if (e.selected) {
    // The ring lies just outside the tile: a 32-point round tile gets radius 16.75 with a 1.5
    // stroke, whose inner edge falls on the tile's own edge at 16. The square case grows by the
    // same 0.75.
    if (e.tile.round) dl->AddCircle(tile.GetCenter(), (tile.GetWidth() + 1.5f) / 2, colour::white, 0, 1.5f);
    else {
      ImRect ring = tile;
      ring.Expand(0.75f);
      dl->AddRect(ring.Min, ring.Max, colour::white, std::min(std::round(tile.GetWidth() / 4), 255.0f), 0, 1.5f);
    }
  }
  // `right` moves left as marks are placed. In a row from 0 to 300 it starts at 292, a dot takes
  // it to 279, and trailing text 40 wide to 233; the title starts at 50 and so has 183 points.
  float right = r.rect.Max.x - 8;
  const ImU32 title_c = e.selected ? colour::white : colour::text;
  const ImU32 second_c = e.selected ? premul(0xD2, 0xD2, 0xD2, 0xD2) : colour::secondary;
  if (e.dot) {
    dl->AddCircleFilled(ImVec2(right - 3.5f, cy), 3.5f, e.selected ? colour::white : rgb(0xE0352B));
    right -= 13;
  }
  if (e.trailing && !e.trailing->empty()) {
    // Trailing text is cut at 40 percent of the row, or at 40 points in a narrow row, so that it
    // cannot push out the title.
    const Galley t = galley_cut(text(*e.trailing, Type::Callout), std::max(r.rect.GetWidth() * 0.4f, 40.0f));
    t.paint(dl, ImVec2(right - t.width(), cy - t.height() / 2), second_c);
    right = right - t.width() - 6;
  }
  const float x = tile.Max.x + 10;
  const float w = std::max(right - x, 10.0f);
  const Galley title = galley_cut(text(e.title, Type::Body).weighted(500), w);
  std::optional<Galley> sub;
  if (!e.subtitle.empty()) sub = galley_cut(text(e.subtitle, Type::Callout), w);
  // Title and subtitle are centred as one block, so a title without a subtitle sits in the middle
  // of the row.
  const float block = title.height() + (sub ? sub->height() : 0);
  const float top = cy - block / 2;
  title.paint(dl, ImVec2(x, top), title_c);
  if (sub) sub->paint(dl, ImVec2(x, top + title.height()), second_c);
  return r;
}

Response rail_row(const Lead& lead, std::string_view name, bool selected, std::optional<Badge> badge) {
  Response r = row_widget(34, selected, sidebar_name(name, std::nullopt, badge));
  if (r.visible) {
    background(r, selected, IM_COL32(0, 0, 0, 23), IM_COL32(0, 0, 0, 10), 6);
    const ImVec2 c = r.rect.GetCenter();
    paint_lead(lead, c.x, c.y, 18);
    if (badge_shown(badge)) paint_badge(badge->count, badge->tone, true, r.rect.Max.x - 3, r.rect.Min.y + 9);
  }
  // The rail paints no name, so the tooltip shows it. It goes through "%s" because a percent sign
  // in a name would otherwise be read as a format.
  if (r.hovered) set_tooltip("%s", std::string(name).c_str());
  return r;
}

std::pair<Response, SidebarAction> sidebar_row(const SidebarEntry& e) {
  Response r = row_widget(28, e.selected, sidebar_name(e.name, e.count, e.badge));
  if (e.expanded) {
    if (AccessNode* n = access_node(r.id)) n->expanded = *e.expanded;
  }
  // Each level of depth adds 16 points: at depth 2 the content starts 40 from the row's left edge,
  // with the triangle centred at 39.
  const float indent = r.rect.Min.x + static_cast<float>(e.depth) * 16 + 8;
  const float dcx = indent - 1;
  const float cy = r.rect.GetCenter().y;
  SidebarAction action = SidebarAction::None;
  if (r.clicked) {
    action = SidebarAction::Activated;
    // A click within 7 points of the triangle's centre, at any height of the row, toggles instead
    // of activating. A click that carries no pointer position stays an activation.
    if (e.expanded && r.pointer) {
      const ImVec2 p = *r.pointer;
      if (p.x >= dcx - 7 && p.x <= dcx + 7 && p.y >= cy - 14 && p.y <= cy + 14) action = SidebarAction::Toggled;
    }
  }
  if (e.expanded && r.has_focus) {
    lock_arrows(true, false);
    // Left closes an open row and right opens a closed one; the other arrow does nothing. The row
    // only reports the toggle, and the caller must flip `expanded`. This runs before the
    // visibility check, so a focused row out of view answers too.
    if ((*e.expanded && key_pressed(Key::ArrowLeft)) || (!*e.expanded && key_pressed(Key::ArrowRight))) {
      action = SidebarAction::Toggled;
    }
  }
  if (!r.visible) return {r, action};
  background(r, e.selected, IM_COL32(0, 0, 0, 23), IM_COL32(0, 0, 0, 10), 6);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (e.expanded) {
    const ImU32 c = ImGui::GetColorU32(colour::secondary);
    if (*e.expanded) {
      dl->AddTriangleFilled(ImVec2(dcx - 3, cy - 1.5714287f), ImVec2(dcx + 3, cy - 1.5714287f), ImVec2(dcx, cy + 2.64f), c);
    } else {
      dl->AddTriangleFilled(ImVec2(dcx - 1.5714287f, cy - 3), ImVec2(dcx + 2.64f, cy), ImVec2(dcx - 1.5714287f, cy + 3), c);
    }
  }
  paint_lead(e.lead, indent + 14, cy, 15);
  float right = r.rect.Max.x - 8;
  // The badge takes the count's place here as in the accessible name, and reserves a fixed 30
  // points whatever its number.
  if (badge_shown(e.badge)) {
    paint_badge(e.badge->count, e.badge->tone, false, right, cy);
    right -= 30;
  } else if (e.count) {
    const Galley g = galley(text(fmt::format("{}", *e.count), Type::Callout));
    g.paint(dl, ImVec2(right - g.width(), cy - g.height() / 2), colour::secondary);
    right = right - g.width() - 6;
  }
  const float x = indent + 29;
  const Galley name = galley_cut(text(e.name, Type::Body), std::max(right - x, 10.0f));
  name.paint(dl, ImVec2(x, cy - name.height() / 2), colour::text);
  return {r, action};
}

// The heading itself gives no response: without `add_hint` the result is empty, otherwise it is
// the add button's.
std::optional<Response> sidebar_section(std::string_view title, std::optional<std::string_view> add_hint) {
  const Response row = allocate(ImVec2(available_width(), 30), Sense::Hover);
  if (row.visible) {
    const Galley g = galley(text(title, Type::Caption).weighted(600));
    g.paint(ImGui::GetWindowDrawList(), ImVec2(row.rect.Min.x + 8, row.rect.Max.y - 6 - g.height()), colour::secondary);
  }
  if (!add_hint) return std::nullopt;
  const ImVec2 c(row.rect.Max.x - 13, row.rect.Max.y - 12);
  const ImRect sq(c.x - 9, c.y - 9, c.x + 9, c.y + 9);
  // The button is registered and described in every frame, even while its plus is not painted, so
  // the keyboard focus can reach it and make it appear. Its id derives from the heading's, which
  // keeps the buttons of several sections apart.
  Response b = interact(sq, id_with(row.id, "add"), Sense::Click);
  describe(b, Role::Button, std::string(*add_hint));
  // A plain position test without clipping, so the plus stays up while the pointer is over the
  // heading, whichever widget holds the hover.
  const bool pointer_in = ImGui::IsMouseHoveringRect(row.rect.Min, row.rect.Max, false);
  if (b.visible && (row.hovered || b.hovered || b.has_focus || pointer_in)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (b.hovered) dl->AddRectFilled(sq.Min, sq.Max, ImGui::GetColorU32(rgb(0xEBEBED)), 4);
    if (b.has_focus) focus_ring_inside(sq, 4);
    ImRect inner = sq;
    inner.Expand(-3);
    paint_icon(dl, inner, Icon::Plus, ImGui::GetColorU32(colour::secondary));
  }
  if (b.hovered) set_tooltip("%s", std::string(*add_hint).c_str());
  return b;
}

}  // namespace tovrel::desktop::ui::kit
