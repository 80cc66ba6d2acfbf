// Connection deadlines of the relay's HTTP server. Every accepted connection carries one
// `Deadline`: it bounds the wait for a request head, for a body and for the next request of
// a kept-alive connection, says whether the connection may carry another request, and hands
// the connection over after an upgrade. One reaper thread per server shuts down connections
// whose handling ran past its limit, so no client keeps a connection or its worker longer
// than these times allow, however slowly it sends or reads.
// Thread-safe: each deadline has its own mutex; the answered flag is atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "net/front_handoff.hpp"

namespace tovrel_relay::plainhttp {

using Clock = std::chrono::steady_clock;

// The longest one socket read waits; a wait that runs out ends the read with would-block.
inline constexpr std::chrono::seconds kSingleReadLimit{5};
// The longest one socket write waits.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// An idle kept-alive connection is shut down by the reaper this long after its idle wait ends.
inline constexpr std::chrono::seconds kIdleHandlingGrace{5};
inline constexpr std::chrono::milliseconds kReaperPeriod{50};
// What a connection that ends with its request's body unread still takes in, and for how
// long, so that the client reads the answer rather than a reset of its upload.
inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{2'000};

enum class SocketKind : std::uint8_t { tcp, unix_socket };
enum class Shut : std::uint8_t { read, write, both };

// Which connections stay open for another request, and how long one may wait idle for it.
// `admit` (peer address, local address) is called from the threads that write answers.
struct KeepAlivePolicy {
  std::function<bool(const tovrel::io::SocketAddr& peer, const tovrel::io::SocketAddr& local)> admit;
  std::chrono::milliseconds idle_wait{45'000};
  // The answer to the last request a connection may carry says "close", so that no client
  // holds one connection and its worker for ever. Each reconnection spends its address's
  // budget of new connections at the node's front (480 a minute): at 1,000, one client at
  // full speed spent it in ten seconds and was then refused with everything else of its
  // machine; at this cap such a client reconnects a few times a minute.
  std::uint64_t max_requests = 100'000;
};

// The three time-outs of a server, copied into each of its connections.
struct DeadlineTimes {
  std::chrono::milliseconds header{10'000};
  std::chrono::milliseconds body{30'000};
  std::chrono::milliseconds handling{90'000};
};

// The address a connection's place counts under: an IPv4 address, or the /64 network of
// an IPv6 one (one host holds a whole /64).
struct PlaceKey {
  bool v4 = true;
  std::array<std::uint8_t, 8> bytes{};
  static PlaceKey of(const tovrel::io::SocketAddr& peer);
  friend bool operator==(const PlaceKey&, const PlaceKey&) = default;
};

class Deadline {
 public:
  // Where a connection stands, for the server's choice of whom to close for a newcomer: one
  // that waits for its request head, or idles between requests, may give its place up; one
  // that is in a request keeps it.
  enum class Phase : std::uint8_t { head, request, idle };

  // Starts the head's read deadline and the handling limit now. `socket` is a duplicate
  // of the connection's handle that the deadline owns.
  // `handed` carries the peer facts of a connection that the node's front handed over in
  // process (a Unix stream pair); such a connection keeps the rules of a TCP one.
  Deadline(SocketKind kind, tovrel::io::Socket socket, DeadlineTimes times,
           std::optional<tovrel::io::SocketAddr> local, std::shared_ptr<const KeepAlivePolicy> policy,
           std::shared_ptr<const tovrel::net::front_handoff::Facts> handed = nullptr);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Called before every socket read: sets the read's allowance, or fails with timed-out
  // ("request read deadline") and shuts reading down once the read deadline has passed.
  tovrel::io::IoResult<void> before_read();
  // The first byte of a following request arrived: head deadline and handling limit anew.
  void next_request();
  // A head was accepted: the body time-out from now; the handling limit stays.
  void body();
  // Waiting for the next request of a kept-alive connection.
  void idle_wait();
  bool expired() const;
  Clock::time_point handle_until() const;

  // Hands the connection over: reads and writes then wait at most `timeout` and the
  // request deadlines no longer apply.
  void release(std::chrono::milliseconds timeout);
  bool released() const;

  void close(Shut how) const;
  // Whether reading was shut down: no further request is read from the connection.
  bool input_closed() const { return input_closed_.load(); }
  // Ends the sending side, then reads and drops what the client still sends, at most
  // `most` bytes within `within`: the answer before it then reaches a client that is still
  // sending its body.
  void drain(std::size_t most, std::chrono::milliseconds within) const;
  // Whether a request from `peer` may be followed by another on this connection.
  bool allows(const std::optional<tovrel::io::SocketAddr>& peer) const;
  // The front's facts of a handed connection, null for an accepted one.
  const tovrel::net::front_handoff::Facts* handed() const { return handed_.get(); }
  // One more request head was read on this connection.
  void count_request() { requests_.fetch_add(1); }
  bool has_keep_alive() const { return policy_ != nullptr; }
  // Unread bytes on the socket, or the peer's end of stream.
  bool input_waiting() const;
  // The peer closed or shut down its sending side, or the connection broke; never blocks.
  // The peer's FIN counts even while request bytes lie unread before it.
  bool peer_gone() const;

  Phase phase() const { return phase_.load(); }
  Clock::time_point opened() const { return opened_; }
  // The address the connection's place counts under; none for a handed or Unix connection.
  const std::optional<PlaceKey>& place() const { return place_; }
  void set_place(std::optional<PlaceKey> place) { place_ = place; }
  // The connection showed that it comes through the relay's own edge: it no longer counts
  // against its address's share and never gives its place to a newcomer.
  void trust() { trusted_.store(true); }
  bool trusted() const { return trusted_.load(); }
  // Closed to make room for a newcomer: it no longer holds a place.
  void evict() {
    evicted_.store(true);
    close(Shut::both);
  }
  bool evicted() const { return evicted_.load(); }

  // An answer was written completely and the connection may carry another request.
  void answered_for_next() { answered_.store(true); }
  // Takes the answered flag and clears it.
  bool take_answered() { return answered_.exchange(false); }

 private:
  const SocketKind kind_;
  const tovrel::io::Socket socket_;
  const DeadlineTimes times_;
  const std::optional<tovrel::io::SocketAddr> local_;
  const std::shared_ptr<const KeepAlivePolicy> policy_;
  const std::shared_ptr<const tovrel::net::front_handoff::Facts> handed_;
  mutable std::mutex read_mutex_;
  Clock::time_point read_deadline_;
  // The read time-out the socket holds now, when this deadline set it.
  std::optional<std::chrono::microseconds> read_timeout_set_;
  mutable std::mutex handling_mutex_;
  Clock::time_point handling_deadline_;
  mutable std::mutex release_mutex_;
  std::optional<std::chrono::milliseconds> release_timeout_;
  std::atomic<bool> answered_{false};
  mutable std::atomic<bool> input_closed_{false};
  const Clock::time_point opened_ = Clock::now();
  std::optional<PlaceKey> place_;  // set once, before the connection is shared
  std::atomic<Phase> phase_{Phase::head};
  std::atomic<bool> trusted_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<std::uint64_t> requests_{0};
};

// The deadlines of one server's connections. The accept thread prunes, counts and adds
// under the mutex; the reaper walks it.
struct DeadlineRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Deadline>> entries;

  // Drops entries whose connections have ended or were evicted and returns how many
  // remain; the caller holds the mutex.
  std::size_t prune_locked();
  // Makes room for a newcomer from `place` in a table of at most `most` places, of which
  // one address holds at most `per_address` (0: no share) unless trusted: when the table
  // or the address's share is full, the oldest connection that is not in a request and
  // not trusted gives its place up, of the newcomer's own address first. False when none
  // may; the caller holds the mutex and has pruned.
  bool make_room_locked(const std::optional<PlaceKey>& place, std::size_t most, std::size_t per_address);
};

namespace deadline {

// The reaper of one server: every 50 ms it shuts down the connections whose handling
// deadline has passed; once `close` is set it shuts down every registered connection and
// ends. Joined when dropped.
class Reaper {
 public:
  explicit Reaper(std::shared_ptr<const std::atomic<bool>> close);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper();

  const std::shared_ptr<DeadlineRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<DeadlineRegistry> registry_;
  std::thread thread_;
};

}  // namespace deadline

}  // namespace tovrel_relay::plainhttp
