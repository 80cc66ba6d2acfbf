/*
 * Draws the kit's buttons, the title on the toolbar row and the small text badges. Buttons follow
 * one order: lay out the text, allocate a clickable rectangle, describe it for accessibility, then
 * paint by state. The description comes before the visibility check, so a button scrolled out of
 * view still has its name. Text buttons of every role and size go through button_named, which
 * takes colours and measures from two lookups; the badges share pill in the same way.
 */
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/access_texts.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/notices.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

struct RoleLook {
  // No value means no background: the link roles have none until the pointer is over them.
  std::optional<ImU32> normal, hovered, pressed;
  ImU32 text;
  // Sets the label in weight 560, which also makes it measure wider.
  bool heavy;
};

RoleLook look_of(ButtonRole role) {
  switch (role) {
    case ButtonRole::Primary: return {rgb(0x007AFF), rgb(0x006CE6), rgb(0x005ECC), rgb(0xFFFFFF), true};
    case ButtonRole::Secondary: return {rgb(0xF0F0F3), rgb(0xE8E8EC), rgb(0xDEDEE3), rgb(0x1D1D1F), false};
    case ButtonRole::Link: return {std::nullopt, rgb(0xF0F0F3), rgb(0xDEDEE3), rgb(0x0066D6), false};
    case ButtonRole::DangerLink: return {std::nullopt, rgb(0xF0F0F3), rgb(0xDEDEE3), rgb(0xC81E1E), false};
    case ButtonRole::Danger: return {rgb(0xFF3B30), rgb(0xDE2C24), rgb(0xDE2C24), rgb(0xFFFFFF), true};
    case ButtonRole::SecondaryDanger: return {rgb(0xF0F0F3), rgb(0xE8E8EC), rgb(0xDEDEE3), rgb(0xC81E1E), false};
  }
  // Reached only by a value outside the enum.
  return {};
}

bool is_link(ButtonRole role) { return role == ButtonRole::Link || role == ButtonRole::DangerLink; }

struct SizeLook {
  float height;
  Type type;
  float icon;
  // The padding of both sides together: 24 leaves 12 on the left and 12 on the right, as the
  // content is centred.
  float side;
  float radius;
};

SizeLook size_of(ButtonSize size, ButtonRole role) {
  switch (size) {
    case ButtonSize::Regular: return {28, Type::Body, 13, 24, 6};
    // button_width repeats this text type and these paddings, so a change here must be made there
    // too.
    case ButtonSize::Small: return {22, Type::Callout, 11, is_link(role) ? 8.0f : 16.0f, 6};
    case ButtonSize::Large: return {36, Type::Body, 13, 24, 8};
  }
  return {28, Type::Body, 13, 24, 6};
}

Styled label_text(std::string_view label, ButtonRole role, Type type) {
  Styled s = text(label, type);
  if (look_of(role).heavy) s.weighted(560);
  return s;
}

// Scales the channels along with the alpha because the colour is premultiplied: green 102 becomes
// 46 under alpha 115, and 46 / 115 is the same 0.4 as 102 / 255.
ImU32 faded(ImU32 c) {
  auto ch = [&](int shift) {
    return static_cast<std::uint8_t>(std::min(255.0, std::round(((c >> shift) & 0xFF) * 0.45)));
  };
  return premul(ch(IM_COL32_R_SHIFT), ch(IM_COL32_G_SHIFT), ch(IM_COL32_B_SHIFT), 115);
}

// The paddings are totals for both sides. With capsule set, the radius comes from the height and
// radius_or_capsule is ignored.
Response pill(std::string_view str, float pad_x, float pad_y, float radius_or_capsule, ImU32 fill, ImU32 ink, bool capsule) {
  const Galley g = galley(text(str, Type::Caption).weighted(560));
  Response r = allocate(ImVec2(g.width() + pad_x, g.height() + pad_y), Sense::Hover);
  describe(r, Role::Label, str);
  if (!r.visible) return r;
  const float radius = capsule ? std::min(std::round(r.rect.GetHeight() / 2), 255.0f) : radius_or_capsule;
  ImGui::GetWindowDrawList()->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(fill), radius);
  const ImVec2 c = r.rect.GetCenter();
  g.paint(ImGui::GetWindowDrawList(), ImVec2(c.x - g.width() / 2, c.y - g.height() / 2), ink);
  return r;
}

