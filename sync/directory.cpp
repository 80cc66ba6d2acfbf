#include "sync/directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/thread.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::sync::directory {

SyncStatus DirectorySync::launch(std::move_only_function<void()> body, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (worker_ && !worker_->ended->load(std::memory_order_acquire)) {
    // The earlier call overran and its thread still hangs: no second thread piles up.
    if (Clock::now() >= worker_->deadline) return fail(SyncErrorKind::TimedOut);
    lock.unlock();
    const auto now = Clock::now();
    if (now >= deadline) return fail(SyncErrorKind::TimedOut);
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kPoll));
    lock.lock();
  }
  // The ended thread is detached; taking its record out is all that joining it needs.
  worker_.reset();
  if (Clock::now() >= deadline) return fail(SyncErrorKind::TimedOut);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body = std::move(body), ended]() mutable {
      set_thread_name(kThreadName);
      body();
      body = nullptr;  // what the work owned goes before the slot counts it as ended
      // The thread's OpenSSL state goes now, not at thread exit: freed there, it could meet
      // the process's own exit freeing the same state (a double free once seen).
      OPENSSL_thread_stop();
      ended->store(true, std::memory_order_release);
    });
    thread.detach();
  } catch (const std::system_error&) {
    return fail(SyncErrorKind::Io);
  }
  worker_ = Worker{std::move(ended), deadline};
  return {};
}

bool DirectorySync::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (worker_ && !worker_->ended->load(std::memory_order_acquire)) {
    lock.unlock();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kPoll));
    lock.lock();
  }
  return true;
}

bool wait_idle(Clock::time_point deadline) {
  const bool reader = reader_slot().wait_idle(deadline);
  return worker_slot().wait_idle(deadline) && reader;
}

DirectorySync& reader_slot() {
  // Never destroyed: a thread may still run when the process exits.
  static auto* slot = new DirectorySync;
  return *slot;
}

DirectorySync& worker_slot() {
  static auto* slot = new DirectorySync;
  return *slot;
}

SyncStatus full_sync(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(SyncErrorKind::Io);
  // The full-sync file control of the original platform; fsync is this system's form.
  int rc = 0;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(SyncErrorKind::Io);
  return {};
}

SyncStatus sync_on(DirectorySync& slot, std::filesystem::path path, Clock::time_point deadline) {
  return slot.run([path = std::move(path)]() -> SyncStatus { return full_sync(path); }, deadline);
}

SyncStatus sync(const std::filesystem::path& path) {
  return sync_on(worker_slot(), path, Clock::now() + kDeadline);
}

}  // namespace tovrel::sync::directory
