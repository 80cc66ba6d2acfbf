// The settings record of a running relay: where its files are, the origins it answers to,
// its master key, listeners, features, push setting and the limits its services read.
// Built once before the relay starts (`RelayConfig::embedded`), then shared read-only
// behind a shared_ptr by every part of the relay server. No environment variable is read
// here; the callers pass every input. Const methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "relay/config/tunnel_settings.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::config {

using error::RelayResult;
using error::RelayStatus;

// The public URL as an origin: trimmed, trailing "/" removed, https (http in tests) and
// nothing after the host and port.
RelayResult<std::string> checked_public_url(std::string_view text);
// https://<host>:<port> with a port from 1 to 65535 other than 443.
RelayResult<std::string> checked_node_origin(std::string_view text);
// https://host[:port] (http:// only for 127.0.0.1 and localhost), no path.
RelayResult<std::string> checked_gateway(std::string_view text);

// https://host[:port] followed by an optional path (http:// only for 127.0.0.1 and
// localhost), no query, no fragment.
RelayResult<std::string> checked_worker_url(std::string_view text);

// The push worker service that device tokens are sent to: its URL, the app bundle id that
// registered tokens must name, and the secret the relay proves itself with (wiped when
// released; a copy is a fresh wiped buffer).
struct PushWorker {
  std::string url;
  std::string bundle_id;
  tovrel::SecretText secret;

  PushWorker() = default;
  PushWorker(std::string url_text, std::string bundle, tovrel::SecretText key)
      : url(std::move(url_text)), bundle_id(std::move(bundle)), secret(std::move(key)) {}
  PushWorker(const PushWorker& other) : url(other.url), bundle_id(other.bundle_id), secret(other.secret.clone()) {}
  PushWorker& operator=(const PushWorker& other) {
    if (this != &other) *this = PushWorker(other);
    return *this;
  }
  PushWorker(PushWorker&&) noexcept = default;
  PushWorker& operator=(PushWorker&&) noexcept = default;
};

inline constexpr std::size_t kMinWorkerSecret = 32;
inline constexpr std::size_t kMaxWorkerSecret = 256;
inline constexpr std::chrono::seconds kMaxPushRequestTime{60};
inline constexpr std::chrono::seconds kMaxPushRetryUnit{60};

// The gateway kind (gateway origins) or, with `worker` set, the worker kind; both hold the
// request time and the retry unit of their deliveries.
struct PushConfig {
  std::vector<std::string> gateways;
  std::optional<PushWorker> worker;
  std::chrono::seconds send_deadline{10};
  std::chrono::seconds retry_pause{1};
  std::optional<std::string> extra;

  // An empty list is refused; every entry must pass the gateway check.
  static RelayResult<PushConfig> gateway(const std::vector<std::string>& list);
  // The URL passes `checked_worker_url`, the bundle id is an app id, the secret is 32 to
  // 256 visible ASCII characters, and both durations are 1 to 60 seconds. No error names
  // the secret.
  static RelayResult<PushConfig> through_worker(std::string_view url, std::string_view bundle_id,
                                                tovrel::SecretText secret, std::chrono::seconds request_time,
                                                std::chrono::seconds retry_unit);
};

// The connect settings of a relay that does not run in connect mode.
struct ConnectConfig {
  bool connect_mode = false;
  bool account_routes = false;
  std::vector<std::string> published_keys;
  std::string service_origin = "https://connect.tovrel.app";
  std::string node_zone = "node.tovrel.app";
  // The node tunnel, off unless set; its public TLS ingress and ACME listener only where an
  // address is given.
  bool tunnel = false;
  std::optional<tovrel::io::SocketAddr> tunnel_ingress;
  std::optional<tovrel::io::SocketAddr> tunnel_acme;
  TunnelSettings tunnel_settings;
};

enum class EdgeMode { none };

// A host and port that the swap proxy reaches at a fixed address, unchecked: set only by
// the operator's own configuration and by tests, never by an API call or a team.
struct FixedAddress {
  std::string host;
  std::uint16_t port = 443;
  tovrel::io::SocketAddr address;
};

// A network (address and prefix length) the swap proxy never connects to.
struct BlockedNetwork {
  tovrel::io::SocketAddr address;
  unsigned prefix = 0;
};

