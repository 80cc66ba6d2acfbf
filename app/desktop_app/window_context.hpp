// What the app core needs of the window shell, as an interface: repaint requests, this
// frame's input as far as the core reads it, and the few window commands. The core never
// calls the GUI toolkit itself, so it runs the same under the real window and under a
// headless context in tests.
//
// Thread-safety: `repaint` may be called from any thread; everything else only from the
// GUI thread during a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tovrel::desktop {

// This frame's input, as the frame logic and the menu read it.
struct FrameInput {
  // A paste, text input, key press or release, pointer movement or button, touch or
  // scroll arrived (copy, cut, focus changes and the pointer leaving do not count).
  bool owner_input = false;
  // Identifies the toolkit's current input frame.
  std::uint64_t input_frame = 0;
  bool close_requested = false;
  bool focus_lost = false;
  bool pointer_pressed = false;
  bool escape_or_tab = false;
  bool focused = true;     // the window has the keyboard focus
  bool minimized = false;
};

class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // Wakes the GUI thread for a frame now; any thread.
  virtual void repaint() = 0;
  // Asks for the next frame no later than `delay` from now; the earliest request wins.
  virtual void repaint_after(std::chrono::nanoseconds delay) = 0;
  virtual FrameInput input() const = 0;
  // Window commands of the frame logic.
  virtual void cancel_close() = 0;
  virtual void minimize() = 0;
  virtual void close() = 0;
  // Asks the window system for the owner's attention (a critical request).
  virtual void request_attention() {}
  // Shows the window and gives it the keyboard focus.
  virtual void raise() {}
};

using SharedContext = std::shared_ptr<WindowContext>;

// A repaint callback for other threads that keeps the context alive.
inline std::function<void()> waker(const SharedContext& ctx) {
  return [ctx] { ctx->repaint(); };
}

}  // namespace tovrel::desktop
