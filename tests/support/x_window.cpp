#include "tests/support/x_window.hpp"

#include <X11/Xlib.h>

namespace tovrel::testing {

// Finds a top-level window by its name and asks it to close, as a window manager's close
// button does (WM_DELETE_WINDOW).
bool ask_window_to_close(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      char* title = nullptr;
      if (XFetchName(d, children[i], &title) && title) {
        if (name == title) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = children[i];
          e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          e.xclient.format = 32;
          e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
          e.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(d, children[i], False, NoEventMask, &e) != 0;
          XFlush(d);
        }
        XFree(title);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return sent;
}

}  // namespace tovrel::testing
