// Settings groups: a small grey heading, a white card with a soft shadow holding compact
// one-line rows, and an optional footnote. The card body gets a `Group` builder.
// GUI thread only; nothing is kept between frames.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::settings::rows {

class Group {
 public:
  void row(const std::function<void()>& content);
  void line(std::string_view label, std::optional<kit::Styled> detail, const std::function<void()>& widget);
  void line_note(std::string_view label, std::optional<kit::Styled> detail, std::optional<kit::Styled> note,
                 const std::function<void()>& widget);
  void labeled(std::string_view label, const kit::Styled& value);
  kit::Response toggle(std::string_view label, bool& on);
  kit::Response field(std::string_view label, const std::function<kit::Response()>& input);
  void note_row(std::string_view text);
  void tone_row(std::string_view text, kit::Tone tone);
  void tone_icon_row(std::string_view text, kit::Tone tone);
  kit::Response clickable_row(std::string_view access_label, const std::function<void()>& content);
  kit::Response link(std::string_view label);
  void separator();

  unsigned rows() const { return rows_; }

 private:
  unsigned rows_ = 0;
};

void group_label(std::string_view heading);
void group_box(const std::function<void(Group&)>& body);
void group(std::optional<std::string_view> heading, const std::function<void(Group&)>& body);
void section(std::optional<std::string_view> heading, std::optional<std::string_view> footnote,
             const std::function<void(Group&)>& body);
void footnote(std::string_view text);
void footnote_colored(std::string_view text, ImU32 colour);
// A label at the left, the widget at the right edge and the detail just left of it. Runs on
// a line of its own (24 pt) at the cursor.
void one_line_widget(const kit::Styled& label, const kit::Styled& detail, const std::function<void()>& widget);
// The index of the button clicked in this frame.
std::optional<std::size_t> text_buttons(const kit::Styled& text,
                                        const std::vector<std::pair<std::string_view, kit::ButtonRole>>& buttons);

}  // namespace tovrel::desktop::ui::settings::rows
