// Rate limits of the relay: a per-calendar-minute request counter (a team's request window,
// the connect challenge), the daily allowance of new teams per client network, and the
// check of the client prefix that the edge proxy signs.
//
// The limiter keeps only HMAC tags of prefixes under a key replaced every UTC day, so tags
// of one day cannot be linked to another's. Thread-safety: each object locks its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/secret.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::connect {

using error::RelayResult;

struct Taken {
  bool refused = false;
  std::uint64_t retry_after = 0;  // seconds to the next minute, 1 to 60, when refused
};

class RequestRate {
 public:
  // Counts one request of the calendar minute of `now`, unless `limit` were taken already.
  Taken take(std::uint64_t limit, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::uint64_t minute_ = 0;
  std::uint64_t count_ = 0;
};

using Tag = std::array<std::uint8_t, 32>;

struct TagHash {
  std::size_t operator()(const Tag& tag) const;
};

class PrefixLimiter;

// One reserved new team; dropping it gives the slot back unless it was committed.
class PrefixTicket {
 public:
  PrefixTicket(PrefixLimiter& limiter, Tag tag, std::uint64_t day) : limiter_(&limiter), tag_(tag), day_(day) {}
  PrefixTicket(PrefixTicket&& other) noexcept;
  PrefixTicket& operator=(PrefixTicket&&) = delete;
  PrefixTicket(const PrefixTicket&) = delete;
  PrefixTicket& operator=(const PrefixTicket&) = delete;
  ~PrefixTicket();

  // The team it reserved for was made.
  void commit() { committed_ = true; }

 private:
  PrefixLimiter* limiter_;
  Tag tag_;
  std::uint64_t day_;
  bool committed_ = false;
};

inline constexpr std::size_t kMaxPrefixTags = 65536;
inline constexpr std::size_t kMaxPrefixLength = 64;
inline constexpr std::uint64_t kMaxTeamsPerPrefix = 5;

class PrefixLimiter {
 public:
  // One new team for the client network `prefix` today, within the allowance that the
  // relay's daily cap gives each network: rate_limited, busy or relay_error otherwise.
  RelayResult<PrefixTicket> reserve(std::string_view prefix, std::uint64_t daily_cap, std::uint64_t now);

 private:
  friend class PrefixTicket;
  void give_back(const Tag& tag, std::uint64_t day);

  std::mutex mutex_;
  std::optional<tovrel::SecretBytes> key_;
  std::uint64_t day_ = 0;
  std::unordered_map<Tag, std::uint64_t, TagHash> counts_;
};

// The prefix when the edge proxy's hexadecimal MAC of it verifies under the edge secret.
std::optional<std::string> verified_prefix(std::span<const std::uint8_t> edge_secret,
                                           std::optional<std::string_view> prefix, std::optional<std::string_view> mac);

// The MAC an edge proxy sends for a prefix, in lower-case hex.
std::string prefix_mac(std::span<const std::uint8_t> edge_secret, std::string_view prefix);

}  // namespace tovrel_relay::server::connect
