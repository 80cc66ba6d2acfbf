#include "common/connection_threads.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread.hpp"

namespace tovrel {

namespace {

bool watch(int epoll, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void drain(int eventfd) {
  std::uint64_t count = 0;
  (void)::read(eventfd, &count, sizeof count);
}

// Waits on `epoll`; which of `fds` became ready. A timeout of -1 waits without one.
std::vector<int> wait_ready(int epoll, int timeout_ms) {
  epoll_event events[4];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 4, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(events[i].data.fd);
    return out;
  }
}

bool contains(const std::vector<int>& fds, int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); }

}  // namespace

std::shared_ptr<ConnectionThreads> ConnectionThreads::create(std::string thread_name, std::size_t max_threads,
                                                             std::function<void()> at_thread_exit) {
  return std::shared_ptr<ConnectionThreads>(
      new ConnectionThreads(std::move(thread_name), max_threads, std::move(at_thread_exit)));
}

std::shared_ptr<ConnectionThreads> ConnectionThreads::create_listening(std::string thread_name,
                                                                       std::size_t max_threads,
                                                                       files::UniqueFd listener, Admit admit) {
  auto pool = create(std::move(thread_name), max_threads);
  pool->listener_ = std::move(listener);
  pool->admit_ = std::move(admit);
  return pool;
}

ConnectionThreads::ConnectionThreads(std::string thread_name, std::size_t max_threads,
                                     std::function<void()> at_thread_exit)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      at_thread_exit_(std::move(at_thread_exit)) {}

ConnectionThreads::~ConnectionThreads() {
  for (int fd : waiting_) ::close(fd);  // none is left once every thread has ended
}

void ConnectionThreads::signal(int eventfd) {
  const std::uint64_t one = 1;
  // The counter only refuses 1 near overflow, which one wake-up a connection never reaches.
  const ssize_t wrote = ::write(eventfd, &one, sizeof one);
  (void)wrote;
}

std::shared_ptr<ConnectionThreads::Slot> ConnectionThreads::make_slot() {
  auto slot = std::make_shared<Slot>();
  slot->epoll = files::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  slot->wake = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!slot->epoll || !slot->wake || !watch(slot->epoll.get(), listener_.get(), EPOLLIN | EPOLLEXCLUSIVE) ||
      !watch(slot->epoll.get(), slot->wake.get(), EPOLLIN)) {
    return nullptr;
  }
  return slot;
}

