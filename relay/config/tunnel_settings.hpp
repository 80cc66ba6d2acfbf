// The tunnel broker's settings that a relay's connect settings may change, with their
// defaults: ping and idle times, stream and node limits per account, the stream window,
// the relay-wide stream count and the public share of it, and the opening rates.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovrel_relay::config {

struct TunnelSettings {
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds link_idle{90'000};
  std::chrono::milliseconds stream_idle{900'000};
  std::chrono::milliseconds answer_timeout{10'000};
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

}  // namespace tovrel_relay::config
