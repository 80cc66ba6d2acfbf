// Connection threads of a local socket server that stay for the next connection once they
// have served one. A connection is then taken by a thread that already runs instead of one
// the system has yet to create and schedule, which on a busy machine costs more than the
// exchange itself. Threads are made only while none is free, never more than the server's
// connection limit; when every thread is taken, an accepted connection waits for the first
// one to finish (the caller's own connection count keeps that wait short: a full set of
// threads with none free means one of them has just ended its connection).
//
// Thread-safety: `hand` is called by the one accept thread; `stop` may be called from any
// thread. The threads hold the pool by reference count, so it outlives them; after `stop`
// the free ones end at once and the busy ones after their connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tovrel {

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  // Serves one accepted connection and closes it.
  using Serve = std::function<void(int fd)>;

  // `at_thread_exit` runs on each thread after its last connection, once its `Serve` is gone.
  static std::shared_ptr<ConnectionThreads> create(std::string thread_name, std::size_t max_threads,
                                                   std::function<void()> at_thread_exit = {});

  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Gives the connection to a free thread, or to a new one that runs `make_serve()`'s
  // function for this and each later connection it takes. False when a thread was needed
  // and could not be started (`make_serve` has run then): the caller keeps the connection.
  [[nodiscard]] bool hand(int fd, const std::function<Serve()>& make_serve);

  // Free threads end now, busy ones once their connection ends; a connection already
  // handed over is still served, so that it is answered and closed.
  void stop();

  // Threads that have not ended yet.
  std::size_t threads() const;

 private:
  ConnectionThreads(std::string thread_name, std::size_t max_threads, std::function<void()> at_thread_exit);
  void run(Serve serve, int first);
  // The next connection for a thread that has finished one; false when it is to end.
  bool next(int& fd);

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::function<void()> at_thread_exit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;  // handed over and not yet taken
  std::size_t free_ = 0;     // threads waiting for a connection
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace tovrel
