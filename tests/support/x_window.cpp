/*
 * Finds, closes and clicks windows on an X display from outside the program that owns them. Close
 * requests and position queries use a short-lived Xlib connection, opened and closed within the
 * call. Pointer gestures are put together as one list of xdotool arguments, with pauses among
 * them, and run by a single process. Failures come back as false or nullopt.
 */
#include "tests/support/x_window.hpp"

#include <X11/Xlib.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process.hpp"

namespace tovrel::testing {

namespace {

// The top-level window called `name`, or none.
std::optional<Window> top_level(Display* d, const std::string& name) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<Window> found;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    // Looks only at direct children of the root, so a window placed inside a window manager's
    // frame is not reached. The first match wins.
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* title = nullptr;
      if (XFetchName(d, children[i], &title) && title) {
        if (name == title) found = children[i];
        // Xlib allocates each title and the list of children, and the caller must free both.
        XFree(title);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool ask_window_to_close(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool sent = false;
  if (const std::optional<Window> w = top_level(d, name)) {
    // The layout the window manager protocols expect: 32-bit items, with the protocol's atom first
    // and the time second.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window. True means it was
    // sent, not that the window has closed.
    sent = XSendEvent(d, *w, False, NoEventMask, &e) != 0;
    XFlush(d);
  }
  XCloseDisplay(d);
  return sent;
}

std::optional<std::pair<int, int>> window_position(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<std::pair<int, int>> at;
  XWindowAttributes a{};
  // X gives coordinates relative to the parent, which here is the root, so they are positions on
  // the screen.
  if (const std::optional<Window> w = top_level(d, name); w && XGetWindowAttributes(d, *w, &a)) at = std::pair{a.x, a.y};
  XCloseDisplay(d);
  return at;
}

namespace {

// xdotool's "sleep" takes seconds.
std::string seconds(std::chrono::milliseconds ms) { return fmt::format("{:.3f}", ms.count() / 1000.0); }

// With a window given, x and y count from its top left corner, otherwise from the screen's.
void move_to(std::vector<std::string>& args, const PointerAt& at) {
  args.emplace_back("mousemove");
  if (at.window) {
    args.emplace_back("--window");
    args.push_back(*at.window);
  }
  args.push_back(std::to_string(at.x));
  args.push_back(std::to_string(at.y));
}

void press_and_release(std::vector<std::string>& args) {
  for (const std::string& step : {std::string("mousedown"), std::string("1"), std::string("sleep"), seconds(kHandHold),
                                  std::string("mouseup"), std::string("1")}) {
    args.push_back(step);
  }
}

// One xdotool process for the whole gesture, so its timing is xdotool's and not the test's.
bool xdotool(const std::vector<std::string>& args) {
  return run_process("/usr/bin/xdotool", args, {}, std::chrono::seconds(20)).exit_status == 0;
}

}  // namespace

bool hand_click(const PointerAt& at) {
  std::vector<std::string> args;
  move_to(args, at);
  press_and_release(args);
  return xdotool(args);
}

// The key goes down before the pointer moves and comes up after the button, with a pause on each
// side, so the whole click falls within the hold.
bool hand_click_holding(const PointerAt& at, const std::string& held) {
  std::vector<std::string> args{"keydown", held, "sleep", seconds(kHandHold)};
  move_to(args, at);
  press_and_release(args);
  args.insert(args.end(), {"sleep", seconds(kHandHold), "keyup", held});
  return xdotool(args);
}

bool hand_double_click(const PointerAt& at) {
  std::vector<std::string> args;
  move_to(args, at);
  press_and_release(args);
  args.insert(args.end(), {"sleep", seconds(kDoubleClickGap)});
  press_and_release(args);
  return xdotool(args);
}

// Moves in steps, so the window sees motion with the button down and not one jump. Both points
// must use the same origin, because the steps take the window of `to` but start from the
// coordinates of `from`.
bool hand_drag(const PointerAt& from, const PointerAt& to) {
  constexpr int kSteps = 6;
  std::vector<std::string> args;
  move_to(args, from);
  args.insert(args.end(), {"mousedown", "1", "sleep", seconds(kHandHold)});
  for (int i = 1; i <= kSteps; ++i) {
    PointerAt step = to;
    // Multiplying before dividing keeps the integer steps even and ends exactly on the target:
    // from 10 to 70 gives 20, 30, 40, 50, 60, 70.
    step.x = from.x + (to.x - from.x) * i / kSteps;
    step.y = from.y + (to.y - from.y) * i / kSteps;
    move_to(args, step);
    args.insert(args.end(), {"sleep", seconds(std::chrono::milliseconds(30))});
  }
  args.insert(args.end(), {"mouseup", "1"});
  return xdotool(args);
}

}  // namespace tovrel::testing