// Indexed by the integer value of Tone, so the entries must keep the order of that enum and a new
// tone needs one here.
const ImU32 cap_toned_fill[] = {premul(0x0E, 0x0E, 0x0F, 0x1A), premul(0x00, 0x0C, 0x1A, 0x1A), premul(0x05, 0x14, 0x09, 0x1A),
                                premul(0x1A, 0x0F, 0x00, 0x1A), premul(0x1A, 0x06, 0x05, 0x1A)};

}  // namespace

Response button_named(std::optional<Icon> icon, std::string_view label, std::optional<std::string_view> access_name,
                      ButtonRole role, float min_width, ButtonSize size) {
  const SizeLook sl = size_of(size, role);
  const Galley g = galley(label_text(label, role, sl.type));
  const float label_w = label.empty() ? 0 : g.width();
  // The gap of 5 exists only between an icon and a label. A regular button with an icon and a
  // label 60 wide takes 13 + 5 + 60 + 24 = 102.
  const float icon_part = icon ? sl.icon + (label.empty() ? 0 : 5) : 0;
  // min_width can only widen the button; the extra space is split evenly around the content.
  const float width = std::max(icon_part + label_w + sl.side, min_width);
  Response r = allocate(ImVec2(width, sl.height), Sense::Click);
  describe(r, Role::Button, access_name.value_or(label));
  // Stands before the visibility check because keyboard focus can land on a button that is
  // scrolled out of view.
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  RoleLook rl = look_of(role);
  if (!r.enabled) {
    // A disabled link has no fill to turn grey, so its text fades instead; the other roles lose
    // their colour and look alike, whatever they would do.
    if (is_link(role)) rl.text = faded(rl.text);
    else rl = {rgb(0xF0F0F3), rgb(0xF0F0F3), rgb(0xF0F0F3), rgb(0x1D1D1F), rl.heavy};
  }
  // Pressed is tested first, since a pressed button is usually hovered as well.
  const std::optional<ImU32> fill = r.pressed ? rl.pressed : r.hovered ? rl.hovered : rl.normal;
  if (fill) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(*fill), sl.radius);
  if (r.has_focus) focus_ring_outside(r.rect, sl.radius);
  const float content = icon_part + label_w;
  const float x0 = r.rect.GetCenter().x - content / 2;
  const float cy = r.rect.GetCenter().y;
  if (icon) paint_icon(dl, ImRect(x0, cy - sl.icon / 2, x0 + sl.icon, cy + sl.icon / 2), *icon, ImGui::GetColorU32(rl.text));
  if (!label.empty()) g.paint(dl, ImVec2(x0 + icon_part, cy - g.height() / 2), rl.text);
  return r;
}

// The width of a small button without an icon, for callers that must know it before drawing. It
// has to agree with what button_named allocates for ButtonSize::Small.
float button_width(std::string_view label, ButtonRole role) {
  return galley(label_text(label, role, Type::Callout)).width() + (is_link(role) ? 8.0f : 16.0f);
}

// Drops characters from the end until the label and "…" fit. The full label stays as the access
// name and the tooltip, so nothing is lost to a reader.
Response small_button_fit(std::string_view label, ButtonRole role, float max_width) {
  if (button_width(label, role) <= max_width) {
    return button_named(std::nullopt, label, std::nullopt, role, 0, ButtonSize::Small);
  }
  static constexpr std::string_view dots = "\xE2\x80\xA6";
  // A label that ends in "…" loses it first, so the shortened form does not show two: "Copy…" goes
  // on to "Cop…".
  std::string_view base = label;
  while (base.ends_with(dots)) base.remove_suffix(dots.size());
  // Cutting only at these offsets keeps a UTF-8 character of several bytes whole.
  std::vector<std::size_t> bounds;  // byte offset after each character
  for (std::size_t i = 0; i < base.size();) {
    i += tovrel::text::decode_utf8(base, i).length;
    bounds.push_back(i);
  }
  std::string shortened;
  if (bounds.size() >= 2) {
    // Tries the first k characters, starting at one fewer than all: six characters are tried as
    // five, then four. One character is accepted even if it is still too wide, which ends the
    // search.
    for (std::size_t k = bounds.size() - 1; k >= 1; --k) {
      // White space before the cut is trimmed, so "Add key" cut after the space reads "Add…".
      shortened = std::string(tovrel::text::trim_end_white_space(base.substr(0, bounds[k - 1]))) + std::string(dots);
      if (button_width(shortened, role) <= max_width || k == 1) break;
    }
  }
  Response r = button_named(std::nullopt, shortened, label, role, 0, ButtonSize::Small);
  if (r.hovered) set_tooltip("%s", std::string(label).c_str());
  return r;
}

