// The node's lasting choices in "settings.json" of its data directory, and the small file
// functions every node command uses there: the bounded reader, the private writer and the
// directory guard; plus the node origin and the relay settings of the foreground node.
// Plain values and functions without shared state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "net/address.hpp"
#include "node/commands/cli.hpp"
#include "relay/config/relay_config.hpp"

namespace tovrel_relay::node::config {

// A file of the node's own is read with this bound, so a huge one at its path cannot
// exhaust memory.
inline constexpr std::size_t kMaxSmallFile = 65'536;
inline constexpr std::uint16_t kDefaultPort = 8444;

enum class Route { direct, serve_tcp };
std::string_view route_word(Route route);

// The push gateway of a node whose settings name none: the hosted push service.
std::string default_gateway();

// A push worker service in place of the gateway ("push_worker" in the file): where the
// relay sends device tokens, the app bundle id they must name, the absolute path of the
// 0600 file that holds the worker secret, and the request time and retry unit in seconds.
struct PushWorkerSettings {
  std::string url;
  std::string bundle_id;
  std::string secret_file;
  std::uint64_t request_seconds = 10;
  std::uint64_t retry_seconds = 1;
};

struct NodeSettings {
  std::uint16_t port = kDefaultPort;
  Route route = Route::direct;
  std::optional<std::string> push_gateway = default_gateway();
  // With a worker the node pushes through it and names no gateway.
  std::optional<PushWorkerSettings> push_worker;
  std::optional<std::string> last_origin;
  // A PEM file of certificates that the swap proxy trusts for upstream hosts beside the
  // system's roots (a company's own CA); "upstream_roots" in the file, absolute.
  std::optional<std::string> upstream_roots;

  static CliResult<NodeSettings> load(const std::filesystem::path& data_dir);
  // Checks, then writes; nothing is written when the check fails.
  static CliResult<void> save(const NodeSettings& settings, const std::filesystem::path& data_dir);
  static CliResult<void> check(const NodeSettings& settings);
};

// The file's bytes, nothing when no file is at the path; a link or any other non-regular
// file is refused.
CliResult<std::optional<std::string>> read_small(const std::filesystem::path& path);
// Replaces the file through "<stem>.tmp" (0600, synced, renamed).
CliResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// A directory of mode 0700 at the path, made with its parents when missing.
CliResult<void> ensure_private_dir(const std::filesystem::path& path);

std::string node_origin(const tovrel::net::IpAddr& ipv4, std::uint16_t port);

// The certificates of the "upstream_roots" file, in DER; none when the setting is unset.
CliResult<std::vector<std::vector<std::uint8_t>>> upstream_roots(const NodeSettings& settings);

// A secret's file, trimmed of surrounding white space, in a wiped buffer: a plain file (not a
// link) that only its owner can read, read up to `bound` bytes; `restart` names what to start
// again after a `chmod`. Errors name the path, never the contents.
CliResult<tovrel::SecretBytes> read_private_secret(const std::filesystem::path& path, std::size_t bound,
                                                   std::string_view restart);

// The worker form of the relay's push setting, with the secret read from its file (a
// plain 0600 file, not a link, read into a wiped buffer); none without a worker. No error
// names the secret.
CliResult<std::optional<tovrel_relay::config::PushConfig>> push_worker(const NodeSettings& settings);

struct HeadlessOptions {
  std::string origin;
  std::optional<std::string> push_gateway;
  std::optional<tovrel_relay::config::PushConfig> push_worker;
  tovrel::io::SocketAddr tailnet_listen;
  std::uint16_t port = 0;
  std::vector<std::vector<std::uint8_t>> upstream_roots;  // DER, trusted by the swap proxy
  std::optional<std::string> node_certificate;            // PEM, handed to released runs
};

// The relay settings of the foreground node: the embedded record with the team routes, no
// OAuth pages for MCP clients and the operator socket on.
tovrel_relay::config::RelayResult<tovrel_relay::config::RelayConfig> relay_config(
    const std::filesystem::path& relay_dir, tovrel::SecretText master_key, const HeadlessOptions& options);

}  // namespace tovrel_relay::node::config
