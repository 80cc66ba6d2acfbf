// The frames that every place's columns are drawn in: the toolbar strips of the list and
// detail columns and of a wide page, the scrolling bodies under them, a padded inset and a
// short centred note. GUI thread only.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::columns {

// The controls closure draws kit buttons from right to left.
void list_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls);
void wide_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls);
void detail_toolbar(const std::function<void()>& controls);

// The id salt names the scroll state: a text, or `kit::id_of(text, key)` for one per record.
void detail_body(kit::WidgetId salt, const std::function<void()>& content);
void detail_body(std::string_view salt, const std::function<void()>& content);
void wide_body(kit::WidgetId salt, const std::function<void()>& content);
void wide_body(std::string_view salt, const std::function<void()>& content);
void wide_inset(const std::function<void()>& content);
void list_note(std::string_view text);

}  // namespace tovrel::desktop::ui::columns
