/*
 * Turns GLFW's callbacks into the flags and the event list of one WindowInput, which each callback
 * finds through the window's user pointer. Keys take the longest path: their modifiers are
 * corrected first, then Ctrl with C, X, V or A becomes an edit event, and what remains is
 * translated to a kit key. Typed characters come through a separate callback. Focus loss and close
 * requests raise a flag without adding an event.
 */
#include "app/desktop_app/window_input.hpp"

#include <GLFW/glfw3.h>

#include <optional>
#include <span>

namespace tovrel::desktop {
namespace {

// GLFW takes plain function pointers, so the lambdas below cannot capture the input. The cast is
// unchecked: the user pointer must stay a WindowInput for as long as the callbacks are installed.
WindowInput* context_of(GLFWwindow* w) { return static_cast<WindowInput*>(glfwGetWindowUserPointer(w)); }

// The kit's key for a GLFW key; Key::None for keys the window does not name.
ui::kit::Key kit_key(int key) {
  using ui::kit::Key;
  if ((key >= GLFW_KEY_A && key <= GLFW_KEY_Z) || (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) || key == GLFW_KEY_SPACE ||
      key == GLFW_KEY_COMMA || key == GLFW_KEY_LEFT_BRACKET) {
    // The kit's enum must keep the same numbers for this set: GLFW_KEY_A is 65, the code of 'A',
    // and is passed on as 65. The value names a key position on the US layout, not the character
    // typed.
    return static_cast<Key>(key);  // GLFW names these by their ASCII character
  }
  switch (key) {
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_ENTER: return Key::Enter;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_LEFT: return Key::ArrowLeft;
    case GLFW_KEY_RIGHT: return Key::ArrowRight;
    case GLFW_KEY_UP: return Key::ArrowUp;
    case GLFW_KEY_DOWN: return Key::ArrowDown;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_KP_ENTER: return Key::KeypadEnter;
    default: return Key::None;
  }
}

// The fields are filled by position, so the order shift, ctrl, alt, super must match the struct.
// Lock-key bits are dropped.
ui::kit::Mods kit_mods(int mods) {
  return ui::kit::Mods{(mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_ALT) != 0,
                       (mods & GLFW_MOD_SUPER) != 0};
}

// X11 reports the modifiers held before a key event, so a Shift press alone would say
// that Shift is up and a shift-click would reach the list as a plain click. A modifier
// key's own event gives the modifiers held after it.
int mods_after(int key, int action, int mods) {
  int bit = 0;
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT: bit = GLFW_MOD_SHIFT; break;
    case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL: bit = GLFW_MOD_CONTROL; break;
    case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT: bit = GLFW_MOD_ALT; break;
    case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER: bit = GLFW_MOD_SUPER; break;
    default: return mods;
  }
  // Pressing Shift while Ctrl is held reports 2, and 2 | 1 gives 3; releasing it reports 3, and 3
  // & ~1 gives 2. Where the system already reports the later state, the result is the same.
  return action == GLFW_RELEASE ? (mods & ~bit) : (mods | bit);
}

}  // namespace

// The edit keys (Ctrl+C, X, V, A), which a native menu would take as key equivalents,
// become edit events, a paste with the clipboard's text.
void install_input_callbacks(GLFWwindow* w, WindowInput& input) {
  // Set before the callbacks are installed, so that none of them can run without its input.
  glfwSetWindowUserPointer(w, &input);
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int mods) {
    WindowInput* c = context_of(win);
    auto& f = c->flags;
    f.owner_input = true;
    if (key == GLFW_KEY_ESCAPE || key == GLFW_KEY_TAB) f.escape_or_tab = true;
    using ui::kit::EditCommand;
    using ui::kit::InputEvent;
    const ui::kit::Mods m = kit_mods(mods_after(key, action, mods));
    // Repeats pass, so holding Ctrl+V pastes again and again. A release, or a chord with Alt or
    // Shift, goes on as an ordinary key event.
    if (action != GLFW_RELEASE && m.ctrl && !m.alt && !m.shift) {
      std::optional<EditCommand> edit;
      if (key == GLFW_KEY_C) edit = EditCommand::Copy;
      if (key == GLFW_KEY_X) edit = EditCommand::Cut;
      if (key == GLFW_KEY_A) edit = EditCommand::SelectAll;
      if (key == GLFW_KEY_V) edit = EditCommand::Paste;
      if (edit == EditCommand::Paste) {
        const char* text = glfwGetClipboardString(win);
        // GLFW returns null when the clipboard holds no text. No event is added then, but the
        // chord is still used up and does not reach the kit as a key.
        if (text && *text) c->events.push(InputEvent::paste(text));
        return;
      }
      if (edit) {
        c->events.push(InputEvent::edit_command(*edit));
        return;
      }
    }
    // A key without a kit name is still pushed, as Key::None with its modifiers.
    c->events.push(InputEvent::key_event(kit_key(key), action != GLFW_RELEASE, m, action == GLFW_REPEAT));
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int ch) {
    context_of(win)->flags.owner_input = true;
    // One key press can yield both a key event and this text event; the character already reflects
    // the keyboard layout.
    context_of(win)->events.push(ui::kit::InputEvent::text(static_cast<char32_t>(ch)));
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    context_of(win)->flags.owner_input = true;
    context_of(win)->events.push(ui::kit::InputEvent::pointer_move(static_cast<float>(x), static_cast<float>(y)));
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
    auto& f = context_of(win)->flags;
    f.owner_input = true;
    // The callbacks only raise flags, so a press and release within one frame still leave this one
    // set.
    if (action == GLFW_PRESS) f.pointer_pressed = true;
    double x = 0, y = 0;
    // The button callback carries no position, so it is asked for here, in the same window
    // coordinates as pointer moves.
    glfwGetCursorPos(win, &x, &y);
    context_of(win)->events.push(
        ui::kit::InputEvent::pointer_button(button, action == GLFW_PRESS, static_cast<float>(x), static_cast<float>(y)));
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double dx, double dy) {
    context_of(win)->flags.owner_input = true;
    context_of(win)->events.push(ui::kit::InputEvent::scroll(static_cast<float>(dx), static_cast<float>(dy)));
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    // Gaining the focus is not recorded, and owner_input stays untouched, so switching windows
    // does not count as activity.
    if (!focused) context_of(win)->flags.focus_lost = true;
  });
  // GLFW has already marked the window for closing when this runs; the flag lets the frame logic
  // decide.
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) { context_of(win)->flags.close_requested = true; });
  glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** items) {
    context_of(win)->flags.owner_input = true;
    if (count <= 0 || !items) return;
    // GLFW keeps the paths only until this callback returns, so the span must not be held beyond
    // it.
    context_of(win)->events.push(ui::kit::InputEvent::drop(std::span<const char* const>(items, static_cast<std::size_t>(count))));
  });
}

}  // namespace tovrel::desktop
