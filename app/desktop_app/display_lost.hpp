#pragma once

namespace tovrel::desktop {

// Ends the program at once when its X display goes away (the X server ended or cut the
// connection). Xlib's own handler calls exit() from inside the failed call, which runs the
// program's destructors while the broker, sync and worker threads still use what they free.
// Every vault write is a transaction and every file is renamed into place, so ending at
// once loses nothing; the next start replaces the sockets left behind.
void end_when_the_display_closes();

}  // namespace tovrel::desktop
