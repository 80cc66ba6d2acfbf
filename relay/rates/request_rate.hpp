// The relay's two counters of new work by time: requests per calendar minute (a team's
// request window, the connect challenges) and new connect teams per client network per
// UTC day. Only tags of the networks are kept, never their prefixes, under a key that is
// replaced every day, so the tags of two days cannot be linked.
//
// Thread-safety: each counter has one mutex, held for one count; a ticket takes its
// limiter's mutex when it is dropped and must not outlive the limiter.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/secret.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::connect {

struct Taken {
  bool refused = false;
  std::uint64_t retry_after = 0;  // seconds to the next minute, 1 to 60, when refused
};

class RequestRate {
 public:
  // One more request in the calendar minute of `now`, unless `limit` are counted already.
  Taken take(std::uint64_t limit, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::uint64_t minute_ = 0;
  std::uint64_t count_ = 0;
};

using PrefixTag = std::array<std::uint8_t, 32>;

struct PrefixTagHash {
  std::size_t operator()(const PrefixTag& tag) const noexcept;
};

class PrefixLimiter;

// One reserved slot; dropped uncommitted it gives the slot back (on the same day).
class PrefixTicket {
 public:
  PrefixTicket(PrefixLimiter& limiter, PrefixTag tag, std::uint64_t day) : limiter_(&limiter), tag_(tag), day_(day) {}
  PrefixTicket(PrefixTicket&& other) noexcept;
  PrefixTicket& operator=(PrefixTicket&&) = delete;
  PrefixTicket(const PrefixTicket&) = delete;
  ~PrefixTicket();

  // The team it reserved for was made: the slot counts for the day.
  void commit() { committed_ = true; }

 private:
  PrefixLimiter* limiter_;
  PrefixTag tag_;
  std::uint64_t day_;
  bool committed_ = false;
};

class PrefixLimiter {
 public:
  // Prefixes that may make teams on one day; a new one beyond them is "busy".
  static constexpr std::size_t kMaxPrefixes = 65536;
  static constexpr std::size_t kMaxPrefixBytes = 64;

  // A slot for `prefix` under a daily cap of `cap` relay-wide (cap / 10 per prefix, 1 to 5).
  error::RelayResult<PrefixTicket> reserve(std::string_view prefix, std::uint64_t cap, std::uint64_t now);

 private:
  friend class PrefixTicket;
  void release(const PrefixTag& tag, std::uint64_t day);

  std::mutex mutex_;
  std::optional<tovrel::SecretBytes> key_;
  std::uint64_t day_ = 0;
  std::unordered_map<PrefixTag, std::uint64_t, PrefixTagHash> counts_;
};

}  // namespace tovrel_relay::connect
