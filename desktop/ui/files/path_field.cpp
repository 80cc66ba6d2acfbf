/*
 * Draws the path controls on top of the shared `FilePickerState`. Each control polls for its own
 * key before drawing, so a chosen path shows in the same frame, and starts a new panel only after
 * its button is drawn. A picked path is merged into the response's `changed` flag, so callers
 * handle it like typing.
 */
#include "desktop/ui/files/path_field.hpp"

#include <imgui.h>

#include <algorithm>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"

namespace tovrel::desktop::ui::files {
namespace {

bool browse(FilePickerState& state, std::string_view label) {
  // Read once, so that `BeginDisabled` and `EndDisabled` stay paired.
  const bool pending = state.pending();
  if (pending) ImGui::BeginDisabled();
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular).clicked;
  if (pending) ImGui::EndDisabled();
  return clicked && !pending;
}

}  // namespace

kit::Response path_input(const Waker& waker, FilePickerState& state, std::string& text, std::string_view key,
                         std::string_view hint, PanelKind kind) {
  const bool changed = state.poll(waker, key, text);
  // A field being edited keeps its own copy of the text; the chosen path replaces it.
  if (changed) kit::forget_text_field(key);
  kit::Response field;
  // Leaves 92 points for the button but keeps the field at least 80 wide: 400 available gives 308,
  // 150 gives 80.
  kit::with_width(std::max(kit::available_width() - 92, 80.0f), [&] { field = kit::text_input(text, key, hint); });
  ImGui::SameLine();
  if (browse(state, "Browse\u2026")) state.start(waker, key, text, kind);
  field.changed |= changed;
  return field;
}

kit::Response choose_file(const Waker& waker, FilePickerState& state, std::string& text, std::string_view key,
                          std::string_view label, PanelKind kind) {
  const bool changed = state.poll(waker, key, text);
  // Read after `poll`, so the button works again in the frame its panel ends.
  const bool pending = state.pending();
  if (pending) ImGui::BeginDisabled();
  kit::Response button =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular);
  if (pending) ImGui::EndDisabled();
  if (button.clicked && !pending) state.start(waker, key, text, kind);
  button.changed |= changed;
  return button;
}

}  // namespace tovrel::desktop::ui::files
