/*
 * Lays out toolbar strips and scrolling bodies with Dear ImGui, and picks the title for the
 * current place. The public toolbars differ in the numbers and texts they hand to one shared strip
 * function, and the detail and wide bodies likewise share one scrolling child window. Nothing is
 * kept between frames here: drawing starts at the current ImGui cursor, and a caller's closure
 * runs before the call returns.
 */
#include "desktop/ui/columns/columns.hpp"

#include <algorithm>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"

namespace tovrel::desktop::ui::columns {
namespace {

// The sidebar toggle and window buttons sit left of this x when the sidebar is hidden.
constexpr float title_min_x = 79;

struct Toolbar {
  float height;
  float controls_left, controls_right;  // insets from the column's edges
  float spacing;
  bool title;
};

void toolbar(const Toolbar& t, std::string_view title, std::string_view subtitle, const std::function<void()>& controls) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float left = p.x, right = p.x + kit::available_width(), top = p.y;
  ImGui::SetCursorScreenPos(ImVec2(left, top + 2));
  kit::begin_line(28, true, t.spacing, left + t.controls_left, right - t.controls_right);
  if (controls) controls();
  const ImRect used = kit::end_line();
  const float controls_w = used.GetWidth();
  if (t.title) {
    // A right inset of 16 is what marks the wide page, so changing that number in `wide_toolbar`
    // also moves its title. With `left` at 0 the title starts at 79; with `left` at 200 it starts
    // at 224 on a wide page and at 216 in a list column.
    const float x = std::max(left + (t.controls_right == 16 ? 24.0f : 16.0f), title_min_x);
    // The title needs the controls' measured width, so it is drawn after them. In a list column
    // that ends at 400, controls 60 wide leave the title room up to 400 - 10 - 60 - 6 = 324.
    kit::toolbar_title_on_row(title, subtitle, x, right - t.controls_right - controls_w - 6, top + 16);
  }
  // Registered after the controls, so that they keep the pointer.
  kit::window_drag_region(ImRect(left, top, right, top + t.height));
  // The controls and the title have moved the cursor, so it goes back to the start; the strip then
  // takes up `t.height` whatever was drawn in it.
  ImGui::SetCursorScreenPos(p);
  ImGui::ItemSize(ImVec2(right - left, t.height));
}

void body(kit::WidgetId salt, float top_space, float max_width, const std::function<void()>& content) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild(salt, ImGui::GetContentRegionAvail(), false, ImGuiWindowFlags_NoNav);
  // Popped as soon as the child has begun, so that windows opened by `content` do not inherit the
  // zero padding.
  ImGui::PopStyleVar();
  kit::space(top_space);
  kit::column_with_bottom_space(content, max_width, 36);
  kit::follow_focus();
  kit::keyboard_scroll();
  ImGui::EndChild();
}

}  // namespace

void list_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls) {
  toolbar({40, 16, 10, 6, true}, title, subtitle, controls);
}

void wide_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls) {
  toolbar({52, 24, 16, 6, true}, title, subtitle, controls);
}

void detail_toolbar(const std::function<void()>& controls) { toolbar({34, 0, 12, 4, false}, {}, {}, controls); }

void detail_body(kit::WidgetId salt, const std::function<void()>& content) { body(salt, 6, 640, content); }
void detail_body(std::string_view salt, const std::function<void()>& content) { detail_body(kit::id_of(salt), content); }
void wide_body(kit::WidgetId salt, const std::function<void()>& content) { body(salt, 2, 900, content); }
void wide_body(std::string_view salt, const std::function<void()>& content) { wide_body(kit::id_of(salt), content); }

void wide_inset(const std::function<void()>& content) {
  kit::FrameLook look;
  look.left = 24;
  look.right = 16;
  look.bottom = 10;
  kit::frame(look, content);
}

void list_note(std::string_view str) {
  kit::space(24);
  const kit::Galley g = kit::galley(kit::text(str, kit::Type::Callout));
  const float w = kit::available_width();
  if (g.width() <= w) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Centres the line: a note 180 wide in a column of 300 starts 60 from the left.
    ImGui::SetCursorScreenPos(ImVec2(p.x + (w - g.width()) / 2, p.y));
    kit::label(kit::text(str, kit::Type::Callout).color(kit::colour::secondary));
    return;
  }
  kit::paragraph(str, kit::Type::Callout, kit::colour::secondary);
}

std::string place_title(const PlaceFacts& p) {
  using Kind = PlaceFacts::Kind;
  switch (p.kind) {
    case Kind::Credentials: {
      if (!p.folder) return "All credentials";
      // An empty `std::function` would throw when called, so a missing lookup counts the same as a
      // lookup that finds no name.
      auto name = p.folder_name ? p.folder_name(*p.folder) : std::nullopt;
      return name ? *name : "Folder";
    }
    case Kind::SharedVault: {
      auto name = p.shared_vault_name ? p.shared_vault_name(p.shared_vault) : std::nullopt;
      return name ? *name : "Shared vault";
    }
    case Kind::Overview: return "Overview";
    case Kind::Decisions: return "Decisions";
    case Kind::Agents: return "Agents";
    case Kind::Logs: return "Logs";
    case Kind::Settings: return "Settings";
  }
  return {};
}

}  // namespace tovrel::desktop::ui::columns
