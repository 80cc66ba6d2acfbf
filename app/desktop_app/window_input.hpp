// The window shell's input from GLFW: the callbacks of a window fill one `WindowInput`,
// the flags that the frame logic reads and the kit's event list, which the toolkit takes
// at the start of the next frame. Shared by the main window, the floating prompt and the
// test programs that drive the kit under a real X server.
//
// GUI thread only (GLFW calls the callbacks from its event functions on that thread).
#pragma once

#include "desktop/ui/kit/input.hpp"

struct GLFWwindow;

namespace tovrel::desktop {

// Input seen by the GLFW callbacks since the last frame began.
struct InputFlags {
  bool owner_input = false;
  bool focus_lost = false;
  bool pointer_pressed = false;
  bool escape_or_tab = false;
  bool close_requested = false;
};

struct WindowInput {
  InputFlags flags;
  ui::kit::InputEvents events;
};

// Makes `input` the window's user pointer and installs the callbacks that fill it; `input`
// outlives the window's callbacks.
void install_input_callbacks(GLFWwindow* window, WindowInput& input);

}  // namespace tovrel::desktop
