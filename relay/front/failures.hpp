// Failure counters of a relay listener: how many bad tokens or unknown session keys a
// client (a peer, the address an edge forwarded or the network it signed) or a tunnel
// stream has shown in its current 60-second window, and whether it is refused for them.
// The front door decides which counter a request is judged by (its FailureKey); the
// counters only count and answer. One client's failures never refuse another client.
//
// Every map is bounded (kMaxFailureEntries); when a map is full of live entries, a new key
// takes the place of the window that began first, so that a flood of distinct addresses
// costs the flooder's own entries and never refuses an address that has not failed.
//
// Thread-safety: each counter locks its own mutex for one record or check; a Listener is
// shared by every request thread of its listener.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/socket.hpp"
#include "net/address.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/front/route.hpp"

namespace tovrel_relay::proxy {
class Proxy;
}

namespace tovrel_relay::server::http {

using tovrel::net::IpAddr;

inline constexpr std::uint64_t kFailureWindowSeconds = 60;
inline constexpr std::size_t kMaxFailureEntries = 4096;
inline constexpr std::uint32_t kLoopbackPeerThreshold = 200;
inline constexpr std::uint32_t kPeerThreshold = 20;
inline constexpr std::uint32_t kAgentSourceThreshold = 20;
inline constexpr std::uint32_t kAgentSharedThreshold = 600;
inline constexpr std::uint32_t kTunnelStreamThreshold = 10;
inline constexpr std::uint32_t kTunnelNodeThreshold = 1200;

// A fixed counting window that begins at its first failure.
struct Window {
  std::uint64_t start = 0;
  std::uint32_t count = 0;  // saturates

  bool expired(std::uint64_t now) const;
  // Starts over when empty or expired, then counts one.
  void count_one(std::uint64_t now);
  // At least `threshold` failures in a live window.
  bool refuses(std::uint64_t now, std::uint32_t threshold) const { return !expired(now) && count >= threshold; }
};

// The key of a client: an IPv4 address, the /64 network of an IPv6 one, or the network
// prefix that the relay's edge signed for it (kept as a digest of its text).
struct Source {
  enum class Family : std::uint8_t { v4, v6, edge_prefix };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static Source of(const IpAddr& address);
  static Source of_prefix(std::string_view verified_prefix);
  // The last address of an X-Forwarded-For value; none when it is no address.
  static std::optional<Source> from_forwarded(std::optional<std::string_view> value);
  friend bool operator==(const Source&, const Source&) = default;
};

struct SourceHash {
  std::size_t operator()(const Source& source) const;
};

// What a request's failures count under.
struct FailureKey {
  enum Kind : std::uint8_t { Agent, Peer, Tunnel, TunnelStream };
  Kind kind = Agent;
  std::optional<Source> source;  // Agent
  IpAddr peer;                   // Peer
  std::uint64_t stream = 0;      // TunnelStream

  static FailureKey agent(std::optional<Source> source) { return {Agent, source, {}, 0}; }
  static FailureKey of_peer(const IpAddr& peer) { return {Peer, std::nullopt, peer, 0}; }
  static FailureKey tunnel() { return {Tunnel, std::nullopt, {}, 0}; }
  static FailureKey tunnel_stream(std::uint64_t id) { return {TunnelStream, std::nullopt, {}, id}; }

  // The bucket name that refusal details carry.
  std::string_view bucket() const;
};

class AuthFailures {
 public:
  void record_for(const IpAddr& address, std::uint64_t now);
  bool limited_for(const IpAddr& address, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::unordered_map<IpAddr, Window, tovrel::net::IpAddrHash> peers_;
};

class AgentAuthFailures {
 public:
  void record(const std::optional<Source>& source, std::uint64_t now);
  bool limited(const std::optional<Source>& source, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::unordered_map<Source, Window, SourceHash> sources_;
  Window shared_;
};

enum class TunnelRefusal : std::uint8_t { None, Stream, Node };

class TunnelDeviceFailures {
 public:
  void record(std::uint64_t stream, std::uint64_t now);
  TunnelRefusal limited(std::uint64_t stream, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Window> streams_;
  Window node_;
};

// The three counters; a listener carries all of them or none.
struct FailureCounters {
  AuthFailures auth;
  AgentAuthFailures agents;
  TunnelDeviceFailures tunnel;
};

// What a key's check found.
struct Limited {
  bool refused = false;
  bool node_wide = false;  // a tunnel stream refused by the window of every stream
};

// The record of one relay listener, shared with the threads that handle its requests.
struct Listener {
  std::unique_ptr<FailureCounters> counters;   // none when failure counting is off
  std::optional<tovrel::io::SocketAddr> front_addr;   // the tailnet listener's own address only
  std::optional<tovrel::io::SocketAddr> listen_addr;  // the bound address
  bool local_route = false;
  Scope scope = Scope::Node;
  // The hosted account service, when the relay serves accounts.
  std::shared_ptr<account::Accounts> accounts;
  // The swap proxy of released runs, when the relay runs one.
  std::shared_ptr<const proxy::Proxy> proxy;

  // Counts one failure under the key, when the listener carries its counter.
  void record_failure(const FailureKey& key, std::uint64_t now) const;
  Limited limited(const FailureKey& key, std::uint64_t now) const;
};

// What the front door knows of a request when it picks the key its failures count under.
struct KeyInputs {
  Scope scope = Scope::Node;
  std::optional<std::uint64_t> tunnel_stream;  // the id when the node's tunnel carried it
  bool has_front_addr = false;                 // the listener is the tailnet one
  std::string_view path;
  std::optional<std::string_view> forwarded_for;  // the first X-Forwarded-For value
  // Whether an edge proxy that the relay verified set X-Forwarded-For; a client's own value
  // would give each forged address a fresh window.
  bool forwarded_trusted = false;
  std::optional<IpAddr> remote;      // the connection's peer
  std::optional<IpAddr> front_peer;  // the real peer that the TLS front registered for the connection
  // The client's network prefix when the relay's edge signed it under the edge secret.
  std::optional<std::string_view> verified_prefix;
};

// The client of a request on a listener without a tailnet front: behind a verified edge the
// network it signed, else the address it forwarded; elsewhere the connection's real peer.
std::optional<Source> client_source(const KeyInputs& in);

FailureKey failure_key(const KeyInputs& in);

}  // namespace tovrel_relay::server::http
