#include "common/stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tovrel {

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool StopSignal::raise() {
  if (raised_.exchange(true)) return true;
  if (event_.valid()) {
    const std::uint64_t one = 1;
    // The counter only refuses 1 near overflow, which a single raise never reaches.
    const ssize_t wrote = ::write(event_.get(), &one, sizeof one);
    (void)wrote;
  }
  return false;
}

bool StopSignal::wait_readable(int fd, std::chrono::milliseconds fallback) const {
  // The event descriptor is never read: once raised it stays readable for every waiter.
  pollfd waits[2] = {{fd, POLLIN, 0}, {event_.get(), POLLIN, 0}};
  const nfds_t count = event_.valid() ? 2 : 1;
  const int timeout = event_.valid() ? -1 : static_cast<int>(fallback.count());
  for (;;) {
    if (raised()) return false;
    const int ready = ::poll(waits, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (raised()) return false;
    return ready > 0 && (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }
}

}  // namespace tovrel
