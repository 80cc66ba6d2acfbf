// Connection threads of a local socket server that stay for the next connection once they
// have served one. A connection is then taken by a thread that already runs instead of one
// the system has yet to create and schedule, which on a busy machine costs more than the
// exchange itself. Threads are made only while none is free, never more than the server's
// connection limit; when every thread is taken, an accepted connection waits for the first
// one to finish (the caller's own connection count keeps that wait short: a full set of
// threads with none free means one of them has just ended its connection).
//
// With a listener (`create_listening`), a free thread also waits on the listener itself and
// accepts the next connection, so that a connection wakes one thread instead of the accept
// thread and then a connection thread. The accept thread then only takes connections that
// come while no thread is free (to start one, or to refuse beyond the limit): the system
// wakes exactly one waiter per connection, and the accept thread waits behind every free
// connection thread.
//
// Thread-safety: `hand` and `await_unclaimed` are called by the one accept thread; `stop`
// may be called from any thread. The threads hold the pool by reference count, so it
// outlives them; after `stop` the free ones end at once and the busy ones after their
// connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/stop_signal.hpp"
#include "common/unique_fd.hpp"

namespace tovrel {

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  // Serves one accepted connection and closes it.
  using Serve = std::function<void(int fd)>;
  // Counts an accepted connection, or refuses it (answering and closing it); true: serve it.
  using Admit = std::function<bool(int fd)>;

  // `at_thread_exit` runs on each thread after its last connection, once its `Serve` is gone.
  static std::shared_ptr<ConnectionThreads> create(std::string thread_name, std::size_t max_threads,
                                                   std::function<void()> at_thread_exit = {});
  // Free threads accept from `listener` (non-blocking; the pool owns it and closes it once
  // stopped and no thread uses it) and run `admit` on what they accept.
  static std::shared_ptr<ConnectionThreads> create_listening(std::string thread_name, std::size_t max_threads,
                                                             files::UniqueFd listener, Admit admit);

  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads();

  // Gives the connection to a free thread, or to a new one that runs `make_serve()`'s
  // function for this and each later connection it takes. False when a thread was needed
  // and could not be started (`make_serve` has run then): the caller keeps the connection.
  [[nodiscard]] bool hand(int fd, const std::function<Serve()>& make_serve);

  // For the accept thread of a listening pool: waits until the listener holds a connection
  // that no free thread takes, or `stop` is raised. True when there may be one to accept.
  // Without a stop descriptor the flag is looked at every `fallback`.
  [[nodiscard]] bool await_unclaimed(const StopSignal& stop,
                                     std::chrono::milliseconds fallback = std::chrono::milliseconds(50));
  int listener() const { return listener_.get(); }

  // Free threads end now, busy ones once their connection ends; a connection already
  // handed over is still served, so that it is answered and closed.
  void stop();

  // Threads that have not ended yet.
  std::size_t threads() const;

 private:
  // A listening thread's own wait: the listener (woken one waiter at a time) and its wake-up.
  struct Slot {
    files::UniqueFd epoll;
    files::UniqueFd wake;
    bool free = false;
  };

  ConnectionThreads(std::string thread_name, std::size_t max_threads, std::function<void()> at_thread_exit);
  void run(Serve serve, std::shared_ptr<Slot> slot, int first);
  // The next connection for a thread that has finished one; false when it is to end.
  bool next(int& fd);
  bool next_listening(Slot& slot, int& fd);
  std::shared_ptr<Slot> make_slot();
  // Puts the accept thread's wait behind every connection thread's.
  void requeue_accept_wait();
  void close_listener_if_unused();  // with `mutex_` held
  static void signal(int eventfd);

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::function<void()> at_thread_exit_;
  files::UniqueFd listener_;
  Admit admit_;
  bool accept_wait_tried_ = false;  // the accept thread's own wait is built once
  files::UniqueFd accept_epoll_;
  files::UniqueFd recheck_;  // tells the accept thread to look at the listener again
  int accept_stop_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;  // handed over and not yet taken
  std::vector<std::shared_ptr<Slot>> slots_;
  std::size_t free_ = 0;       // threads waiting for a connection
  std::size_t listening_ = 0;  // threads that may use the listener now
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace tovrel
