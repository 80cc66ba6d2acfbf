/*
 * Checks the settings a relay is started with and builds its configuration record from them. The
 * checked_ functions take one text each and give back the accepted form or an error; PushConfig
 * and RelayConfig::embedded call them first and fill a record only from what passed. Rules that
 * join several fields, such as which listeners need loopback, are separate checks on the finished
 * record. The remaining methods derive origins, host names and file paths from the record without
 * changing it.
 */
#include "relay/config/relay_config.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace tovrel_relay::config {
namespace {

// The refusals in this file share this code, so only the message tells them apart.
constexpr std::string_view kInvalid = "invalid_request";

std::string_view trim(std::string_view text) {
  // The cast matters: std::isspace is undefined for a negative char, which a byte above 0x7f can
  // be.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Lower-case letters and digits always pass and `allowed` adds to them, so capitals are refused
// unless a caller lists them. An empty text passes; callers that need content test for it
// themselves.
bool all_of(std::string_view text, std::string_view allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos;
  });
}

// A decimal port of 1 to 65535 without a leading zero.
std::optional<std::uint32_t> port_of(std::string_view digits) {
  // At most five digits keeps the sum at or below 99999, so it cannot overflow. A text such as
  // 70000 gets through here and is stopped by the range test at the end.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool loopback(const tovrel::io::SocketAddr& addr) { return addr.is_loopback(); }

}  // namespace

RelayResult<std::string> checked_public_url(std::string_view text) {
  std::string_view url = trim(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return tovrel::fail(std::string(kInvalid), "The public URL starts with https:// (or http:// in tests).");
  }
  // A slash still present here starts a path, so it is refused. The port is not looked at in this
  // function.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return tovrel::fail(std::string(kInvalid), "The public URL is an origin such as https://relay.example.com.");
  }
  return std::string(url);
}

RelayResult<std::string> checked_node_origin(std::string_view text) {
  const auto refuse = [] {
    return tovrel::fail(std::string(kInvalid),
                        "The node origin is https://<Tailscale IPv4>:<port>, such as https://100.64.0.7:8444.");
  };
  // Unlike the public URL, this text is not trimmed: a leading blank fails here and a trailing
  // blank or slash fails as part of the port.
  if (!text.starts_with("https://")) return refuse();
  const std::string_view rest = text.substr(8);
  // The last colon splits host from port. An earlier colon stays in the host, where all_of refuses
  // it.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || host.size() > 253 || !all_of(host, "-.")) return refuse();
  const auto port = port_of(rest.substr(colon + 1));
  if (!port || *port == 443) return refuse();
  return std::string(text);
}

RelayResult<std::string> checked_gateway(std::string_view text) {
  const auto refuse = [] {
    return tovrel::fail(std::string(kInvalid),
                        "A push gateway is an origin such as https://push.example.com, with no path.");
  };
  const std::string_view gateway = trim(text);
  std::string_view rest;
  bool plain = false;
  if (gateway.starts_with("https://")) {
    rest = gateway.substr(8);
  } else if (gateway.starts_with("http://")) {
    rest = gateway.substr(7);
    plain = true;
  } else {
    return refuse();
  }
  // A slash is not among the allowed characters, so a trailing "/" is refused here rather than
  // removed as in checked_public_url.
  if (rest.empty() || rest.size() > 261 || !all_of(rest, "-.:")) return refuse();
  const auto colon = rest.find(':');
  std::string_view host = rest;
  if (colon != std::string_view::npos) {
    // A second colon is refused, and so is a colon with nothing after it, because port_of gives
    // none for an empty text.
    if (rest.find(':', colon + 1) != std::string_view::npos || !port_of(rest.substr(colon + 1))) return refuse();
    host = rest.substr(0, colon);
  }
  if (host.empty()) return refuse();
  if (plain && host != "127.0.0.1" && host != "localhost") return refuse();
  return std::string(gateway);
}

RelayResult<PushConfig> PushConfig::gateway(const std::vector<std::string>& list) {
  if (list.empty()) return tovrel::fail(std::string(kInvalid), "A node with push names a push gateway.");
  PushConfig push;
  for (const auto& entry : list) {
    auto checked = checked_gateway(entry);
    // The first bad entry ends the work, and the entries already accepted are dropped with `push`.
    if (!checked) return std::unexpected(checked.error());
    push.gateways.push_back(std::move(*checked));
  }
  return push;
}

