#include "common/connection_threads.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "common/thread.hpp"

namespace tovrel {

std::shared_ptr<ConnectionThreads> ConnectionThreads::create(std::string thread_name, std::size_t max_threads,
                                                             std::function<void()> at_thread_exit) {
  return std::shared_ptr<ConnectionThreads>(
      new ConnectionThreads(std::move(thread_name), max_threads, std::move(at_thread_exit)));
}

ConnectionThreads::ConnectionThreads(std::string thread_name, std::size_t max_threads,
                                     std::function<void()> at_thread_exit)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      at_thread_exit_(std::move(at_thread_exit)) {}

bool ConnectionThreads::hand(int fd, const std::function<Serve()>& make_serve) {
  {
    std::unique_lock lock(mutex_);
    // Each free thread takes one waiting connection; a full set takes it when one finishes.
    if (free_ > waiting_.size() || threads_ >= max_threads_) {
      waiting_.push_back(fd);
      lock.unlock();  // so that the woken thread does not sleep again on the lock
      ready_.notify_one();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this(), serve = make_serve(), fd]() mutable { self->run(std::move(serve), fd); })
        .detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    --threads_;
    return false;
  }
  return true;
}

void ConnectionThreads::run(Serve serve, int first) {
  set_thread_name(thread_name_);
  int fd = first;
  do {
    serve(fd);
  } while (next(fd));
  serve = nullptr;  // what the thread owns goes before its exit hook runs
  if (at_thread_exit_) at_thread_exit_();
}

bool ConnectionThreads::next(int& fd) {
  std::unique_lock lock(mutex_);
  ++free_;
  ready_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
  --free_;
  if (waiting_.empty()) {
    --threads_;
    return false;
  }
  fd = waiting_.front();
  waiting_.pop_front();
  return true;
}

void ConnectionThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

std::size_t ConnectionThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace tovrel
