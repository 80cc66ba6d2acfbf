/*
 * Draws the small controls of the new-credential screen: a folder picker, a bordered button, a
 * chip and a text link. The three clickable ones share one sequence: measure the text, allocate a
 * rectangle padded around it, describe it for accessibility, scroll to it on gaining focus, and
 * paint only when visible. Each returns its response so that the caller can act on it. The folder
 * picker leaves drawing to the kit and writes the choice back into the caller's value.
 */
#include "desktop/ui/new_credential/controls.hpp"

#include <algorithm>
#include <vector>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

using kit::rgb;

constexpr float kFolderMinWidth = 90;
constexpr float kFolderMaxWidth = 240;

// Pressed wins over hovered, as a pressed control is usually hovered too. A stroke of 0 means no
// border.
void paint_box(const kit::Response& r, ImU32 rest, ImU32 hover, ImU32 press, float radius, ImU32 stroke) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 fill = r.pressed ? press : r.hovered ? hover : rest;
  dl->AddRectFilled(r.rect.Min, r.rect.Max, fill, radius);
  if (stroke != 0) dl->AddRect(r.rect.Min, r.rect.Max, stroke, radius, 0, 1);
}

void paint_centred(const kit::Galley& g, const ImRect& rect, ImU32 colour) {
  g.paint(ImGui::GetWindowDrawList(),
          ImVec2(rect.GetCenter().x - g.width() / 2, rect.GetCenter().y - g.height() / 2), colour);
}

}  // namespace

// Adds 34 for the space around the text, then clamps: a text width of 40 gives 74 and is raised to
// 90, 100 gives 134, and 300 is cut to 240.
float folder_button_width(float text_width) {
  return std::clamp(text_width + 34, kFolderMinWidth, kFolderMaxWidth);
}

kit::Response folder_menu(std::optional<std::string>& folder, std::span<const FolderChoice> choices,
                          std::string_view label, std::string_view access_label) {
  const float width = folder_button_width(kit::galley(kit::text(label, kit::Type::Plain).sized(12.5f)).width());
  std::vector<std::string_view> labels;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    labels.emplace_back(choices[i].second);
    // When no choice equals the folder, current stays empty and the picker has no selected entry;
    // with duplicates the last one counts.
    if (choices[i].first == folder) current = i;
  }
  auto [r, picked] = kit::picker_at(kit::id_of("new-credential-folder"), current, labels, label, width);
  if (picked && *picked < choices.size()) {
    // Compared before the assignment below, which would make the two equal. Picking the folder
    // already set therefore reports no change.
    r.changed = choices[*picked].first != folder;
    folder = choices[*picked].first;
  }
  // Set after the picker has run, so that this label is the one left on its node.
  if (kit::AccessNode* n = kit::access_node(r.id)) n->label = std::string(access_label);
  if (r.gained_focus) kit::scroll_to(r.rect);
  return r;
}

kit::Response push_button(std::string_view label) {
  const kit::Galley g = kit::galley(kit::text(label, kit::Type::Body).sized(13).color(kit::colour::text));
  kit::Response r = kit::allocate(ImVec2(g.width() + 28, 28), kit::Sense::Click);
  kit::describe(r, kit::Role::Button, label);
  // Scrolling precedes the visibility check, so a control that gains keyboard focus while out of
  // view is still brought into it.
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (!r.visible) return r;
  paint_box(r, rgb(0xFFFFFF), rgb(0xFAFAFB), rgb(0xDEDEE3), 7, IM_COL32(0, 0, 0, 0x34));
  paint_centred(g, r.rect, kit::colour::text);
  if (r.has_focus) kit::focus_ring_outside(r.rect, 7);
  return r;
}

kit::Response chip(std::string_view label, std::string_view access_label) {
  const kit::Galley g = kit::galley(kit::text(label, kit::Type::PlainSmall).sized(11).color(kit::colour::secondary));
  kit::Response r = kit::allocate(ImVec2(g.width() + 14, g.height() + 4), kit::Sense::Click);
  kit::describe(r, kit::Role::Button, access_label);
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (!r.visible) return r;
  // Same painting as the button, with a smaller radius and, through the 0 stroke, no border.
  paint_box(r, rgb(0xF0F0F3), rgb(0xE8E8EC), rgb(0xDEDEE3), 5, 0);
  paint_centred(g, r.rect, kit::colour::secondary);
  if (r.has_focus) kit::focus_ring_outside(r.rect, 5);
  return r;
}

// Has no box, so hovering shows in the cursor and a darker text colour. The 8 added each way
// enlarges the clickable area by 4 on each side of the centred text.
kit::Response link(std::string_view label) {
  const kit::Galley g = kit::galley(kit::text(label, kit::Type::PlainSmall).sized(11));
  kit::Response r = kit::allocate(ImVec2(g.width() + 8, g.height() + 8), kit::Sense::Click);
  kit::describe(r, kit::Role::Link, label);
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (!r.visible) return r;
  paint_centred(g, r.rect, r.hovered ? rgb(0x0066D6) : rgb(0x007AFF));
  if (r.has_focus) kit::focus_ring_outside(r.rect, 4);
  return r;
}

}  // namespace tovrel::desktop::ui::new_credential
