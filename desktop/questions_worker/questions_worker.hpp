// The questions worker: the desktop app's background engine for everything that travels
// between this computer, the relay and the owner's other devices. The handle owns the eight
// named threads; they share one `Shared` by reference count.
//
// Thread-safety: the handle's methods are called on the GUI thread; `waker` gives a
// callback that any thread may call, also after the worker is gone.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "desktop/questions_worker/remote_answering.hpp"
#include "desktop/questions_worker/shared.hpp"

namespace tovrel::questions::worker {

// The threads in their start order, with their loops.
struct ThreadSpec {
  std::string_view name;
  void (*loop)(std::shared_ptr<Shared>);
};
inline constexpr std::array<ThreadSpec, 8> kThreads{{
    {"tovrel-questions-post", &poster},
    {"tovrel-questions-read", &reader},
    {"tovrel-questions-list", &lister},
    {"tovrel-access-requests", &access_worker::run},
    {"tovrel-feed-publish", &feed_publisher},
    {"tovrel-feed-actions", &feed_actions},
    {"tovrel-feed-read", &feed_reading},
    {"tovrel-connect-cards", &connect::run},
}};

class QuestionsWorker {
 public:
  // Starts the threads (the eight of the table unless others are given) on empty state; a
  // thread that cannot start is left out.
  static QuestionsWorker start(std::shared_ptr<ApprovalQueue> queue, SharedVaultSlot vault,
                               std::shared_ptr<const OwnerGate> gate, WorkerSettings settings,
                               std::span<const ThreadSpec> threads = kThreads);
  QuestionsWorker(QuestionsWorker&&) noexcept = default;
  QuestionsWorker& operator=(QuestionsWorker&&) noexcept;
  QuestionsWorker(const QuestionsWorker&) = delete;
  QuestionsWorker& operator=(const QuestionsWorker&) = delete;
  ~QuestionsWorker();

  // Stops every loop and joins the threads in start order; again, it only wakes.
  void stop();
  // Cuts every loop's pause short.
  void wake();
  // A copy of what the window shows.
  QuestionsView view() const;
  // Turns this computer's feed on or off, then wakes the loops.
  void set_feed(bool on);
  // Called after every change of the view; it must not call back into the worker.
  void set_on_change(std::function<void()> callback);
  // Runs `f` on the other computers' feeds under their mutex.
  template <class F>
  auto with_other_macs(F&& f) const {
    std::lock_guard lock(shared_->other_macs_mutex);
    return std::forward<F>(f)(std::as_const(shared_->other_macs));
  }
  // The connect lane, for the remote-access controller: offers a connect
  // request that waits on the node to the owner's iPhone. Invalid for a request that cannot
  // go on a card, TooLate with 10 s or less left, otherwise Queued (a request queued before
  // stays as it is) ...
  connect::Posted post_connect(connect::PendingConnectCard card);
  // ... and reports how it ended (allowed or denied here, expired, withdrawn); the first end
  // reported wins, and a card on the relay is settled with it.
  void end_connect(std::string_view request_id, connect::ConnectEnd how);
  // Replaces the callback that receives connect answers from the iPhone.
  void set_on_connect_answer(connect::ConnectCallback callback);
  // The context for answering the other computer's question with this number; the window's thread.
  answer::Answered<RemoteAnswering> answering(std::uint64_t number) const { return worker::answering(shared_, number); }
  // A wake-up that does nothing once the worker is gone.
  std::function<void()> waker() const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  QuestionsWorker() = default;

  std::vector<NamedThread> handles_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::questions::worker