struct UpstreamOptions {
  std::vector<std::vector<std::uint8_t>> root_certificates;  // DER, trusted beside the system's
  std::vector<FixedAddress> fixed_addresses;
  std::vector<BlockedNetwork> blocked_networks;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> ca_files;
  std::string proxy;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds request_timeout{120};
};

struct OauthLifetimes {
  std::uint64_t access_seconds = 86400;
  std::uint64_t refresh_seconds = 7776000;
  std::uint64_t request_seconds = 300;
  std::uint64_t code_seconds = 300;
};

// The inputs of `RelayConfig::embedded`, in order; the master key is wiped when dropped.
struct EmbeddedInputs {
  std::filesystem::path data_dir;
  tovrel::SecretText master_key;
  std::string public_url;
  std::optional<std::string> node_origin;
  std::optional<std::string> push_gateway;
  std::optional<tovrel::io::SocketAddr> public_listener;
  std::optional<tovrel::io::SocketAddr> tailnet_listener;
  bool team_routes = false;
};

struct RelayConfig {
  static constexpr std::size_t kMinMasterKeyBytes = 16;

  std::filesystem::path data_dir;
  std::filesystem::path backups_dir;
  std::string public_url;
  std::vector<std::string> public_origins_list;
  std::vector<std::string> sign_in_origins_list;
  tovrel::SecretText master_key;
  tovrel::io::SocketAddr listen = tovrel::io::SocketAddr::loopback_v4(0);
  std::optional<tovrel::io::SocketAddr> public_listener;
  std::optional<tovrel::io::SocketAddr> tailnet_listener;
  ConnectConfig connect;
  EdgeMode edge = EdgeMode::none;
  // The secret that the edge proxy in front of a hosted relay sends in "X-Tovrel-Edge" and
  // signs client prefixes with; with it the listeners may take other addresses than loopback.
  std::optional<tovrel::SecretBytes> edge_secret;
  std::optional<std::string> mcp_authorization = "your computer";
  OauthLifetimes oauth_lifetimes;
  UpstreamOptions upstream;
  // The PEM certificate of a node that presents its own; given to released runs.
  std::optional<std::string> node_certificate;
  std::optional<PushConfig> push;
  std::chrono::seconds header_deadline{30};
  std::chrono::seconds request_deadline{90};
  std::uint64_t session_max_seconds = 600;
  std::uint64_t run_seconds = 300;
  std::uint64_t sync_transfers = 16;
  std::uint64_t team_long_polls = 32;
  std::uint64_t long_polls = 96;
  std::uint64_t feed_lanes = 16;
  std::uint64_t feed_long_polls = 48;
  std::uint64_t sync_keep = 10000;
  std::uint64_t connect_per_day = 0;
  // New hosted accounts per rolling day and the most the relay holds; zero makes none.
  std::uint64_t accounts_per_day = 0;
  std::uint64_t accounts_max = 0;
  std::uint64_t connect_teams_max = 0;
  std::uint64_t connect_sync_bytes = 0;
  bool team_routes = false;
  bool shared_team_vaults = true;
  bool push_summaries = false;
  bool sync_for_all = true;
  bool operator_socket = false;

  // The record of the desktop app's node (and, with two changes, the self-hosted node).
  static RelayResult<RelayConfig> embedded(EmbeddedInputs inputs);

  // In connect mode: refuses a master key, push, shared team vaults, a node listener, the
  // MCP authorization flow and account routes turned off.
  RelayStatus check_mode() const;
  // A tailnet listener is loopback; without the edge secret every listener is.
  RelayStatus check_listeners() const;

  // The further public origins when there are any, else the public URL alone.
  std::vector<std::string> public_origins() const;
  // The sign-in origins when there are any, else the public URL alone.
  std::vector<std::string> sign_in_origins() const;
  // The first public origin whose host is `host` (trailing dots removed, ASCII lower-cased).
  std::optional<std::string> public_origin_named(std::string_view host) const;
  // Adds further public origins (each checked, duplicates dropped); they need the public
  // listener.
  static RelayResult<RelayConfig> with_public_origins(RelayConfig config, const std::vector<std::string>& list);

  std::filesystem::path sync_dir(const ids::TeamId& team) const;
  std::filesystem::path team_path(const ids::TeamId& team) const;
};

// An origin's host: scheme and port removed, lower-cased.
std::string public_host(std::string_view origin);

}  // namespace tovrel_relay::config
