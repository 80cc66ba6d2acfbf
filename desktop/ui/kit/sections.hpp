// Kit sections: an optional small title, a white card of rows separated by inset hairlines,
// and an optional note under the card. `section` draws the frame and hands the body a
// `Section` builder. GUI thread only; nothing is kept between frames.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

class Section {
 public:
  void row(const std::function<void()>& content);
  Response field(std::string_view label, const std::function<Response()>& input);
  Response field_with_hint(std::string_view label, std::optional<std::pair<std::string_view, Tone>> hint,
                           const std::function<Response()>& input);
  void labeled(std::string_view label, const Styled& value);
  Response toggle(std::string_view label, std::optional<std::string_view> note, bool& on);
  void status(std::string_view label, std::optional<std::string_view> note, const Styled& value);
  Response clickable_row(std::string_view access_label, const std::function<void()>& content);
  Response nav(std::string_view label, std::optional<std::string_view> note, std::optional<std::pair<Icon, ImU32>> icon,
               std::optional<Styled> value);
  void separator();

  unsigned rows() const { return rows_; }

 private:
  unsigned rows_ = 0;
  WidgetId list_ = new_list();  // its clickable rows: Up and Down move between them
};

void section(std::optional<std::string_view> title, std::optional<std::string_view> note,
             const std::function<void(Section&)>& body);

// The pieces the grouped-row builders share (these sections, the settings and the detail
// groups). A line one pixel thick at the display's scale:
float hairline();
// The caller's content inside margins, its items `spacing` apart, at least `min_height` tall.
void padded(float left, float right, float top, float bottom, float spacing, const std::function<void()>& content,
            float min_height = 0);
// A white rounded card with a soft `shadow` under it; its rows follow without spacing.
void shadow_card(ImU32 shadow, const std::function<void()>& body);
// The hairline between two rows of a card at the cursor, inset 12 pt from the left.
void inset_hairline(ImU32 colour);

// A clickable row shared by the grouped-row builders: the caller's content inside margins,
// a highlight under it while hovered, focused or pressed, and the focus ring.
struct ClickableLook {
  float left = 12, right = 12, top = 8, bottom = 8;
  float shrink_x = 4, shrink_y = 1, radius = 6;
  ImU32 hover = 0, press = 0;
  float spacing = 2;
};
Response clickable_area(std::string_view access_label, const ClickableLook& look, const std::function<void()>& content);

}  // namespace tovrel::desktop::ui::kit
