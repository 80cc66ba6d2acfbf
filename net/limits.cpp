/*
 * Admits connections within a total and a per-address bound, and lets a newcomer take an idle
 * connection's place when there is no room. Both admit methods hold the mutex while
 * place_for_locked looks for a place and take_locked books it, then return a ConnectionSlot whose
 * end runs release. Serving threads report progress to ConnectionUse through atomics, which
 * make_room_locked reads to find idle connections. One that gave its place away stays in sockets_,
 * uncounted, until its slot goes, so open_ may be smaller than sockets_. Methods ending in _locked
 * need mutex_ held. The keyed hash at the top serves the rate limiter's map.
 */
#include "net/limits.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "common/random.hpp"

namespace tovrel::net::limits {
namespace detail {
namespace {

// A SipHash-2-4 key drawn once per process. Without entropy the hash is merely predictable;
// admission still works.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The static is initialised once even when threads race here. The key must then stay fixed, or a
// map could no longer find entries it hashed earlier.
const SipKey& sip_key() {
  static const SipKey key = [] {
    std::array<std::uint8_t, 16> bytes{};
    (void)fill_random(bytes);
    SipKey k;
    for (std::size_t i = 0; i < 8; ++i) {
      k.k0 = k.k0 << 8 | bytes[i];
      k.k1 = k.k1 << 8 | bytes[8 + i];
    }
    return k;
  }();
  return key;
}

// Needs b from 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// A keyed hash, so that keys a peer finds colliding in one process collide in no other:
// a seed mixed in after an unkeyed hash leaves equal hashes equal.
std::uint64_t siphash24(std::span<const std::uint8_t> bytes) {
  const auto& key = sip_key();
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t m = 0;
    // Builds the word from its bytes, lowest first, so neither alignment nor the host's byte order
    // matters.
    for (int i = 7; i >= 0; --i) m = m << 8 | bytes[at + static_cast<std::size_t>(i)];
    s.absorb(m);
  }
  // The last word holds the length modulo 256 in its top byte and up to seven leftover bytes
  // below. An 11-byte key gives one full word, then three bytes with 11 on top; an empty key still
  // absorbs this word.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = 0; at + i < bytes.size(); ++i) last |= std::uint64_t{bytes[at + i]} << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::size_t hash_seed() { return static_cast<std::size_t>(sip_key().k0); }

std::size_t SeededHash::operator()(const std::string& key) const {
  return static_cast<std::size_t>(
      siphash24(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
}

std::size_t SeededHash::operator()(const IpAddr& key) const {
  std::array<std::uint8_t, 17> bytes{};
  // The family byte keeps an IPv4 and an IPv6 address from giving the same input.
  bytes[0] = key.is_v6() ? 6 : 4;
  const auto address = key.bytes();
  std::copy(address.begin(), address.end(), bytes.begin() + 1);
  return static_cast<std::size_t>(siphash24(std::span(bytes).first(1 + address.size())));
}

}  // namespace detail

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : table_(std::move(other.table_)), id_(other.id_), address_(other.address_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  // Without this check a self-move would release the slot's own place.
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = other.id_;
    address_ = other.address_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

// The moved-from slot has a null table_, so its destructor gives nothing back. Resetting table_ at
// the end makes a second call harmless too.
void ConnectionSlot::release() {
  if (!table_) return;
  table_->release(id_, address_);
  table_.reset();
}

// A kept connection starts with a mark that the zero heard_ count does not match, so it is not
// idle before its first answer. A waiting one starts with matching zeros and is idle since start_.
ConnectionUse::ConnectionUse(bool idle_now) : opening_(idle_now), answered_mark_(idle_now ? 0 : kNever) {}

void ConnectionUse::answering() {
  // Remembers which bytes this answer covers. If heard_ is 1 here and becomes 2 before the answer
  // ends, the stored mark 1 differs from 2 and the connection stays in a request.
  begun_mark_ = heard_.load();
  answering_.fetch_add(1);
}

void ConnectionUse::answered() {
  // Time and mark are stored before the count drops, so a reader that sees the count at zero finds
  // this answer's values.
  answered_at_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
  answered_mark_.store(begun_mark_);
  answering_.fetch_sub(1);
}

std::optional<ConnectionUse::Clock::time_point> ConnectionUse::idle_since() const {
  if (answering_.load() > 0) return std::nullopt;
  // Bytes heard after the last answer began are a request that has not been answered.
  if (answered_mark_.load() != heard_.load()) return std::nullopt;
  return start_ + std::chrono::nanoseconds(answered_at_.load());
}

std::shared_ptr<Connections> Connections::create(std::size_t max_total, std::size_t max_per_address, bool fair) {
  return std::shared_ptr<Connections>(new Connections(max_total, max_per_address, fair));
}

// Gives the full share while at least half the places are free, then a proportional one, rounded
// up and never below 1. With 16 places and 4 per address, 6 free give (2*6*4 + 15) / 16 = 3, and 4
// free give 2.
std::size_t Connections::share_locked(std::size_t free) const {
  if (!fair_ || max_total_ == 0 || 2 * free >= max_total_) return max_per_address_;
  // Falls in step with the free places: an address that holds one already stays out of the
  // last max_total / (2 * max_per_address) of them.
  const std::size_t share = (2 * free * max_per_address_ + max_total_ - 1) / max_total_;
  return std::clamp<std::size_t>(share, 1, max_per_address_);
}

Connections::~Connections() {
  for (auto& [id, held] : sockets_) ::close(held.fd);
}

// Idle places only widen the share; the total bound still needs a place that is really free. An
// address holding nothing skips the share test.
bool Connections::has_place_locked(const IpAddr& address, std::size_t idle_places) const {
  auto it = per_address_.find(address);
  std::size_t from_address = it == per_address_.end() ? 0 : it->second;
  const std::size_t free = max_total_ > open_ ? max_total_ - open_ : 0;
  return open_ < max_total_ && from_address < max_per_address_ &&
         (from_address == 0 || from_address < share_locked(free + idle_places));
}

// One pass gathers the candidates, and at most one connection then loses its place.
bool Connections::make_room_locked(const IpAddr& address) {
  const auto now = ConnectionUse::Clock::now();
  struct Oldest {
    std::optional<std::uint64_t> id;
    ConnectionUse::Clock::time_point since;
    void offer(std::uint64_t candidate, ConnectionUse::Clock::time_point idle_since) {
      if (!id || idle_since < since) {
        id = candidate;
        since = idle_since;
      }
    }
  } own, any;
  // The oldest opening connection of the address that holds the most places, for a newcomer
  // whose address holds none.
  const bool holds_nothing = !per_address_.contains(address);
  Oldest crowded;
  std::size_t crowd = 1;
  std::size_t idle = 0;
  for (const auto& [id, held] : sockets_) {
    // Passes over connections that already gave their place away and those without a use, whose
    // idleness is unknown.
    if (!held.counted || !held.use) continue;
    auto since = held.use->idle_since();
    if (!since) continue;
    if (holds_nothing && held.use->opening()) {
      const std::size_t holds = per_address_.at(held.address);
      // A larger holder discards the candidate found so far, while equal holders compete by age.
      // Since crowd starts at 1, an address with a single place is not chosen.
      if (holds > crowd) {
        crowd = holds;
        crowded = {};
      }
      if (holds == crowd && holds > 1) crowded.offer(id, *since);
    }
    // Comes after the crowded choice, which takes opening connections of any age.
    if (now - *since < kIdleBeforeGivingUp) continue;
    ++idle;
    any.offer(id, *since);
    if (held.address == address) own.offer(id, *since);
  }
  if (idle > 0) {
    // Idle places count as free for the share: a table full of idle connections leaves every
    // address its whole share.
    if (has_place_locked(address, idle)) return true;
    auto it = per_address_.find(address);
    const std::size_t from_address = it == per_address_.end() ? 0 : it->second;
    const std::size_t free = max_total_ > open_ ? max_total_ - open_ : 0;
    // With 16 places, 4 per address, 12 open and 6 of them idle, an address holding 2 was refused
    // at a share of 2. Counting the idle ones restores its share to 4, so the check above admits
    // it and cuts nobody.
    const bool share_spent =
        from_address >= max_per_address_ || (from_address > 0 && from_address >= share_locked(free + idle));
    // An address past its own share makes room only among its own connections.
    const auto victim = own.id ? own.id : (share_spent ? std::nullopt : any.id);
    if (victim) {
      give_place_locked(*victim);
      // The victim moved from idle to free, so one less idle place keeps the sum for the share
      // unchanged.
      return has_place_locked(address, idle - 1);
    }
  }
  if (!crowded.id) return false;
  give_place_locked(*crowded.id);
  return has_place_locked(address, 0);
}

// The id must belong to a counted connection with a use. The descriptor stays open until the
// slot's release, and give_up comes before the shutdown so that the woken reader can already see
// it.
void Connections::give_place_locked(std::uint64_t id) {
  auto& held = sockets_.at(id);
  held.counted = false;
  held.use->give_up();
  ::shutdown(held.fd, SHUT_RD);  // wakes its reader, which ends the connection in order
  if (open_ > 0) --open_;
  if (auto a = per_address_.find(held.address); a != per_address_.end()) {
    if (a->second <= 1) {
      // Erased rather than left at zero, because make_room_locked takes a present key to mean that
      // the address holds a place.
      per_address_.erase(a);
    } else {
      --a->second;
    }
  }
}

bool Connections::place_for_locked(const IpAddr& address) {
  return has_place_locked(address, 0) || make_room_locked(address);
}

// Call only after place_for_locked returned true under the same lock, since the bounds are not
// checked again here.
ConnectionSlot Connections::take_locked(const IpAddr& address, int fd, std::shared_ptr<ConnectionUse> use) {
  ++open_;
  ++per_address_[address];
  std::uint64_t id = next_id_++;
  sockets_[id] = Held{fd, address, std::move(use), true};
  return ConnectionSlot(shared_from_this(), id, address);
}

std::optional<ConnectionSlot> Connections::admit(const IpAddr& address, int fd, std::shared_ptr<ConnectionUse> use) {
  std::unique_lock lock(mutex_);
  if (!place_for_locked(address)) {
    // Unlocks first so that closing the refused descriptor does not hold up other threads.
    lock.unlock();
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return take_locked(address, fd, std::move(use));
}

std::optional<ConnectionSlot> Connections::admit_within(const IpAddr& address, int fd, std::chrono::milliseconds wait,
                                                        std::shared_ptr<ConnectionUse> use) {
  std::unique_lock lock(mutex_);
  // Idle connections age while it waits, so the wait looks again at least every step.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tries before looking at the deadline, so a zero wait still gets one attempt. Each wait lasts
  // at most 62 ms, because a connection turning old enough to give way notifies nobody.
  while (!place_for_locked(address)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lock.unlock();
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    (void)released_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kIdleBeforeGivingUp / 4));
  }
  return take_locked(address, fd, std::move(use));
}

void Connections::release(std::uint64_t id, const IpAddr& address) {
  std::lock_guard lock(mutex_);
  bool counted = true;
  if (auto s = sockets_.find(id); s != sockets_.end()) {
    counted = s->second.counted;
    // Closed and erased under one lock, so shutdown_all cannot reach a descriptor number that has
    // since been reused.
    if (s->second.fd >= 0) ::close(s->second.fd);
    sockets_.erase(s);
  }
  // A connection that gave its place away was uncounted then.
  if (counted) {
    if (open_ > 0) --open_;
    if (auto a = per_address_.find(address); a != per_address_.end()) {
      if (a->second <= 1) {
        per_address_.erase(a);
      } else {
        --a->second;
      }
    }
  }
  released_.notify_all();
}

// Leaves entries and counts alone; they go as the slots are released.
void Connections::shutdown_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, held] : sockets_) ::shutdown(held.fd, SHUT_RDWR);
}

bool Connections::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (sockets_.empty()) return true;  // those that gave their places away included
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps with the mutex free, so that release can empty the table meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Leaves out connections that gave their place away, so it can be 0 while wait_idle still waits.
std::size_t Connections::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace tovrel::net::limits