RelayResult<std::string> checked_worker_url(std::string_view text) {
  const auto refuse = [] {
    return tovrel::fail(std::string(kInvalid),
                        "A push worker URL is https://host[:port] with an optional path, such as "
                        "https://push-worker.example.com/v1/push.");
  };
  const std::string_view url = trim(text);
  // The length of the scheme also marks where the search for the path starts, so the "//" of the
  // scheme is not taken for it. Zero stands for a scheme that is not accepted.
  const std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
  if (scheme == 0) return refuse();
  const std::size_t slash = url.find('/', scheme);
  const std::string_view origin = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (!checked_gateway(origin) || origin != trim(origin) || path.size() > 1024 || !all_of(path, "-._~/%ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    return refuse();
  }
  return std::string(url);
}

RelayResult<PushConfig> PushConfig::through_worker(std::string_view url, std::string_view bundle_id,
                                                   tovrel::SecretText secret, std::chrono::seconds request_time,
                                                   std::chrono::seconds retry_unit) {
  auto checked = checked_worker_url(url);
  if (!checked) return std::unexpected(checked.error());
  const bool app_id = !bundle_id.empty() && bundle_id.size() <= 155 && bundle_id.front() != '.' &&
                      bundle_id.back() != '.' && all_of(bundle_id, "-.ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  if (!app_id) {
    return tovrel::fail(std::string(kInvalid), "The push bundle id is an app id such as com.example.tovrel.");
  }
  const auto view = secret.view();
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it
  // is unsigned they fail the second. Blanks and control characters fail too.
  const bool visible = std::all_of(view.begin(), view.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (view.size() < kMinWorkerSecret || view.size() > kMaxWorkerSecret || !visible) {
    return tovrel::fail(std::string(kInvalid), fmt::format("The push worker secret is {} to {} visible ASCII characters.",
                                                           kMinWorkerSecret, kMaxWorkerSecret));
  }
  const auto within = [](std::chrono::seconds value, std::chrono::seconds most) {
    return value >= std::chrono::seconds(1) && value <= most;
  };
  if (!within(request_time, kMaxPushRequestTime) || !within(retry_unit, kMaxPushRetryUnit)) {
    return tovrel::fail(std::string(kInvalid), "The push request time and retry unit are 1 to 60 seconds.");
  }
  PushConfig push;
  // The secret is moved away here, so `view` must not be used from this point on.
  push.worker.emplace(std::move(*checked), std::string(bundle_id), std::move(secret));
  push.send_deadline = request_time;
  push.retry_pause = retry_unit;
  return push;
}

RelayResult<RelayConfig> RelayConfig::embedded(EmbeddedInputs inputs) {
  auto public_url = checked_public_url(inputs.public_url);
  if (!public_url) return std::unexpected(public_url.error());
  if (inputs.master_key.size() < kMinMasterKeyBytes) {
    return tovrel::fail(std::string(kInvalid),
                        fmt::format("The master key must have at least {} bytes.", kMinMasterKeyBytes));
  }
  if (inputs.node_origin) {
    if (auto ok = checked_node_origin(*inputs.node_origin); !ok) return std::unexpected(ok.error());
  }
  // Either both are given or neither; one alone is refused.
  if (inputs.node_origin.has_value() != inputs.tailnet_listener.has_value()) {
    return tovrel::fail(std::string(kInvalid), "A node origin and a tailnet listener go together.");
  }
  RelayConfig config;
  // Without a node origin the sign-in list stays empty, and sign_in_origins() then falls back to
  // the public URL.
  if (!inputs.node_origin) {
    if (inputs.team_routes || inputs.push_gateway) {
      return tovrel::fail(std::string(kInvalid), "The team routes and push of a node need its node origin.");
    }
  } else {
    config.sign_in_origins_list.push_back(*inputs.node_origin);
    // The public URL is a second sign-in origin only when a public listener is set, and it is left
    // out when it equals the node origin, so the list holds no duplicate.
    if (inputs.public_listener && *public_url != *inputs.node_origin) {
      config.sign_in_origins_list.push_back(*public_url);
    }
  }
  if (inputs.push_gateway) {
    auto push = PushConfig::gateway({*inputs.push_gateway});
    if (!push) return std::unexpected(push.error());
    config.push = std::move(*push);
  }
  config.data_dir = inputs.data_dir;
  config.backups_dir = inputs.data_dir / "backups";
  config.public_url = std::move(*public_url);
  // Moved only after the length check above; `inputs` no longer holds the key for later code to
  // read.
  config.master_key = std::move(inputs.master_key);
  config.public_listener = inputs.public_listener;
  config.tailnet_listener = inputs.tailnet_listener;
  config.team_routes = inputs.team_routes;
  // This must follow the copying of the listeners, since it reads them from the record. No edge
  // secret is set at this point, so a public listener has to be on loopback as well.
  if (auto ok = config.check_listeners(); !ok) return std::unexpected(ok.error());
  return config;
}

RelayStatus RelayConfig::check_mode() const {
  if (!connect.connect_mode) return {};
  std::string_view thing;
  // Only the first conflict in this order is reported. Shared team vaults and the MCP
  // authorization flow are on by default and the account routes are off, so setting connect_mode
  // alone is not enough: a caller has to change these three as well.
  if (!master_key.empty()) {
    thing = "a master key";
  } else if (push) {
    thing = "push";
  } else if (shared_team_vaults) {
    thing = "shared team vaults";
  } else if (public_listener || tailnet_listener) {
    thing = "the public or tailnet listener of a node";
  } else if (mcp_authorization) {
    thing = "the MCP authorization flow";
  } else if (!connect.account_routes) {
    thing = "the account routes off";
  } else {
    return {};
  }
  return tovrel::fail(std::string(kInvalid),
                      fmt::format("TOVREL_RELAY_MODE=connect cannot run with {} (docs/SPEC.md section 37).", thing));
}

RelayStatus RelayConfig::check_listeners() const {
  // This holds even with an edge secret, which lifts only the loopback rule for the other
  // listeners below.
  if (tailnet_listener && !loopback(*tailnet_listener)) {
    return tovrel::fail(std::string(kInvalid),
                        "The tailnet listener must be on a loopback address: only the TLS front forwards to it.");
  }
  if (edge == EdgeMode::none && !edge_secret) {
    // An optional listener that is not set counts as loopback.
    const bool all_loopback = loopback(listen) && (!public_listener || loopback(*public_listener)) &&
                              (!tailnet_listener || loopback(*tailnet_listener));
    if (!all_loopback) {
      return tovrel::fail(std::string(kInvalid), "A relay without the edge listens on loopback addresses only.");
    }
  }
  return {};
}

std::vector<std::string> RelayConfig::public_origins() const {
  // A list filled by with_public_origins already starts with the public URL, so it is returned as
  // it is.
  if (!public_origins_list.empty()) return public_origins_list;
  return {public_url};
}

std::vector<std::string> RelayConfig::sign_in_origins() const {
  if (!sign_in_origins_list.empty()) return sign_in_origins_list;
  return {public_url};
}

std::string public_host(std::string_view origin) {
  if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
  } else if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  }
  std::string host(origin.substr(0, origin.find(':')));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::optional<std::string> RelayConfig::public_origin_named(std::string_view host) const {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  // A port in `host` is not removed, so a caller strips it first; "relay.example.com:8443" matches
  // nothing.
  std::string wanted(host);
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& origin : public_origins()) {
    // Scheme and port are not compared, so of two origins on one host the earlier one is returned.
    if (public_host(origin) == wanted) return origin;
  }
  return std::nullopt;
}

