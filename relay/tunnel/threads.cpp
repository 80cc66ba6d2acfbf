/*
 * Starts named threads with a chosen stack size and joins them later. Each start first joins the
 * threads that have already ended, then passes a shared entry to the new thread, which runs the
 * body and marks the entry ended. One mutex guards the list of entries, and joins run outside it,
 * so a slow join does not block another start.
 */
#include "relay/tunnel/threads.hpp"

#include <pthread.h>

#include <atomic>

#include "common/thread.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

// Sanitizers grow every frame several times over; the bound stays a bound in kind.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackFactor = 8;
#else
constexpr std::size_t kStackFactor = 1;
#endif

}  // namespace

struct ThreadSet::Entry {
  pthread_t handle{};
  std::string name;
  std::function<void()> body;
  std::atomic<bool> ended{false};
};

namespace {

void* run_entry(void* raw) {
  auto* entry = static_cast<std::shared_ptr<ThreadSet::Entry>*>(raw);
  std::shared_ptr<ThreadSet::Entry> held = std::move(*entry);
  delete entry;
  tovrel::set_thread_name(held->name);
  held->body();
  // Frees the captures on this thread, before the ended mark. If they held the last reference to
  // the set's owner, its destructor runs join_all right here.
  held->body = nullptr;
  held->ended.store(true);
  return nullptr;
}

}  // namespace

ThreadSet::~ThreadSet() { join_all(); }

bool ThreadSet::start(std::string name, std::size_t stack, std::function<void()> body) {
  reap_ended();
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->body = std::move(body);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, stack * kStackFactor) == 0;
  auto* handed = new std::shared_ptr<Entry>(entry);
  const bool started = sized && pthread_create(&entry->handle, &attr, run_entry, handed) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    // No thread took over the pointer; after a successful create, run_entry deletes it instead.
    delete handed;
    return false;
  }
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
    // Joining oneself cannot succeed, so a thread that ends up here detaches its own handle and
    // joins the others.
    if (pthread_equal(entry->handle, self)) {
      pthread_detach(entry->handle);
      continue;
    }
    pthread_join(entry->handle, nullptr);
  }
}

}  // namespace tovrel_relay::server::tunnel
