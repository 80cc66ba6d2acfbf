// The window's keyboard focus bookkeeping: keyboard mode from the frame's input, focus
// handed back to the opener when a modal sheet closes, and the page's first widget taking
// focus when focus was lost. One `FocusState` per window (a field of the UI state), plain
// data. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::focus {

struct FocusState {
  // The modal layers that have been on top, oldest first, each with the widget to focus
  // again when the layer above it closes.
  std::vector<std::pair<kit::LayerId, std::optional<kit::WidgetId>>> layers;
  std::optional<kit::LayerId> top;
  std::optional<kit::WidgetId> last_focused;
  std::optional<kit::WidgetId> restore;
  std::uint8_t restore_tries = 0;
  // Saved with the next modal layer that comes on top; wins over `last_focused`.
  std::optional<kit::WidgetId> next_restore;
  bool page_start = false;
  bool escape_last = false;
  std::uint8_t repaint_frames = 0;
};

// First in every frame, before anything is drawn.
void begin_frame(FocusState& state);
// Last in every frame, after all drawing.
void end_frame(FocusState& state);
// Right before a page's content is drawn.
void page_start(FocusState& state);

}  // namespace tovrel::desktop::ui::focus
