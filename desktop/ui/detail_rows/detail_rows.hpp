// Detail groups: cards with a soft shadow holding dense label-value rows, rows that open
// more (with a chevron), rows with the caller's controls, headings with an optional text
// action, and three small controls of those rows (pill button, mask, pop-up menu button).
// GUI thread only; nothing is kept between frames but the menu's open flag.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::detail_rows {

class Group {
 public:
  void row(const std::function<void()>& content);
  void line(const std::function<void()>& content);
  void pair(std::string_view label, const kit::Styled& value);
  kit::Response clickable_row(std::string_view access_label, const std::function<void()>& content);
  kit::Response chevron(std::string_view label, std::string_view value);
  void separator();

  unsigned rows() const { return rows_; }

 private:
  unsigned rows_ = 0;
};

void group(const std::function<void(Group&)>& body);
// True when the action was clicked in this frame.
bool group_label(std::string_view heading, std::optional<std::pair<std::string_view, std::string_view>> action);
kit::Response pill_button(std::string_view label, std::string_view access_name);
kit::Response mask();
// Writes the chosen value into `current`.
void pop_menu_styled(std::string_view access_name, std::string_view current_label,
                     const std::vector<std::pair<int, std::string>>& choices, int& current);

// Whether `pair` lays a label and value of these widths out on one line in `available`.
bool pair_fits(float label_width, float value_width, float available);

}  // namespace tovrel::desktop::ui::detail_rows
