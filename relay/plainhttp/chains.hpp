// The reader and writer chains of one connection, which keep its traffic in request order
// whichever threads handle its requests: each request's body and the next request's head
// are read one after the other from the same buffered input, handed from reader to reader;
// each answer is written only after every earlier answer's writer has been released.
// Thread-safe: a hand-over or go signal may pass between any two threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "relay/plainhttp/stream.hpp"

namespace tovrel_relay::plainhttp {

namespace detail {

// A one-shot hand-over between two threads. A value sent after the receiving end is gone
// is dropped at once; a receiver whose sender went away without sending gets nothing.
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->changed.notify_all();
  }

  void send(T value) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        dropped.emplace(std::move(value));
      } else {
        state_->value.emplace(std::move(value));
      }
      state_->sender_gone = true;
      state_->changed.notify_all();
    }
  }
  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->value);
  }

  // Waits for the value; nothing when the sender went away without one.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
    std::optional<T> out;
    out.swap(state_->value);
    return out;
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace detail

using InputHandOver = detail::OneShotReceiver<std::unique_ptr<BufferedInput>>;

// One link of the reader chain: it reads the connection's buffered input once its
// predecessor has let go of it, and passes it on to its successor when released.
class SequentialReader final : public Reader {
 public:
  SequentialReader(std::unique_ptr<BufferedInput> input, std::optional<InputHandOver> pending,
                   detail::OneShotSender<std::unique_ptr<BufferedInput>> successor)
      : input_(std::move(input)), pending_(std::move(pending)), successor_(std::move(successor)) {}
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;
  ~SequentialReader() override;

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  // The buffered input itself, after the hand-over; null when the connection's input is gone.
  BufferedInput* inner();

 private:
  std::unique_ptr<BufferedInput> input_;
  std::optional<InputHandOver> pending_;
  detail::OneShotSender<std::unique_ptr<BufferedInput>> successor_;
};

class SequentialReaderBuilder {
 public:
  explicit SequentialReaderBuilder(std::unique_ptr<BufferedInput> input) : input_(std::move(input)) {}
  std::unique_ptr<SequentialReader> next();

 private:
  std::unique_ptr<BufferedInput> input_;
  std::optional<InputHandOver> source_;
};

// The connection's buffered output, shared by all writers of the chain. Dropping the last
// holder shuts the connection's writing side down.
struct SharedOutput {
  explicit SharedOutput(std::unique_ptr<Writer> inner) : output(std::move(inner)) {}
  std::mutex mutex;
  BufferedOutput output;
};

using GoSignal = detail::OneShotReceiver<bool>;

// One link of the writer chain: its first write or flush waits until the writer before
// it has been released; releasing it lets the next one go.
class SequentialWriter final : public Writer {
 public:
  SequentialWriter(std::shared_ptr<SharedOutput> output, std::optional<GoSignal> go, detail::OneShotSender<bool> next)
      : output_(std::move(output)), go_(std::move(go)), next_(std::move(next)) {}
  SequentialWriter(const SequentialWriter&) = delete;
  SequentialWriter& operator=(const SequentialWriter&) = delete;
  ~SequentialWriter() override { next_.send(true); }

  IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override;

 private:
  void wait_turn();

  std::shared_ptr<SharedOutput> output_;
  std::optional<GoSignal> go_;
  detail::OneShotSender<bool> next_;
};

class SequentialWriterBuilder {
 public:
  explicit SequentialWriterBuilder(std::shared_ptr<SharedOutput> output) : output_(std::move(output)) {}
  std::unique_ptr<SequentialWriter> next();

 private:
  std::shared_ptr<SharedOutput> output_;
  std::optional<GoSignal> go_;
};

}  // namespace tovrel_relay::plainhttp
