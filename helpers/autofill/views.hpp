// The AutoFill sheet as a text view model: for each screen of the provider model, the
// lines it shows, its rows and buttons with their keyboard roles, and the model operation
// each control calls. Drawing is the host's business; nothing here decides or holds state.
// Thread-safe (pure functions over a model view).
#pragma once

#include <string>
#include <vector>

#include "helpers/autofill/model.hpp"

namespace tovrel::helpers::autofill {

struct ViewControl {
  std::string label;
  std::string role;    // "cancel" (Escape), "default" (Return) or "" for none
  std::string action;  // what pressing it does, e.g. "cancel", "choose:passkey:0", "show_all_logins"
};

struct ViewRow {
  std::string icon, title, detail;  // detail empty when the row shows one line
  std::string action;
};

struct ViewSection {
  std::string header;  // empty for a section without a header
  std::vector<ViewRow> rows;
  std::vector<ViewControl> controls;
};

struct SheetView {
  std::string label = "Tovrel";
  std::vector<std::string> lines;  // status and heading lines, in order
  bool busy = false;
  std::vector<ViewSection> sections;
  std::vector<std::string> picker;  // the "Save in" options on the registration form
  bool name_field = false;          // the "Name" field is shown
  std::vector<ViewControl> buttons;
};

SheetView render(const ModelView& view);

// Presses the control or row named by `action` on the model; false for an unknown action.
bool perform(ProviderModel& model, const ModelView& view, const std::string& action);

}  // namespace tovrel::helpers::autofill