Response wide_button(std::string_view label, ButtonRole role, float width) {
  return button_named(std::nullopt, label, std::nullopt, role, width, ButtonSize::Large);
}

bool back_link(std::string_view label) {
  const Response r = button_named(Icon::ChevronLeft, label, std::nullopt, ButtonRole::Link, 0, ButtonSize::Small);
  space(2);
  return r.clicked;
}

Response toolbar_button(std::optional<Icon> icon, std::string_view label, std::string_view access_name) {
  const Galley g = galley(text(label, Type::Body));
  const float label_w = label.empty() ? 0 : g.width();
  // 16 for the icon, plus 5 of gap when a label follows.
  const float icon_part = icon ? (label.empty() ? 16.0f : 21.0f) : 0;
  // The 18 is 9 on each side, the same 9 that places the icon and label below.
  Response r = allocate(ImVec2(icon_part + label_w + 18, 28), Sense::Click);
  describe(r, Role::Button, access_name);
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.pressed) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xDEDEE3)), 6);
  else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xEBEBED)), 6);
  if (r.has_focus) focus_ring_inside(r.rect, 6);
  const float cy = r.rect.GetCenter().y;
  if (icon) paint_icon(dl, ImRect(r.rect.Min.x + 9, cy - 8, r.rect.Min.x + 25, cy + 8), *icon, ImGui::GetColorU32(colour::secondary));
  // Being disabled shows in the label alone; the icon keeps its colour.
  if (!label.empty()) g.paint(dl, ImVec2(r.rect.Min.x + 9 + icon_part, cy - g.height() / 2), r.enabled ? colour::text : colour::hint);
  return r;
}

Response title_bar_button(Icon icon, std::string_view tooltip) {
  Response r = allocate(ImVec2(26, 26), Sense::Click);
  describe(r, Role::Button, tooltip);
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (r.pressed) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xDEDEE4)), 6);
    else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xE8E8EC)), 6);
    if (r.has_focus) focus_ring_inside(r.rect, 6);
    ImRect inner = r.rect;
    // Leaves a 16-point icon in the 26-point button.
    inner.Expand(-5);
    paint_icon(dl, inner, icon, ImGui::GetColorU32(colour::secondary));
  }
  // ImGui needs a terminated string, which a string_view does not promise, hence the copy.
  if (r.hovered) set_tooltip("%s", std::string(tooltip).c_str());
  return r;
}

