// The window's input as one list of events per frame. The window shell appends what its
// callbacks see; `kit::shortcut` and the menu commands consume events from it; only what is
// left reaches the GUI toolkit. Tests inject into the same list. Typed characters and pasted
// text are wiped when the list is cleared after each frame.
//
// Not thread-safe: the list belongs to the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::kit {

// Logical keys. Printable ASCII keys use their upper-case character; the others start at 256.
enum class Key : std::uint16_t {
  None = 0,
  Space = ' ',
  Comma = ',',
  Num0 = '0', Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A = 'A', B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Tab = 256,
  Enter,
  Escape,
  Backspace,
  Delete,
  Insert,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ArrowDown,
  PageUp,
  PageDown,
  Home,
  End,
  KeypadEnter,
};
inline constexpr int key_slots = 512;

// Modifier keys as bits. The parts' command key is Ctrl here and their option key Alt.
struct Mods {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  bool none() const { return !shift && !ctrl && !alt && !super; }
  friend bool operator==(const Mods&, const Mods&) = default;
};
inline constexpr Mods no_mods{};
inline constexpr Mods ctrl_mod{false, true, false, false};
inline constexpr Mods shift_mod{true, false, false, false};

enum class EditCommand : std::uint8_t { Copy, Cut, Paste, SelectAll, Undo, Redo };

struct InputEvent {
  enum class Kind : std::uint8_t { Key, Text, PointerMove, PointerButton, Scroll, Edit, WindowFocus, Drop };
  Kind kind = Kind::Key;
  // Key: the key, whether it went down, whether it is a repeat, and the modifiers held.
  // A key that has no name here (a modifier key itself) comes as Key::None with the
  // modifiers held after it.
  Key key = Key::None;
  bool down = false;
  bool repeat = false;
  Mods mods;
  // Text: one typed character.
  char32_t character = 0;
  // PointerMove: the position; PointerButton: the button (0 primary), down, the position.
  float x = 0, y = 0;
  int button = 0;
  // Scroll: the wheel steps.
  float wheel_x = 0, wheel_y = 0;
  // Edit: the command; a Paste carries its text in a wiped buffer.
  EditCommand edit = EditCommand::Copy;
  SecretText pasted;
  // WindowFocus: whether the window has the focus now.
  bool focused = true;
  // Drop: the items dropped on the window, in order; an item that is no file (a link, a
  // text) has no path.
  std::vector<std::optional<std::filesystem::path>> dropped;
  // Taken by a shortcut or a menu command; the toolkit never sees it.
  bool consumed = false;

  static InputEvent key_event(Key key, bool down, Mods mods = {}, bool repeat = false);
  static InputEvent text(char32_t character);
  static InputEvent pointer_move(float x, float y);
  static InputEvent pointer_button(int button, bool down, float x, float y);
  static InputEvent scroll(float wheel_x, float wheel_y);
  static InputEvent edit_command(EditCommand command);
  static InputEvent paste(std::string_view text);
  // Items as the platform names them: absolute paths are files, anything else is not.
  static InputEvent drop(std::span<const char* const> items);
};

class InputEvents {
 public:
  InputEvents() = default;
  InputEvents(const InputEvents&) = delete;
  InputEvents& operator=(const InputEvents&) = delete;
  ~InputEvents() { clear(); }

  void push(InputEvent event) { events_.push_back(std::move(event)); }
  // A key press followed by its release.
  void tap(Key key, Mods mods = {});
  // Each character of `text` as a typed character.
  void type(std::string_view text);

  std::vector<InputEvent>& all() { return events_; }
  const std::vector<InputEvent>& all() const { return events_; }

  // The first unconsumed press of `key` with exactly `mods`, marked consumed; true when found.
  bool consume_press(Key key, Mods mods);
  // An unconsumed press of `key` with exactly `mods` (repeats included) arrived.
  bool pressed(Key key, Mods mods) const;
  bool pressed_any_mods(Key key) const;
  bool any_key_press() const;
  bool any_pointer_press() const;
  bool any_pointer_release() const;
  // The first dropped item that is a file path, among the unconsumed drops.
  std::optional<std::filesystem::path> dropped_file() const;
  // Typed characters and pasted text wiped; then emptied.
  void clear();

 private:
  std::vector<InputEvent> events_;
};

}  // namespace tovrel::desktop::ui::kit
