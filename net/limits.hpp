// Admission limits of the node's network-facing servers: a sliding-window rate limiter per
// key, and a table of open connections bounded in total and per address that can cut
// every open connection when its server stops. Every number comes from the creator.
// Thread-safe: each limiter and each table has one mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/address.hpp"

namespace tovrel::net::limits {

// Hits count while younger than this.
inline constexpr std::chrono::seconds kRateWindow{60};
// The most keys one limiter remembers; past it a new key takes the place of the key hit
// least recently, so a flood of new keys costs the flooder's own entries, not the members'.
inline constexpr std::size_t kRateKeys = 4096;

namespace detail {
// The seed of every limiter's hash in this process, drawn once, so that a peer cannot
// choose keys that all land in one bucket.
std::size_t hash_seed();
struct SeededHash {
  std::size_t operator()(const std::string& key) const;
  std::size_t operator()(const IpAddr& key) const;
};
}  // namespace detail

template <class Key>
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(std::size_t limit) : limit_(limit) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True admits and counts one hit for `key`; false refuses and counts nothing.
  bool admit(const Key& key) { return admit_at(key, Clock::now()); }

  // Whether `admit` would pass now, without counting a hit.
  bool would_admit(const Key& key)
    requires std::same_as<Key, IpAddr>
  {
    return would_admit_at(key, Clock::now());
  }

  // Seconds until `admit` would pass for `key` again: 0 when it would pass now.
  std::uint64_t retry_after(const Key& key) { return retry_after_at(key, Clock::now()); }

  // The same at a given instant (tests step the clock instead of sleeping a minute).
  bool admit_at(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) {
      if (hits_.size() >= kRateKeys) prune(now);
      if (hits_.size() >= kRateKeys) evict_least_recent();
      order_.push_back(key);
      it = hits_.emplace(key, Entry{{}, std::prev(order_.end())}).first;
    }
    auto& entry = it->second;
    order_.splice(order_.end(), order_, entry.place);
    expire(entry.queue, now);
    if (entry.queue.size() >= limit_) return false;
    entry.queue.push_back(now);
    return true;
  }

  bool would_admit_at(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) return true;
    expire(it->second.queue, now);
    return it->second.queue.size() < limit_;
  }

  std::uint64_t retry_after_at(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) return 0;
    auto& queue = it->second.queue;
    expire(queue, now);
    if (queue.size() < limit_ || queue.empty()) return 0;
    auto left = kRateWindow - (now - queue.front());
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
  }

  std::size_t keys() const {
    std::lock_guard lock(mutex_);
    return hits_.size();
  }

 private:
  struct Entry {
    std::deque<Clock::time_point> queue;
    typename std::list<Key>::iterator place;  // in `order_`
  };

  static void expire(std::deque<Clock::time_point>& queue, Clock::time_point now) {
    while (!queue.empty() && now - queue.front() >= kRateWindow) queue.pop_front();
  }
  void prune(Clock::time_point now) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      expire(it->second.queue, now);
      if (it->second.queue.empty()) {
        order_.erase(it->second.place);
        it = hits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void evict_least_recent() {
    if (order_.empty()) return;
    hits_.erase(order_.front());
    order_.pop_front();
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, detail::SeededHash> hits_;
  std::list<Key> order_;  // least recently hit first
};

using TextRateLimiter = RateLimiter<std::string>;
using IpRateLimiter = RateLimiter<IpAddr>;

class Connections;

// What one connection does now, as its serving threads tell it, so that its table can let
// an idle one give its place to a newcomer. A kept connection is idle once the answer to
// everything its client sent has gone out; a connection made `waiting` is idle from the
// start (its opening phase, in which its client owes its first bytes) until `heard` says
// they came in full. Thread-safe: the up direction calls `heard`, the down direction
// `answering` and `answered`, any thread the rest.
class ConnectionUse {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ConnectionUse> kept() { return std::make_shared<ConnectionUse>(false); }
  static std::shared_ptr<ConnectionUse> waiting() { return std::make_shared<ConnectionUse>(true); }
  explicit ConnectionUse(bool idle_now);

  // The client sent bytes: the connection is in a request until an answer begun later ends.
  void heard() { heard_.fetch_add(1); }
  // Answer bytes are on their way to the client; `answered` once they went out.
  void answering();
  void answered();
  // Since when the connection has been idle; nothing while it is in a request.
  std::optional<Clock::time_point> idle_since() const;
  // True while a connection made `waiting` still owes its first bytes.
  bool opening() const { return opening_ && heard_.load() == 0; }
  // Set by the table when the connection gave its place away: it ends as soon as it can.
  bool given_up() const { return given_up_.load(); }
  void give_up() { given_up_.store(true); }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  const bool opening_;
  Clock::time_point start_ = Clock::now();
  std::atomic<std::uint64_t> heard_{0};
  std::atomic<int> answering_{0};
  std::uint64_t begun_mark_ = 0;  // the down direction's alone
  // `heard_` as it stood when the last finished answer began, and when that answer ended.
  std::atomic<std::uint64_t> answered_mark_;
  std::atomic<std::int64_t> answered_at_{0};  // nanoseconds since `start_`
  std::atomic<bool> given_up_{false};
};

// One admitted connection's place in its table; destroying it gives the place back and
// closes the table's duplicate of the socket. Move-only.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  std::uint64_t id() const { return id_; }
  const IpAddr& address() const { return address_; }

 private:
  friend class Connections;
  ConnectionSlot(std::shared_ptr<Connections> table, std::uint64_t id, IpAddr address)
      : table_(std::move(table)), id_(id), address_(address) {}
  void release();

  std::shared_ptr<Connections> table_;
  std::uint64_t id_ = 0;
  IpAddr address_;
};

