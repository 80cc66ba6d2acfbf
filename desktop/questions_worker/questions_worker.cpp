/*
 * Runs a set of background loops as named threads that share one reference-counted state, and
 * carries the window's calls into that state. Each part of the state is used under its own mutex,
 * and the calls that give the loops work wake them afterwards. Stopping sets the shared flag
 * first, then wakes the sleeping loops and joins them; destruction and move assignment go through
 * the same path. The state outlives that stop, so the view can still be read until the handle is
 * moved from or destroyed.
 */
#include "desktop/questions_worker/questions_worker.hpp"

#include <system_error>

namespace tovrel::questions::worker {

QuestionsWorker QuestionsWorker::start(std::shared_ptr<ApprovalQueue> queue, SharedVaultSlot vault,
                                       std::shared_ptr<const OwnerGate> gate, WorkerSettings settings,
                                       std::span<const ThreadSpec> threads) {
  QuestionsWorker worker;
  worker.shared_ = std::make_shared<Shared>(std::move(queue), std::move(vault), std::move(gate), std::move(settings));
  for (const ThreadSpec& spec : threads) {
    try {
      // The lambda holds its own reference to the state, so a loop never depends on the address of
      // the handle, which may move.
      worker.handles_.emplace_back(std::string(spec.name), [shared = worker.shared_, loop = spec.loop] {
        try {
          loop(shared);
        } catch (...) {
          // A loop that failed ends its own thread; the others go on with the state as it is.
        }
      });
    } catch (const std::system_error&) {
      // A thread that cannot start is left out; the other loops run.
    }
  }
  return worker;
}

QuestionsWorker& QuestionsWorker::operator=(QuestionsWorker&& other) noexcept {
  if (this != &other) {
    stop();
    handles_ = std::move(other.handles_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

QuestionsWorker::~QuestionsWorker() { stop(); }

// May be called again: the exchange lets one call do the forgetting and the ending of the feed
// poll. The flag is set before the wake, so a loop that wakes finds it. A moved-from handle has no
// state and returns at once.
void QuestionsWorker::stop() {
  if (!shared_) return;
  if (!shared_->stopping.exchange(true)) {
    shared_->forget();
    shared_->end_feed_poll();
  }
  shared_->wake();
  for (NamedThread& thread : handles_) {
    if (thread.joinable()) thread.join();
  }
  handles_.clear();
}

void QuestionsWorker::wake() {
  if (shared_) shared_->wake();
}

QuestionsView QuestionsWorker::view() const {
  std::lock_guard lock(shared_->view_mutex);
  return shared_->view;
}

void QuestionsWorker::set_feed(bool on) {
  const bool was = shared_->feed_on.exchange(on);
  // Setting the same value again records nothing and only wakes the loops.
  if (was != on) {
    if (!on) shared_->end_feed_poll();
    std::lock_guard lock(shared_->feed_mutex);
    feed::record_switch(shared_->feed, on, shared_->settings.feed_cleanup);
  }
  shared_->wake();
}

void QuestionsWorker::set_on_change(std::function<void()> callback) {
  std::lock_guard lock(shared_->on_change_mutex);
  shared_->on_change = std::move(callback);
}

connect::Posted QuestionsWorker::post_connect(connect::PendingConnectCard card) {
  connect::Posted posted = connect::Posted::Invalid;
  {
    std::lock_guard lock(shared_->connect_mutex);
    posted = shared_->connect.post(std::move(card), unix_now());
  }
  if (posted == connect::Posted::Queued) shared_->wake();
  return posted;
}

void QuestionsWorker::end_connect(std::string_view request_id, connect::ConnectEnd how) {
  {
    std::lock_guard lock(shared_->connect_mutex);
    shared_->connect.end(request_id, how);
  }
  shared_->wake();
}

void QuestionsWorker::set_on_connect_answer(connect::ConnectCallback callback) {
  auto shared_callback = std::make_shared<const connect::ConnectCallback>(std::move(callback));
  std::lock_guard lock(shared_->connect_mutex);
  shared_->connect.on_answer = std::move(shared_callback);
}

std::function<void()> QuestionsWorker::waker() const {
  // The weak reference keeps a stored callback from holding the state alive.
  return [weak = std::weak_ptr<Shared>(shared_)] {
    if (auto shared = weak.lock()) shared->wake();
  };
}

}  // namespace tovrel::questions::worker
