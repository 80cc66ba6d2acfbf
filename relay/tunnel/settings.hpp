// The tunnel broker's settings: what the relay's connect settings may change, with their
// defaults, and the bounds that are fixed.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovrel_relay::server::tunnel {

using std::chrono::milliseconds;

struct BrokerSettings {
  milliseconds ping_interval{30'000};
  milliseconds link_idle{90'000};
  milliseconds stream_idle{900'000};
  milliseconds answer_timeout{10'000};
  std::uint32_t own_streams_per_account = 64;
  std::uint32_t nodes_per_account = 8;
  std::uint32_t streams_per_grantee = 16;
  std::uint32_t granted_streams_per_account = 32;
  std::uint32_t public_streams_per_account = 16;
  std::uint64_t stream_window = 262'144;
  std::uint32_t max_streams = 4'096;
  std::uint32_t public_share = 50;  // percent of max streams, at most 90
  std::uint32_t dials_per_minute = 60;
  std::uint32_t public_opens_per_minute = 60;
};

inline constexpr std::uint64_t kMinStreamWindow = 65'536;
inline constexpr std::uint64_t kMaxStreamWindow = 16'777'216;
inline constexpr milliseconds kRecheckInterval{60'000};
inline constexpr milliseconds kHalfCloseIdle{10'000};
inline constexpr milliseconds kHalfCloseLimit{600'000};
inline constexpr milliseconds kTick{1'000};
inline constexpr std::uint32_t kAcmeStreamsPerAccount = 4;
inline constexpr std::size_t kOutboxLimit = 1'048'576;
inline constexpr std::size_t kMaxNodes = 4'096;
inline constexpr std::uint32_t kAcmeOpensPerMinute = 30;
inline constexpr std::uint32_t kRecheckMisses = 3;
inline constexpr std::uint64_t kAcmeInboundCap = 65'536;
// The longest wait of a sender for window or for room in a link's outbox.
inline constexpr milliseconds kSendWaitStep{200};

// The stream window within its bounds.
constexpr std::uint64_t clamped_window(const BrokerSettings& s) {
  return s.stream_window < kMinStreamWindow ? kMinStreamWindow
         : s.stream_window > kMaxStreamWindow ? kMaxStreamWindow
                                              : s.stream_window;
}

// How many public and ACME streams may be open relay-wide.
constexpr std::uint64_t public_cap(const BrokerSettings& s) {
  const std::uint64_t share = s.public_share < 90 ? s.public_share : 90;
  std::uint64_t cap = std::uint64_t{s.max_streams} * share / 100;
  if (s.max_streams > 0 && cap > s.max_streams - 1) cap = s.max_streams - 1;
  return cap < 1 ? 1 : cap;
}

}  // namespace tovrel_relay::server::tunnel