// How long a connection must have been idle before it gives its place to a newcomer: a
// client's next request, or the rest of its first bytes, follows sooner than this, and a
// newcomer waits no longer than this for a place while idle connections are kept.
inline constexpr std::chrono::milliseconds kIdleBeforeGivingUp{250};

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // With `fair`, an address that already holds a place gets a smaller share as the table
  // fills past half, so that addresses holding nothing still find room. Places held by
  // idle connections count as free there.
  static std::shared_ptr<Connections> create(std::size_t max_total, std::size_t max_per_address, bool fair = false);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Admits a connection from `address`. `fd` is a duplicate of its socket, which the table
  // takes over in every case: it closes it itself when it refuses. A connection given with
  // its `use` may later give its place up: when the table or an address's share is full, a
  // newcomer takes the place of a connection idle for kIdleBeforeGivingUp or more, its own
  // address's first, the one idle longest first; that connection's socket is shut for
  // reading and its use told, so that it ends at once. A newcomer from an address that holds
  // nothing also takes, when no place is free, the place of a connection still opening from
  // the address that holds the most (two or more), however briefly it has waited, so that
  // places turning over faster than kIdleBeforeGivingUp do not shut out such an address.
  std::optional<ConnectionSlot> admit(const IpAddr& address, int fd, std::shared_ptr<ConnectionUse> use = nullptr);
  // The same, waiting up to `wait` for a place to come free when there is none.
  std::optional<ConnectionSlot> admit_within(const IpAddr& address, int fd, std::chrono::milliseconds wait,
                                             std::shared_ptr<ConnectionUse> use = nullptr);
  // Shuts down both directions of every open connection; each one's own thread then ends
  // and releases its slot.
  void shutdown_all();
  // True once no slot is open; false when `timeout` passes first.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t open() const;

 private:
  friend class ConnectionSlot;
  Connections(std::size_t max_total, std::size_t max_per_address, bool fair)
      : max_total_(max_total), max_per_address_(max_per_address), fair_(fair) {}
  struct Held {
    int fd = -1;
    IpAddr address;
    std::shared_ptr<ConnectionUse> use;
    bool counted = true;  // false once its place went to a newcomer
  };

  void release(std::uint64_t id, const IpAddr& address);
  std::size_t share_locked(std::size_t free) const;
  bool has_place_locked(const IpAddr& address, std::size_t idle_places) const;
  // Makes room for `address` by taking the place of an idle connection; false when none may go.
  bool make_room_locked(const IpAddr& address);
  // The connection `id` gives its place away: uncounted, shut for reading, its use told.
  void give_place_locked(std::uint64_t id);
  bool place_for_locked(const IpAddr& address);
  ConnectionSlot take_locked(const IpAddr& address, int fd, std::shared_ptr<ConnectionUse> use);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const bool fair_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<IpAddr, std::size_t, IpAddrHash> per_address_;
  std::unordered_map<std::uint64_t, Held> sockets_;
  std::size_t open_ = 0;
  std::uint64_t next_id_ = 0;
};

}  // namespace tovrel::net::limits
