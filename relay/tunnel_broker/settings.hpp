// The tunnel broker's settings: what the relay's connect settings may change (their
// defaults are in the settings record), and the bounds that are fixed.
#pragma once

#include <chrono>
#include <cstdint>

#include "relay/config/tunnel_settings.hpp"

namespace tovrel_relay::server::tunnel {

using std::chrono::milliseconds;
using BrokerSettings = config::TunnelSettings;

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