void ConnectionThreads::requeue_accept_wait() {
  if (!accept_epoll_) return;
  // Exclusive waiters are woken in the order they came; the accept thread's goes last.
  (void)::epoll_ctl(accept_epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  (void)watch(accept_epoll_.get(), listener_.get(), EPOLLIN | EPOLLEXCLUSIVE);
}

bool ConnectionThreads::hand(int fd, const std::function<Serve()>& make_serve) {
  {
    std::unique_lock lock(mutex_);
    // Each free thread takes one waiting connection; a full set takes it when one finishes.
    if (free_ > waiting_.size() || threads_ >= max_threads_) {
      waiting_.push_back(fd);
      std::shared_ptr<Slot> wake;  // held so that its descriptor stays open until signalled
      for (const auto& slot : slots_) {
        // Claimed at once, so that a second connection handed over before this thread
        // wakes goes to another free thread instead of signalling the same one again.
        if (slot->free) {
          slot->free = false;
          wake = slot;
          break;
        }
      }
      lock.unlock();  // so that the woken thread does not sleep again on the lock
      if (wake) {
        signal(wake->wake.get());
      } else {
        ready_.notify_one();
      }
      return true;
    }
    ++threads_;
  }
  Serve serve = make_serve();
  std::shared_ptr<Slot> slot;
  if (listener_) {
    slot = make_slot();
    std::lock_guard lock(mutex_);
    if (!slot) {
      --threads_;
      return false;
    }
    // Listed before the thread runs, so that a connection handed over while it is free
    // finds its wake-up.
    slots_.push_back(slot);
  }
  try {
    std::thread([self = shared_from_this(), serve = std::move(serve), slot, fd]() mutable {
      self->run(std::move(serve), std::move(slot), fd);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    if (slot) std::erase(slots_, slot);
    --threads_;
    return false;
  }
  if (slot) requeue_accept_wait();
  return true;
}

void ConnectionThreads::run(Serve serve, std::shared_ptr<Slot> slot, int first) {
  set_thread_name(thread_name_);
  int fd = first;
  do {
    serve(fd);
  } while (slot ? next_listening(*slot, fd) : next(fd));
  if (slot) {
    std::lock_guard lock(mutex_);
    std::erase(slots_, slot);
  }
  slot.reset();
  serve = nullptr;  // what the thread owns goes before its exit hook runs
  if (at_thread_exit_) at_thread_exit_();
  std::lock_guard lock(mutex_);
  --threads_;  // last: nothing of the thread's own runs after this
}

bool ConnectionThreads::next(int& fd) {
  std::unique_lock lock(mutex_);
  ++free_;
  ready_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
  --free_;
  if (waiting_.empty()) return false;
  fd = waiting_.front();
  waiting_.pop_front();
  return true;
}

bool ConnectionThreads::next_listening(Slot& slot, int& fd) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!waiting_.empty()) {
      fd = waiting_.front();
      waiting_.pop_front();
      return true;
    }
    if (stopping_) return false;
    ++free_;
    ++listening_;
    slot.free = true;
    lock.unlock();

    const std::vector<int> ready = wait_ready(slot.epoll.get(), -1);
    if (contains(ready, slot.wake.get())) drain(slot.wake.get());
    const bool connection = contains(ready, listener_.get());

    lock.lock();
    --free_;
    slot.free = false;
    if (connection && !waiting_.empty()) {
      // A handed-over connection goes first; the accept thread looks at the listener.
      signal(recheck_.get());
    }
    int accepted = -1;
    if (connection && waiting_.empty() && !stopping_) {
      lock.unlock();
      // Accepted connections are blocking: Linux does not pass O_NONBLOCK on to them.
      accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      lock.lock();
    }
    --listening_;
    close_listener_if_unused();
    if (accepted < 0) continue;
    lock.unlock();
    if (admit_(accepted)) {
      fd = accepted;
      return true;
    }
    lock.lock();
  }
}

void ConnectionThreads::close_listener_if_unused() {
  if (stopping_ && listening_ == 0 && listener_) listener_.reset();
}

bool ConnectionThreads::await_unclaimed(const StopSignal& stop, std::chrono::milliseconds fallback) {
  if (!accept_wait_tried_) {
    // Built once: connection threads signal `recheck_`, so it is never replaced while they run.
    accept_wait_tried_ = true;
    accept_epoll_ = files::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    recheck_ = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    accept_stop_fd_ = stop.event_fd();
    if (!accept_epoll_ || !recheck_ || !watch(accept_epoll_.get(), listener_.get(), EPOLLIN | EPOLLEXCLUSIVE) ||
        !watch(accept_epoll_.get(), recheck_.get(), EPOLLIN) ||
        (accept_stop_fd_ >= 0 && !watch(accept_epoll_.get(), accept_stop_fd_, EPOLLIN))) {
      accept_epoll_.reset();
    }
  }
  if (!accept_epoll_) {
    // Without its own wait the accept thread looks at the listener with everyone else.
    return stop.wait_readable(listener_.get(), fallback);
  }
  const std::vector<int> ready =
      wait_ready(accept_epoll_.get(), accept_stop_fd_ >= 0 ? -1 : static_cast<int>(fallback.count()));
  if (contains(ready, recheck_.get())) drain(recheck_.get());
  if (stop.raised()) return false;
  return contains(ready, listener_.get()) || contains(ready, recheck_.get());
}

void ConnectionThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& slot : slots_) signal(slot->wake.get());
    close_listener_if_unused();
  }
  ready_.notify_all();
}

std::size_t ConnectionThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace tovrel