Response help_button(std::string_view topic, std::string_view help) {
  const std::string name = fmt::format("About {}", topic);
  Response r = allocate(ImVec2(18, 18), Sense::Click);
  describe(r, Role::Button, name);
  // Built from the button's id, so two help buttons on the same topic open separate popups.
  const std::string popup = fmt::format("tovrel-help##{}", r.id);
  if (r.visible) {
    ImRect inner = r.rect;
    inner.Expand(-1);
    paint_icon(ImGui::GetWindowDrawList(), inner, Icon::Info, ImGui::GetColorU32(r.hovered ? colour::text : colour::secondary));
    if (r.has_focus) focus_ring_outside(r.rect, 9);
  }
  // The tooltip would lie over the help that is already open.
  if (r.hovered && !ImGui::IsPopupOpen(popup.c_str())) set_tooltip("%s", name.c_str());
  if (r.clicked) {
    if (ImGui::IsPopupOpen(popup.c_str())) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopup(popup.c_str());
  }
  // A button near the window's right or bottom edge opens its help where it fits, at its one
  // width and the height it had when it was last drawn, rather than cut or squeezed by the edge.
  constexpr float kHelpWidth = 320;
  const WidgetId size_key = id_of("tovrel-help-size", r.id);
  // Prefers the spot 4 below the button. In a work area 1000 wide starting at 0, x is held to 1000
  // - 320 - 8 = 672. If the height does not fit below, the popup goes above the button, but no
  // higher than the top margin.
  const auto place = [&](ImVec2 size) {
    const ImGuiViewport* view = ImGui::GetMainViewport();
    constexpr float margin = 8;
    ImVec2 at(r.rect.Min.x, r.rect.Max.y + 4);
    // The outer maximum lets the left margin win when the window is narrower than the help.
    at.x = std::max(view->WorkPos.x + margin,
                    std::min(at.x, view->WorkPos.x + view->WorkSize.x - kHelpWidth - margin));
    if (at.y + size.y > view->WorkPos.y + view->WorkSize.y - margin) {
      at.y = std::max(view->WorkPos.y + margin, r.rect.Min.y - 4 - size.y);
    }
    return at;
  };
  // Before the first opening the height is unknown and counts as 0, so the first place may be
  // wrong until the popup has been measured.
  const ImVec2 last = memory_get<ImVec2>(size_key).value_or(ImVec2(0, 0));
  ImGui::SetNextWindowPos(place(last));
  // A height of 0 lets ImGui fit the popup to its content.
  ImGui::SetNextWindowSize(ImVec2(kHelpWidth, 0));
  if (ImGui::BeginPopup(popup.c_str())) {
    const ImVec2 size = ImGui::GetWindowSize();
    // Runs only when the size changed, so the repaint it asks for settles once the measured size
    // holds steady.
    if (size.x != last.x || size.y != last.y) {
      memory_set(size_key, size);
      ImGui::SetWindowPos(place(size));
      request_repaint();
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 300);
    label(text(topic, Type::Emphasis).color(colour::text));
    paragraph(help, Type::Callout, colour::secondary);
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
  }
  return r;
}

// Paints straight on the draw list and allocates nothing, so the layout around it does not move.
// Only the title is centred on centre_y; the subtitle hangs below it.
void toolbar_title_on_row(std::string_view title, std::string_view subtitle, float left_x, float right_x, float centre_y) {
  const Styled t = text(title, Type::Body).weighted(700).color(colour::text);
  // Keeps a width of 10 even when the two edges meet or cross.
  const float width = std::max(right_x - left_x, 10.0f);
  const Galley g = galley_cut(t, width);
  const float top = std::round(centre_y - g.height() / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  g.paint(dl, ImVec2(left_x, top), colour::text);
  // No item was allocated that could report hovering, so the pointer is tested against the title's
  // rectangle by hand.
  if (g.cut && ImGui::IsMouseHoveringRect(ImVec2(left_x, top), ImVec2(left_x + width, top + g.height()))) {
    set_tooltip("%s", t.str.c_str());
  }
  if (!subtitle.empty()) {
    const Galley s = galley_cut(text(subtitle, Type::Caption).color(colour::secondary), width);
    s.paint(dl, ImVec2(left_x, top + g.height()), colour::secondary);
    // Read out as the texts beside it are.
    Response at;
    // The id comes from the text, so a changed subtitle is reported under a new id.
    at.id = id_with(id_of("tovrel-toolbar-subtitle"), subtitle);
    at.rect = ImRect(left_x, top + g.height(), left_x + s.width(), top + g.height() + s.height());
    at.layer = current_layer();
    detail::report_text(at, subtitle);
  }
}

Response cap(std::string_view str, bool alert) {
  return alert ? pill(str, 12, 2, 5, premul(0x16, 0x05, 0x04, 0x1A), rgb(0xC42B22), false)
               : pill(str, 12, 2, 5, rgb(0xEBEBED), colour::secondary, false);
}

Response cap_toned(std::string_view str, Tone tone) {
  return pill(str, 12, 2, 5, cap_toned_fill[static_cast<int>(tone)], tone_colours(tone).text, false);
}

// The radius of 0 is unused here, since the capsule form takes half of the height.
Response tag(std::string_view str, Tone tone) {
  return pill(str, 14, 4, 0, tone_colours(tone).notice_fill, tone_colours(tone).text, true);
}

}  // namespace tovrel::desktop::ui::kit
