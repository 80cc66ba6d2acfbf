// The two channels between socket threads and the GUI thread: an unbounded many-to-one
// queue of envelopes whose receiver tells senders when it is gone, and a single-use reply
// slot whose sender tells the waiting side when it was dropped unanswered.
// Thread-safe: every handle may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tovrel::owner::socket {

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  bool receiver_alive = true;
};

template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value without waiting, or none.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  // Refuses later sends and drops what waits, so its reply slots report a dropped answer.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class ReplyReceiver;

// Sends exactly one answer; dropping it unanswered tells the waiting side.
template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }

  // True while the waiting side still waits for the answer.
  bool waiting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

  // False when the waiting side has given up; the answer is discarded then.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value = std::move(value);
    }
    // Notified after the lock is let go, so that the woken side does not sleep again on it;
    // `state` keeps the slot alive until then.
    state->changed.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  void drop() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
    }
    state->changed.notify_all();
  }
  std::shared_ptr<detail::ReplyState<T>> state_;
};

struct TimedOut {};
struct SenderDropped {};

template <class T>
class ReplyReceiver {
 public:
  using Outcome = std::variant<T, TimedOut, SenderDropped>;

  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Waits for the answer until `deadline`; none means without a deadline.
  template <class Clock, class Duration>
  Outcome wait_until(std::optional<std::chrono::time_point<Clock, Duration>> deadline) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->value.has_value() || state_->sender_gone; };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, ready)) return TimedOut{};
    } else {
      state_->changed.wait(lock, ready);
    }
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return Outcome(std::in_place_index<0>, std::move(value));
    }
    return SenderDropped{};
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tovrel::owner::socket
