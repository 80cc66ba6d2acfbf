// The paste sheet's own small controls: the folder menu (which the add sheet uses too), the
// bordered push button, the example chip and the text link. Each takes keyboard focus and
// names itself to assistive technology. GUI thread only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::new_credential {

// A folder picker's entry: the folder (none: no folder) and its label.
using FolderChoice = std::pair<std::optional<std::string>, std::string>;

// The folder button's width for a label `text_width` points wide.
float folder_button_width(float text_width);

// A drop-down of the folder choices over `folder`, which a chosen entry sets; the button
// shows `label` and is named `access_label`.
kit::Response folder_menu(std::optional<std::string>& folder, std::span<const FolderChoice> choices,
                          std::string_view label, std::string_view access_label);
kit::Response push_button(std::string_view label);
// Named by `access_label`, not by its visible label.
kit::Response chip(std::string_view label, std::string_view access_label);
kit::Response link(std::string_view label);

}  // namespace tovrel::desktop::ui::new_credential
