#include "app/desktop_app/display_lost.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

namespace tovrel::desktop {
namespace {

int display_lost(Display*) {
  static constexpr char kLine[] = "tovrel: the connection to the display was lost; Tovrel ends.\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(1);
}

}  // namespace

void end_when_the_display_closes() { XSetIOErrorHandler(display_lost); }

}  // namespace tovrel::desktop
