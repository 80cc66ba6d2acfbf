/*
 * Lets code deep in a request report to the operation its thread runs, through two per-thread
 * slots: the operation's control and the caller's socket. Scopes install a slot and put the former
 * value back, so they must end in reverse order of their creation. The free functions read the
 * slot, then lock that control's mutex to test or change its state. Without an installed control
 * they do nothing or give the answer that lets work go on.
 */
#include "broker/operations/marks.hpp"

#include <poll.h>

#include <cerrno>

namespace tovrel::broker::operations {
namespace {

thread_local Control* current_control = nullptr;
thread_local int current_caller = -1;

}  // namespace

ControlState Control::snapshot() const {
  std::lock_guard lock(mutex);
  return state;
}

void Control::request_cancel() {
  {
    std::lock_guard lock(mutex);
    state.cancel_requested = true;
  }
  changed.notify_all();
}

ScopedOperation::ScopedOperation(Control& control) : previous_(current_control) { current_control = &control; }

ScopedOperation::~ScopedOperation() { current_control = previous_; }

Control* current() { return current_control; }

Waiting::Waiting() : control_(current_control) {
  if (control_ == nullptr) return;
  std::lock_guard lock(control_->mutex);
  control_->state.awaiting_owner = true;
}

Waiting::~Waiting() {
  if (control_ == nullptr) return;
  {
    std::lock_guard lock(control_->mutex);
    control_->state.awaiting_owner = false;
  }
  // A cancel waits for the operation to stop waiting.
  control_->changed.notify_all();
}

bool start_effect() {
  Control* control = current_control;
  if (control == nullptr) return true;
  // The test and the mark share one lock, so a cancel either comes first and stops the effect or
  // comes later and finds it started. After that a cancel no longer refuses it, but `closed` still
  // does.
  std::lock_guard lock(control->mutex);
  ControlState& state = control->state;
  if (state.closed) return false;
  if (state.cancel_requested && !state.effect_started) return false;
  state.effect_started = true;
  return true;
}

void observed_effect() {
  Control* control = current_control;
  if (control == nullptr) return;
  std::lock_guard lock(control->mutex);
  control->state.effect_started = true;
}

vault::Result<bool> bind_access_request(std::uint64_t request_id, vault::Vault& vault, std::uint64_t agent_id) {
  Control* control = current_control;
  if (control == nullptr) return false;
  bool withdraw = false;
  {
    // Storing the id and reading the flags under one lock leaves no gap: an earlier cancel is seen
    // here, and a later one finds the id recorded.
    std::lock_guard lock(control->mutex);
    control->state.access_request = request_id;
    withdraw = control->state.cancel_requested || control->state.closed;
  }
  if (!withdraw) return false;
  auto cancelled_request = vault.cancel_scoped_access_request(agent_id, request_id);
  if (!cancelled_request) return std::unexpected(cancelled_request.error());
  return true;
}

bool cancelled() {
  Control* control = current_control;
  if (control == nullptr) return false;
  std::lock_guard lock(control->mutex);
  return control->state.cancel_requested && !control->state.closed;
}

ScopedCaller::ScopedCaller(int fd) : previous_(current_caller) { current_caller = fd; }

ScopedCaller::~ScopedCaller() { current_caller = previous_; }

bool caller_gone() {
  if (current_caller < 0) return false;
  // No events are requested because poll reports POLLHUP and POLLERR regardless; the zero timeout
  // makes this a check that never blocks.
  pollfd watched{current_caller, 0, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A Unix socket reports a hang-up only once the peer closed both ways.
  return ready > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace tovrel::broker::operations
