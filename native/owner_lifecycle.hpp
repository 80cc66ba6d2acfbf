// The owner's login session as the app sees it: one tovrel-helper child in its
// owner-lifecycle mode for the app's whole life, whose event lines (heartbeats, screen
// locks, sleep, session switches) feed the owner window and the auto-lock idle source.
// Any doubt (a broken pipe, a malformed or out-of-order line, an unanswered probe) counts
// as a possible end of the session: the owner window is invalidated and the child is
// restarted after 1 s, 2 s, then every 5 s. Also installs the owner window's liveness probe,
// which asks the child to echo a number within 500 ms.
//
// Thread-safety: start and the drop run on the GUI thread; the reader thread is the
// object's own; the probe may run on any thread and probes run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "broker/approval_queue/owner_window.hpp"
#include "native/native_helper.hpp"

namespace tovrel::native::owner_lifecycle {

using broker::approvals::owner_window::OwnerWindow;

// The auto-lock's idle source, which the desktop app installs: stores one sample and
// answers whether the GUI must look at auto-lock at once.
class IdleSink {
 public:
  virtual ~IdleSink() = default;
  virtual bool record(bool has_idle, bool revoke, double idle_seconds) = 0;
};

inline constexpr std::size_t kMaxEventLine = 4096;  // newline included
inline constexpr std::chrono::milliseconds kProbeWait{500};

// Checks one line and applies its revoke and active parts; false breaks the stream.
bool apply_event(std::string_view line, std::uint64_t& last_sequence, const OwnerWindow& window);

class OwnerLifecycle {
 public:
  // Starts the child and its reader; the error is RunFailed.
  static NativeResult<std::unique_ptr<OwnerLifecycle>> start(const std::filesystem::path& helper, OwnerWindow window,
                                                             std::shared_ptr<IdleSink> idle,
                                                             std::function<void()> repaint);
  OwnerLifecycle(const OwnerLifecycle&) = delete;
  OwnerLifecycle& operator=(const OwnerLifecycle&) = delete;
  // Stops the child and the reader, invalidates the window and removes the probe.
  ~OwnerLifecycle();

  struct Shared;

 private:
  OwnerLifecycle() = default;
  std::shared_ptr<Shared> shared_;
  OwnerWindow window_;
  std::thread reader_;
};

}  // namespace tovrel::native::owner_lifecycle
