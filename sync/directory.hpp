// Folder calls with deadlines. A call into a cloud-drive folder can block for a long time
// (the provider is offline, fetches on demand, or hangs), so every such call runs on a
// short-lived thread named "tovrel-sync-directory" and its caller waits at most 2 seconds.
// Reads (detect, list, probe, status, hash, copy, put) share the slot READER; folder
// flushes use the slot WORKER, so a hung read never holds up a flush and the reverse.
//
// Each slot has at most one live thread; a second call waits for it (polling every 2 ms)
// within its own deadline, and fails at once with TimedOut when that thread overran its
// deadline. Threads are detached and never cancelled: a work owns everything it touches
// (moved in), hands its result through a shared channel, and a caller that gave up simply
// drops its end. Slots live for the whole process and are never destroyed.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sync/sync_error.hpp"

namespace tovrel::sync::directory {

using Clock = std::chrono::steady_clock;

// Every call's bound, counted from the moment it began.
inline constexpr std::chrono::seconds kDeadline{2};
// How often a call that waits for a busy slot looks again.
inline constexpr std::chrono::milliseconds kPoll{2};
inline constexpr std::string_view kThreadName = "tovrel-sync-directory";

namespace detail {

// The one-result channel between a work's thread and its caller.
template <class R>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<R> value;
  bool closed = false;  // the work ended without a result
};

}  // namespace detail

// One slot: a lock around the thread of its current or last call.
class DirectorySync {
 public:
  DirectorySync() = default;
  DirectorySync(const DirectorySync&) = delete;
  DirectorySync& operator=(const DirectorySync&) = delete;

  // Waits until the slot's last thread has ended its work and let go of what it held; false
  // when it is still running at `deadline`.
  bool wait_idle(Clock::time_point deadline);

  // Runs `work` (returning a SyncResult) on a fresh thread of this slot and waits for its
  // result until `deadline`: the work's own result unchanged, TimedOut, or Io when no thread
  // could start or the work ended abnormally.
  template <class F>
  std::invoke_result_t<F&> run(F work, Clock::time_point deadline) {
    using R = std::invoke_result_t<F&>;
    auto channel = std::make_shared<detail::Channel<R>>();
    auto body = [work = std::move(work), channel]() mutable {
      std::optional<R> result;
      try {
        result.emplace(work());
      } catch (...) {
        // An abnormal end reaches the caller as a closed channel, never as the exception.
      }
      std::lock_guard lock(channel->mutex);
      if (result) {
        channel->value.emplace(std::move(*result));
      } else {
        channel->closed = true;
      }
      channel->ready.notify_all();
    };
    if (auto started = launch(std::move(body), deadline); !started) return fail(started.error());
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_until(lock, deadline, [&] { return channel->value.has_value() || channel->closed; });
    if (channel->value) return std::move(*channel->value);
    if (channel->closed) return fail(SyncErrorKind::Io);
    return fail(SyncErrorKind::TimedOut);
  }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> ended;
    Clock::time_point deadline;
  };

  // Waits for the slot's earlier thread within `deadline`, then starts `body` on a new
  // detached thread and records it.
  SyncStatus launch(std::move_only_function<void()> body, Clock::time_point deadline);

  std::mutex mutex_;
  std::optional<Worker> worker_;
};

// The process-wide slots; created on first use, never destroyed.
DirectorySync& reader_slot();
DirectorySync& worker_slot();

// Waits for both slots as `DirectorySync::wait_idle` does. A short-lived program calls it
// before it exits, so that no slot's thread is still letting go of its library state while
// the process's exit handlers free that state.
bool wait_idle(Clock::time_point deadline);

// Runs `work` on READER with a deadline 2 seconds from now.
template <class F>
auto read(F work) {
  const auto deadline = Clock::now() + kDeadline;
  return reader_slot().run(std::move(work), deadline);
}

// As `read`, but the work gets its deadline so that a long work can stop by itself.
template <class F>
auto read_until(F work) {
  const auto work_deadline = Clock::now() + kDeadline;
  auto bound = [work = std::move(work), work_deadline]() mutable { return work(work_deadline); };
  const auto deadline = Clock::now() + kDeadline;
  return reader_slot().run(std::move(bound), deadline);
}

// The flush on its own thread: opens `path` read-only, asks for a full sync to permanent
// storage and closes it. Io when either fails, or TimedOut.
SyncStatus sync(const std::filesystem::path& path);
// The same flush on a given slot with a given deadline.
SyncStatus sync_on(DirectorySync& slot, std::filesystem::path path, Clock::time_point deadline);
// The flush itself, on the calling thread.
SyncStatus full_sync(const std::filesystem::path& path);

}  // namespace tovrel::sync::directory
