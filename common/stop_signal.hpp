// A stop flag that a waiting poll(2) sees: raising it makes its descriptor readable, so a
// thread that waits for a connection sleeps until one comes or it is told to stop, instead
// of waking every few milliseconds to look at the flag.
// Thread-safety: `raise`, `raised` and `wait_readable` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>

#include "common/unique_fd.hpp"

namespace tovrel {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and wakes every waiter; true when it was already set.
  bool raise();
  bool raised() const { return raised_.load(); }

  // Waits until `fd` is readable or the signal is raised: true when `fd` is readable and the
  // signal is not raised. Without an event descriptor (the system refused one) it looks again
  // every `fallback`.
  bool wait_readable(int fd, std::chrono::milliseconds fallback = std::chrono::milliseconds(50)) const;

  // The descriptor that becomes readable once the signal is raised, for a caller's own
  // wait; -1 when the system refused one.
  int event_fd() const { return event_.get(); }

 private:
  std::atomic<bool> raised_{false};
  files::UniqueFd event_;
};

}  // namespace tovrel
