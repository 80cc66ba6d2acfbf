/*
 * Runs bodies on named threads of a chosen stack size and keeps a shared Entry for each until it
 * is joined or detached. start() first joins the threads whose flag says they ended, so finished
 * ones do not pile up. Joins happen outside the mutex, because a thread being waited for may
 * itself need the set.
 */
#include "relay/tunnel_broker/threads.hpp"

#include <atomic>

#include "common/thread.hpp"

namespace tovrel_relay::server::tunnel {

struct ThreadSet::Entry {
  pthread_t handle{};
  std::atomic<bool> ended{false};
};

ThreadSet::~ThreadSet() { join_all(); }

bool ThreadSet::start(std::string name, std::size_t stack, std::function<void()> body) {
  reap_ended();
  auto entry = std::make_shared<Entry>();
  // The thread holds its entry, so that it can say it ended after the set let it go.
  auto started = tovrel::start_sized_thread(
      std::move(name), stack,
      [entry, body = std::move(body)]() mutable {
        body();
        // Destroys what the body captured before the flag is set, so a thread reported as ended no
        // longer holds it.
        body = nullptr;
        entry->ended.store(true);
      },
      false);
  if (!started) return false;
  entry->handle = *started;
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(entry));
  return true;
}

void ThreadSet::reap_ended() {
  std::list<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->ended.load()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : ended) pthread_join(entry->handle, nullptr);
}

void ThreadSet::join_all() {
  std::list<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
  }
  const pthread_t self = pthread_self();
  for (auto& entry : all) {
    if (pthread_equal(entry->handle, self)) {
      pthread_detach(entry->handle);
      continue;
    }
    pthread_join(entry->handle, nullptr);
  }
}

}  // namespace tovrel_relay::server::tunnel
