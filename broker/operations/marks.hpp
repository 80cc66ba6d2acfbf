// The operations folder holds the marks of the operation a thread runs, which the approval
// queue and the handlers report to; the operation table itself is the server's.
//
// The current operation: the live state of one broker operation (`Control`), the
// per-thread slot that names the operation the calling thread runs, and the functions
// through which handlers and the approval queue's owner waits report to it without being
// handed the operation. The operation table installs the slot on the connection thread
// for the time of one mutating request.
//
// Thread-safety: a Control is shared between the operation table and the thread that runs
// the operation; its state is behind its own mutex, which each function below holds for
// the time of the call only. The current-operation and caller slots are per thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::operations {

using Clock = std::chrono::steady_clock;

// What a Control's mutex guards.
struct ControlState {
  std::optional<std::uint64_t> access_request;  // the scoped access request, once bound
  std::optional<Clock::time_point> finished_at;
  std::optional<json::Json> outcome;
  bool closed = false;  // the records were cleared: no effect may start any more
  bool cancel_requested = false;
  bool effect_started = false;  // reported as "may_have_run"
  bool awaiting_owner = false;
};

struct Control {
  explicit Control(const vault::Epoch& session = {}) : epoch(session) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const vault::Epoch epoch;  // the vault session the operation started in; never changes
  std::condition_variable changed;
  mutable std::mutex mutex;
  ControlState state;

  // A copy of the state taken under the lock.
  ControlState snapshot() const;
  // Marks a cancellation, as cancel_operation does, and wakes waiters.
  void request_cancel();
};

using SharedControl = std::shared_ptr<Control>;

// Makes `control` the calling thread's current operation until dropped; the previous one
// comes back afterwards.
class ScopedOperation {
 public:
  explicit ScopedOperation(Control& control);
  ~ScopedOperation();
  ScopedOperation(const ScopedOperation&) = delete;
  ScopedOperation& operator=(const ScopedOperation&) = delete;

 private:
  Control* previous_;
};

// The calling thread's current operation, or null.
Control* current();

// Clears the current operation's owner-wait mark when dropped.
class [[nodiscard]] Waiting {
 public:
  Waiting();
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Control* control_;
};

// Whether the effect may start now: false when the operation is closed, or cancelled
// before its effect started; otherwise marks the effect as started. True without an
// operation.
[[nodiscard]] bool start_effect();
// Marks the effect as started without any check.
void observed_effect();
// Binds the scoped access request the operation created. When the operation was already
// cancelled or closed, withdraws the request at once for `agent_id` and answers true.
[[nodiscard]] vault::Result<bool> bind_access_request(std::uint64_t request_id, vault::Vault& vault,
                                                      std::uint64_t agent_id);
// Marks the current operation as waiting for the owner while the guard lives.
inline Waiting waiting() { return Waiting(); }
// True when cancellation was requested and the operation is not closed.
[[nodiscard]] bool cancelled();

// Names `fd`, the agent connection that the calling thread answers, until dropped; the
// previous one comes back afterwards. A wait for the owner can then tell that the agent has
// gone (its program closed the socket or was killed) and nobody would take the answer.
class ScopedCaller {
 public:
  explicit ScopedCaller(int fd);
  ~ScopedCaller();
  ScopedCaller(const ScopedCaller&) = delete;
  ScopedCaller& operator=(const ScopedCaller&) = delete;

 private:
  int previous_;
};

// True once the calling thread's caller closed its connection both ways; false without a
// caller. A caller that only ended its writing still reads the answer.
[[nodiscard]] bool caller_gone();

}  // namespace tovrel::broker::operations
