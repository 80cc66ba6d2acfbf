// The signals that ask a program to stop (SIGTERM from a log-out or a service stop, SIGINT
// from a terminal, SIGHUP when the terminal goes) turned into a call on an ordinary thread,
// so the program can stop in its usual order. The handler only writes one byte to a pipe;
// a watcher thread reads it and calls the callback, once, however many signals arrive.
//
// Thread-safety: one per process at a time; construct and destroy on one thread. The
// callback runs on the watcher thread ("tovrel-signals").
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tovrel::platform {

class StopSignals {
 public:
  // Installs the handlers; `on_stop` runs at the first of the three signals.
  explicit StopSignals(std::function<void()> on_stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Puts the default handlers back and ends the watcher.
  ~StopSignals();

  // Whether one of the signals has arrived.
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  std::function<void()> on_stop_;
  std::atomic<bool> requested_{false};
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace tovrel::platform
