// The tunnel's threads: each runs on a small stack of its own size (256 KiB for a link's or a
// stream's pumps, 128 KiB for an ingress connection) and is named as the system names it. A
// `ThreadSet` owns the threads it started and joins them when asked or when it is dropped.
//
// Thread-safety: `start` and `join_all` may be called from any thread; a thread of the set
// may drop the set's last owner, and is then let go rather than joined by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tovrel_relay::server::tunnel {

inline constexpr std::size_t kPumpStack = 256 * 1024;
inline constexpr std::size_t kIngressConnStack = 128 * 1024;

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Starts `body` on a new named thread with `stack` bytes of stack; false when the system
  // cannot start it. Threads that have ended are joined on the way.
  bool start(std::string name, std::size_t stack, std::function<void()> body);
  // Joins every thread of the set (but the calling one).
  void join_all();

  struct Entry;

 private:
  void reap_ended();

  std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> threads_;
};

}  // namespace tovrel_relay::server::tunnel
