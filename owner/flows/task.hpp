// A background task of the window: runs one function on its own thread named
// "tovrel-owner-task", hands its single result to the GUI thread and wakes the window.
// The GUI keeps the receiving end and polls it without waiting; a task whose thread ends
// without a result (its function threw) reads as ended.
//
// Thread-safety: `spawn` may be called from any thread; a `TaskReceiver` belongs to one
// thread (the GUI thread) and its `poll` never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "common/thread.hpp"
#include "owner/socket/channel.hpp"

namespace tovrel::desktop::owner_check {

inline constexpr std::string_view kTaskThreadName = "tovrel-owner-task";

using Wake = std::function<void()>;

struct Waiting {};
struct Ended {};  // the task ended without sending a result

template <class T>
class TaskReceiver {
 public:
  using Poll = std::variant<Waiting, T, Ended>;

  explicit TaskReceiver(owner::socket::ReplyReceiver<T> reply) : reply_(std::move(reply)) {}

  // The result once it has arrived (taken once), Waiting before, Ended when the task ended
  // without one or the result was already taken.
  Poll poll() {
    if (taken_) return Ended{};
    auto outcome = reply_.wait_until(std::optional(std::chrono::steady_clock::now()));
    if (auto* value = std::get_if<0>(&outcome)) {
      taken_ = true;
      return Poll(std::in_place_index<1>, std::move(*value));
    }
    if (std::holds_alternative<owner::socket::TimedOut>(outcome)) return Waiting{};
    taken_ = true;
    return Ended{};
  }

 private:
  owner::socket::ReplyReceiver<T> reply_;
  bool taken_ = false;
};

// The task threads of the process still running. A thread counts itself ended only after
// it freed its OpenSSL state: a task still making a request as the program exits would
// leave that state for the exit's own cleanup, which frees it too or reports it lost.
void task_started();
// Called last by a task's thread, once everything the task held is gone.
void task_ended();
// Waits up to `limit` for the running tasks to end; whether they did.
bool tasks_ended_within(std::chrono::milliseconds limit);

// Runs `body` on a new "tovrel-owner-task" thread; `wake` is called after the result is
// in place (or the body failed). When no thread can be made the receiver reads as ended.
template <class T>
TaskReceiver<T> spawn(std::function<T()> body, Wake wake) {
  auto [sender, receiver] = owner::socket::reply_channel<T>();
  auto slot = std::make_shared<owner::socket::ReplySender<T>>(std::move(sender));
  task_started();
  try {
    std::thread([slot, body = std::move(body), wake = std::move(wake)]() mutable {
      set_thread_name(kTaskThreadName);
      try {
        (void)slot->send(body());
      } catch (...) {
        // A failed task reads as ended; the GUI shows its own failure text.
      }
      body = nullptr;
      slot.reset();  // a sender dropped unanswered tells the receiver the task ended
      if (wake) wake();
      wake = nullptr;
      task_ended();
    }).detach();
  } catch (const std::system_error&) {
    slot.reset();
    task_ended();
  }
  return TaskReceiver<T>(std::move(receiver));
}

}  // namespace tovrel::desktop::owner_check
