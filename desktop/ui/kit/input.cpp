/*
 * Builds input events and answers questions about one frame's list of them. The builders set the
 * fields their kind uses and leave the rest at their defaults; the queries test the kind first.
 * Consuming marks an event instead of removing it: shortcut queries then pass over it, while the
 * any-press checks still count it.
 */
#include "desktop/ui/kit/input.hpp"

#include "common/text.hpp"

namespace tovrel::desktop::ui::kit {

InputEvent InputEvent::key_event(Key key, bool down, Mods mods, bool repeat) {
  InputEvent e;
  e.kind = Kind::Key;
  e.key = key;
  e.down = down;
  e.mods = mods;
  e.repeat = repeat;
  return e;
}

InputEvent InputEvent::text(char32_t character) {
  InputEvent e;
  e.kind = Kind::Text;
  e.character = character;
  return e;
}

InputEvent InputEvent::pointer_move(float x, float y) {
  InputEvent e;
  e.kind = Kind::PointerMove;
  e.x = x;
  e.y = y;
  return e;
}

InputEvent InputEvent::pointer_button(int button, bool down, float x, float y) {
  InputEvent e;
  e.kind = Kind::PointerButton;
  e.button = button;
  e.down = down;
  e.x = x;
  e.y = y;
  return e;
}

InputEvent InputEvent::scroll(float wheel_x, float wheel_y) {
  InputEvent e;
  e.kind = Kind::Scroll;
  e.wheel_x = wheel_x;
  e.wheel_y = wheel_y;
  return e;
}

InputEvent InputEvent::edit_command(EditCommand command) {
  InputEvent e;
  e.kind = Kind::Edit;
  e.edit = command;
  return e;
}

InputEvent InputEvent::paste(std::string_view text) {
  InputEvent e = edit_command(EditCommand::Paste);
  e.pasted = SecretText(text);
  return e;
}

InputEvent InputEvent::drop(std::span<const char* const> items) {
  InputEvent e;
  e.kind = Kind::Drop;
  // An entry is added for each item, so order and count match the input. A null or empty string
  // gets no path, like anything that does not start with a slash.
  for (const char* item : items) {
    if (item && item[0] == '/') e.dropped.emplace_back(std::filesystem::path(item));
    else e.dropped.emplace_back(std::nullopt);
  }
  return e;
}

void InputEvents::tap(Key key, Mods mods) {
  push(InputEvent::key_event(key, true, mods));
  push(InputEvent::key_event(key, false, Mods{}));  // the modifiers are let go with the key
}

void InputEvents::type(std::string_view text) {
  // The index moves on by the bytes decoded, so a two-byte character such as é becomes one Text
  // event.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = tovrel::text::decode_utf8(text, i);
    push(InputEvent::text(d.code_point));
    i += d.length;
  }
}

// One call takes one press, so two presses in a frame need two calls. Ctrl+Shift+K does not answer
// to Ctrl+K, and a repeat counts as a press.
bool InputEvents::consume_press(Key key, Mods mods) {
  for (auto& e : events_) {
    if (e.kind == InputEvent::Kind::Key && e.down && !e.consumed && e.key == key && e.mods == mods) {
      e.consumed = true;
      return true;
    }
  }
  return false;
}

bool InputEvents::pressed(Key key, Mods mods) const {
  for (const auto& e : events_) {
    if (e.kind == InputEvent::Kind::Key && e.down && !e.consumed && e.key == key && e.mods == mods) return true;
  }
  return false;
}

bool InputEvents::pressed_any_mods(Key key) const {
  for (const auto& e : events_) {
    if (e.kind == InputEvent::Kind::Key && e.down && !e.consumed && e.key == key) return true;
  }
  return false;
}

bool InputEvents::any_key_press() const {
  for (const auto& e : events_) {
    if (e.kind == InputEvent::Kind::Key && e.down) return true;
  }
  return false;
}

bool InputEvents::any_pointer_press() const {
  for (const auto& e : events_) {
    if (e.kind == InputEvent::Kind::PointerButton && e.down) return true;
  }
  return false;
}

bool InputEvents::any_pointer_release() const {
  for (const auto& e : events_) {
    if (e.kind == InputEvent::Kind::PointerButton && !e.down) return true;
  }
  return false;
}

// The drop is not marked consumed here, so a second call returns the same path.
std::optional<std::filesystem::path> InputEvents::dropped_file() const {
  for (const auto& e : events_) {
    if (e.kind != InputEvent::Kind::Drop || e.consumed) continue;
    for (const auto& item : e.dropped) {
      if (item) return item;
    }
  }
  return std::nullopt;
}

void InputEvents::clear() {
  // The wipe comes first: emptying the vector destroys the events but keeps its storage, where
  // typed characters would otherwise remain.
  for (auto& e : events_) {
    wipe(&e.character, sizeof e.character);
    e.pasted.clear();
  }
  events_.clear();
}

}  // namespace tovrel::desktop::ui::kit