RelayResult<RelayConfig> RelayConfig::with_public_origins(RelayConfig config, const std::vector<std::string>& list) {
  // The public URL goes in first, so it stays the first origin and a repeat of it in `list` is
  // dropped.
  std::vector<std::string> origins{config.public_url};
  for (const auto& text : list) {
    auto checked = checked_public_url(text);
    if (!checked) return std::unexpected(checked.error());
    if (std::find(origins.begin(), origins.end(), *checked) == origins.end()) origins.push_back(std::move(*checked));
  }
  if (origins.size() > 1 && !config.public_listener) {
    return tovrel::fail(std::string(kInvalid), "Further public origins need the public listener.");
  }
  // When nothing was added the list is stored empty, and public_origins() gives the public URL by
  // itself. The condition is evaluated before the move, so the size is still right.
  config.public_origins_list = origins.size() > 1 ? std::move(origins) : std::vector<std::string>{};
  return config;
}

std::filesystem::path RelayConfig::sync_dir(const ids::TeamId& team) const {
  // Only builds the path, for example teams/t_aaaaaaaaaa.sync under the data directory; nothing is
  // created on disk. The team's .db path below sits beside it.
  return data_dir / "teams" / (team.str() + ".sync");
}

std::filesystem::path RelayConfig::team_path(const ids::TeamId& team) const {
  return data_dir / "teams" / (team.str() + ".db");
}

}  // namespace tovrel_relay::config
