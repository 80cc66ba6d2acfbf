/*
 * Tracks where keyboard focus was and where it must return. `begin_frame` sets the input mode,
 * `end_frame` compares the top modal layer with the last frame's and restores focus or asks for a
 * page start, and `page_start` carries that out in a later frame. The state persists between
 * frames, so the three calls must keep their places in the frame.
 */
#include "desktop/ui/focus/focus.hpp"

#include <algorithm>

#include "desktop/ui/kit/keyboard.hpp"

namespace tovrel::desktop::ui::focus {

void begin_frame(FocusState& state) {
  const kit::InputEvents& events = kit::events();
  const bool key_down = events.any_key_press();
  const bool pointer_down = events.any_pointer_press();
  bool escape_down = false;
  for (const auto& e : events.all()) {
    if (e.kind == kit::InputEvent::Kind::Key && e.down && e.key == kit::Key::Escape) escape_down = true;
  }
  // A pointer press wins over a key press in the same frame. Without either, `escape_last` keeps
  // its value through quiet frames.
  if (pointer_down) {
    kit::set_keyboard_mode(false);
    state.escape_last = escape_down;
  } else if (key_down) {
    kit::set_keyboard_mode(true);
    state.repaint_frames = 3;
    state.escape_last = escape_down;
  }
}

namespace {

std::optional<kit::WidgetId> now_focused() {
  const kit::WidgetId f = kit::focused();
  return f ? std::optional(f) : std::nullopt;
}

// Drawn in this frame on a layer that takes input: the kit keeps its focus past the frame.
bool held_on_open_layer(kit::WidgetId id) {
  const auto r = kit::frame_response(id);
  return r && r->enabled && kit::layer_interactive(r->layer);
}

}  // namespace

void end_frame(FocusState& state) {
  const bool keyboard = kit::keyboard_mode();
  const std::optional<kit::LayerId> top = kit::top_modal();
  bool top_changed = false;

  if (top && top != state.top) {
    top_changed = true;
    auto at = std::find_if(state.layers.begin(), state.layers.end(), [&](const auto& l) { return l.first == *top; });
    // A known layer is on top again. With layers A, B, C and A now on top, B's saved widget is
    // restored, the one focused in A when B opened.
    if (at != state.layers.end()) {
      const auto first_dropped = at + 1;
      if (first_dropped != state.layers.end()) {
        state.restore = first_dropped->second;
        state.restore_tries = 3;
      }
      state.layers.erase(first_dropped, state.layers.end());
    } else {
      // `last_focused` still dates from the previous frame's end, before the new layer could take
      // focus.
      state.layers.emplace_back(*top, state.next_restore ? state.next_restore : state.last_focused);
      state.next_restore.reset();
      state.restore.reset();
    }
    state.top = top;
  }
  if (!top && state.top) {
    top_changed = true;
    state.next_restore.reset();
    if (!state.layers.empty()) {
      state.restore = state.layers.front().second;
      state.restore_tries = 3;
      state.layers.clear();
    }
    state.top.reset();
  }

  const std::optional<kit::WidgetId> restore = std::exchange(state.restore, std::nullopt);
  const std::optional<kit::WidgetId> focused = now_focused();
  if (!restore) {
    // Focus vanished without a layer change. Escape is exempt, since there the user left the
    // widget on purpose.
    if (!top_changed && !focused && keyboard && !top && state.last_focused && !state.escape_last) {
      state.page_start = true;
      kit::request_repaint();
    }
  } else if (restore == focused) {
    // already there
  } else if (!keyboard) {
    // mouse users keep what the click gave them
  } else if (focused && held_on_open_layer(*focused)) {
    // The screen gave the focus to a widget of its own as the layer closed (a field that
    // asks for it): handing it back would take it, and what is typed next.
  } else if (const auto r = kit::frame_response(*restore); r && kit::layer_interactive(r->layer)) {
    kit::request_focus(*restore);
    // With 3 tries, a widget not yet drawn is looked up in up to four frames before the page start
    // takes over.
    kit::request_repaint();
  } else if (state.restore_tries > 0) {
    state.restore = restore;
    --state.restore_tries;
    kit::request_repaint();
  } else if (!top) {
    state.page_start = true;
    kit::request_repaint();
  }

  state.last_focused = now_focused();
  if (state.repaint_frames > 0) {
    --state.repaint_frames;
    kit::request_repaint();
  }
}

void page_start(FocusState& state) {
  // The request is consumed even when the next check rejects it, so it can't fire later.
  if (!std::exchange(state.page_start, false)) return;
  if (!kit::keyboard_mode() || kit::top_modal()) return;
  kit::move_focus_next();
}

}  // namespace tovrel::desktop::ui::focus
