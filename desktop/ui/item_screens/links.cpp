/*
 * Draws text that behaves as a link. Both public functions go through one helper, which reserves
 * the space of the text, describes it to assistive technology, and then paints the focus ring, the
 * underline and the text.
 */
#include "desktop/ui/item_screens/links.hpp"

#include <optional>

#include "desktop/ui/kit/basics.hpp"

namespace tovrel::desktop::ui::items {
namespace {

kit::Response link(std::string_view str, std::string_view access, kit::Type type, ImU32 colour, std::optional<bool> expanded) {
  const kit::Galley g = kit::galley(kit::text(str, type));
  const kit::Response r = kit::allocate(g.extent, kit::Sense::Click);
  kit::AccessNode& node = kit::describe(r, kit::Role::Link, access);
  node.expanded = expanded;
  // Scrolling comes before the visibility test, because a link reached by keyboard may lie outside
  // the view and would otherwise return before it is brought in.
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.has_focus) {
    ImRect ring = r.rect;
    ring.Expand(4);
    dl->AddRect(ring.Min, ring.Max, ImGui::GetColorU32(kit::colour::focus_ring), 6, 0, 2);
  }
  if (r.hovered) {
    const float y = r.rect.Max.y - 0.5f;
    dl->AddLine(ImVec2(r.rect.Min.x, y), ImVec2(r.rect.Max.x, y), ImGui::GetColorU32(colour), 1);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  g.paint(dl, r.rect.Min, colour);
  return r;
}

}  // namespace

kit::Response footer_link(std::string_view str, bool expanded) {
  return link(str, str, kit::Type::Caption, kit::colour::link, expanded);
}

kit::Response row_link(std::string_view str, std::string_view access_name) {
  return link(str, access_name, kit::Type::Body, kit::rgb(0x0A6CFF), std::nullopt);
}

}  // namespace tovrel::desktop::ui::items
