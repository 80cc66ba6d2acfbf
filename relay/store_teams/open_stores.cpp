/*
 * Keeps a running count of the store connections open in the process and closes those used longest
 * ago once it passes a limit. Stores report through `opened` and `closed`, which change the
 * store's own `files_` and the total together under one mutex, so the total stays the sum over the
 * set `open_`. `opened` and `set_limit` make room at once, while `close_idle` sweeps by age. The
 * set holds plain pointers, so a store must call `forget` before it ends.
 */
#include "relay/store_teams/open_stores.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tovrel_relay::server::store {
namespace {

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A pass that makes room closes a sixteenth more than it must, so that a store opened past
// the bound does not make the next one pay for another pass at once.
constexpr std::size_t kRoomSlack = 16;

}  // namespace

OpenStores& OpenStores::instance() {
  // Never destroyed: stores that outlive the statics still forget themselves here.
  static OpenStores* const stores = new OpenStores();
  return *stores;
}

// The store that just opened is passed as `keep`: closing it would undo the open, and its thread
// may hold the store's operation mutex, as it does in `open_locked`.
void OpenStores::opened(Store& store, std::size_t files) {
  if (files == 0) return;
  std::lock_guard lock(mutex_);
  store.files_ += files;
  files_ += files;
  open_.insert(&store);
  make_room_locked(&store);
}

void OpenStores::closed(Store& store, std::size_t files) {
  std::lock_guard lock(mutex_);
  closed_locked(store, files);
}

void OpenStores::closed_locked(Store& store, std::size_t files) {
  // Clamped to what the store still counts, so a late or repeated report cannot wrap the unsigned
  // totals.
  files = std::min(files, store.files_);
  store.files_ -= files;
  files_ -= files;
  if (store.files_ == 0) open_.erase(&store);
}

void OpenStores::forget(Store& store) {
  std::lock_guard lock(mutex_);
  closed_locked(store, store.files_);
}

std::size_t OpenStores::close(Store& store) {
  std::lock_guard lock(mutex_);
  const std::size_t closed = store.close_for_room(true);
  closed_locked(store, closed);
  return closed;
}

void OpenStores::make_room_locked(const Store* keep) {
  if (files_ <= limit_) return;
  // With a limit of 1024 the pass aims for 1024 - 64 = 960; below 16 the slack is 0 and the target
  // is the limit itself.
  const std::size_t target = limit_ - std::min(limit_, limit_ / kRoomSlack);
  std::vector<std::pair<std::int64_t, Store*>> by_use;
  by_use.reserve(open_.size());
  for (Store* store : open_) {
    if (store != keep) by_use.emplace_back(store->last_use_.load(std::memory_order_relaxed), store);
  }
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [used, store] : by_use) {
    if (files_ <= target) break;
    // A store in use may close nothing and return 0; the loop then goes on to the next one and can
    // end above the target.
    closed_locked(*store, store->close_for_room(true));
  }
}

std::size_t OpenStores::close_idle(std::chrono::steady_clock::duration store_idle,
                                   std::chrono::steady_clock::duration reader_idle) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t store_before = steady_ns(now - store_idle);
  const std::int64_t reader_before = steady_ns(now - reader_idle);
  std::lock_guard lock(mutex_);
  // A copy, because `closed_locked` erases from `open_` during the loop.
  const std::vector<Store*> open(open_.begin(), open_.end());
  std::size_t closed = 0;
  for (Store* store : open) {
    // An idle store gives up its writing connection too; one in use whose readers are idle gives
    // up just the readers.
    const bool idle = store->last_use_.load(std::memory_order_relaxed) < store_before;
    if (!idle && store->last_reader_use_.load(std::memory_order_relaxed) >= reader_before) continue;
    const std::size_t n = store->close_for_room(idle);
    closed_locked(*store, n);
    closed += n;
  }
  return closed;
}

void OpenStores::set_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = std::max<std::size_t>(limit, 1);
  make_room_locked(nullptr);
}

std::size_t OpenStores::limit() {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t OpenStores::files() {
  std::lock_guard lock(mutex_);
  return files_;
}

std::size_t OpenStores::stores() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Each store connection holds its file, and a write holds its journal beside it for a moment.
  std::size_t bound = kOpenStoreFiles;
  if (limit.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    // A soft limit of 1024 leaves 768 files, a bound of 384 connections. At 512 or less half is
    // spared instead, so 512 gives 256 and a bound of 128.
    const std::size_t spare = soft > 2 * kOtherFiles ? soft - kOtherFiles : soft / 2;
    bound = std::min(bound, std::max<std::size_t>(spare / 2, 1));
  }
  OpenStores::instance().set_limit(bound);
  return bound;
}

}  // namespace tovrel_relay::server::store
