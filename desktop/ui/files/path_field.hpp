// The path fields of the forms: a text field with a "Browse…" button, or the button alone,
// that open a file panel through the app's one `FilePickerState` and take its answer.
// GUI thread only.
#pragma once

#include <string>
#include <string_view>

#include "desktop/ui/files/file_picker.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::files {

kit::Response path_input(const Waker& waker, FilePickerState& state, std::string& text, std::string_view key,
                         std::string_view hint, PanelKind kind);
kit::Response choose_file(const Waker& waker, FilePickerState& state, std::string& text, std::string_view key,
                          std::string_view label, PanelKind kind);

}  // namespace tovrel::desktop::ui::files
