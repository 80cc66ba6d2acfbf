/*
 * Counts the running task threads under one process-wide mutex, so a caller can wait, up to a
 * limit, until the count falls to zero.
 */
#include "owner/flows/task.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tovrel::desktop::owner_check {
namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

// Never destroyed: a task may end while the process exits.
Running& running() {
  static Running* const all = new Running;
  return *all;
}

}  // namespace

void task_started() {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  ++r.count;
}

void task_ended() {
  OPENSSL_thread_stop();
  Running& r = running();
  std::lock_guard lock(r.mutex);
  --r.count;
  r.changed.notify_all();
}

bool tasks_ended_within(std::chrono::milliseconds limit) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  // The count is tested before the first sleep, so without running tasks this returns true at
  // once, even for a zero limit.
  return r.changed.wait_for(lock, limit, [&] { return r.count == 0; });
}

}  // namespace tovrel::desktop::owner_check
