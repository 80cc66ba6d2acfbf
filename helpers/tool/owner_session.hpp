// The owner's login session as tovrel-helper reports it: whether it is active now, and the
// events after which the owner may no longer be at the machine, and the time since the last
// input. On Linux this is logind over the system bus (sd-bus) and the X server's screen
// saver extension for the idle time (logind's idle hint without a display); without logind
// the session counts as not active and no events come. Not thread-safe: one watcher, the
// helper's main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tovrel::helpers {

class OwnerSessionWatch {
 public:
  virtual ~OwnerSessionWatch() = default;
  // On the console, logged in and not locked.
  virtual bool active() = 0;
  // Starts listening for events; false when there is nothing to listen to.
  virtual bool watch() = 0;
  // A descriptor that becomes readable when events may be waiting, or -1.
  virtual int event_fd() = 0;
  // The poll events to wait for on that descriptor, and the longest wait in microseconds
  // the watcher needs (UINT64_MAX for none).
  virtual short event_mask() = 0;
  // The event names that arrived ("system_sleep", "session_resigned", "screen_locked"),
  // oldest first.
  virtual std::vector<std::string> take_events() = 0;
  // Seconds since the session's last input, or a negative number when unknown.
  virtual double idle_seconds() = 0;
};

std::unique_ptr<OwnerSessionWatch> make_logind_watch();

}  // namespace tovrel::helpers
