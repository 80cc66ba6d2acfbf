// The bytes a client sent that the relay has read ahead of the node's window. A stream may
// always read ahead its own window; past it, up to `kAheadWindows` windows, it borrows from
// one budget of the whole relay, so that a reader descheduled for a moment still finds
// bytes at hand when credits come, while the streams of one device that the node does not
// read hold at most the budget, and never another stream's own window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "common/secret.hpp"

namespace tovrel_relay::server::tunnel {

// How many of its windows one stream may read ahead, borrowing all but the first.
inline constexpr std::size_t kAheadWindows = 8;
// What the relay's streams may borrow together.
inline constexpr std::size_t kAheadBudget = 67'108'864;

// Bytes lent past the streams' own windows; shared by the relay's streams.
class AheadBudget {
 public:
  explicit AheadBudget(std::size_t limit) : limit_(limit) {}
  AheadBudget(const AheadBudget&) = delete;
  AheadBudget& operator=(const AheadBudget&) = delete;

  // False, taking nothing, when `bytes` more would pass the limit.
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One stream's messages read ahead, oldest first, with how much of the front one has gone
// out. Not synchronised: the stream's read-ahead lock guards it. What it borrowed goes back
// as its bytes leave, and all of it when it is cleared or dropped.
class ReadAhead {
 public:
  explicit ReadAhead(std::shared_ptr<AheadBudget> budget) : budget_(std::move(budget)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { clear(); }

  // Queues `message` (left empty) when it fits beside what waits: anything when nothing
  // waits, within `window` always, and further while the budget lends the excess. False,
  // keeping it, when the caller must wait for room.
  bool push(tovrel::SecretBytes& message, std::uint64_t window);
  bool empty() const { return queue_.empty(); }
  std::size_t bytes() const { return bytes_; }

  // The front message's bytes not yet sent, and whether none of them has gone.
  std::span<const std::uint8_t> rest() const { return queue_.front().bytes().subspan(sent_); }
  bool front_whole() const { return sent_ == 0; }
  // Takes the front message out whole; only while none of it has gone.
  tovrel::SecretBytes take_front(std::uint64_t window);
  // Marks `n` more of the front message sent, dropping it once all of it has gone.
  void sent(std::size_t n, std::uint64_t window);
  void clear();

 private:
  void settle(std::uint64_t window);

  std::shared_ptr<AheadBudget> budget_;
  std::deque<tovrel::SecretBytes> queue_;
  std::size_t sent_ = 0;
  std::size_t bytes_ = 0;
  std::size_t borrowed_ = 0;
};

}  // namespace tovrel_relay::server::tunnel
