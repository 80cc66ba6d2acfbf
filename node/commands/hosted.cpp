#include "node/commands/hosted.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "net/address.hpp"
#include "node/commands/config.hpp"
#include "node/commands/control.hpp"
#include "node/commands/keys.hpp"
#include "node/embedded/embedded.hpp"
#include "node/tunnel_link/registration.hpp"
#include "relay/cli_team/service_files.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/operator/operator_socket.hpp"

namespace tovrel_relay::node::hosted {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::json::Json;

constexpr auto kStopCheck = 200ms;
// The edge secret is 64 hex characters; its file is read up to this bound.
constexpr std::size_t kEdgeSecretChars = 64;
constexpr std::size_t kEdgeSecretRead = 256;
// How long `--stop` waits for the service to stop.
constexpr std::chrono::seconds kStopWait{30};

constexpr std::string_view kMembers[] = {"public_url",     "public_origins", "listen",           "tunnel",
                                         "tunnel_ingress", "tunnel_acme",    "node_zone",        "accounts_per_day",
                                         "accounts_max",   "connect_per_day", "connect_teams_max",
                                         "connect_sync_bytes", "tunnel_limits",   "edge_secret_file"};
constexpr std::string_view kLimitMembers[] = {
    "ping_interval_seconds",    "link_idle_seconds",    "stream_idle_seconds",
    "answer_timeout_seconds",   "own_streams_per_account", "nodes_per_account",
    "streams_per_grantee",      "granted_streams_per_account", "public_streams_per_account",
    "stream_window",            "max_streams",          "public_share",
    "dials_per_minute",         "public_opens_per_minute"};

std::expected<tovrel::io::SocketAddr, std::string> read_address(const Json& value) {
  if (!value.is_string()) return std::unexpected("expected an address such as 127.0.0.1:8445");
  auto addr = socket_address(value.get_ref<const std::string&>());
  if (!addr) return std::unexpected("expected an address such as 127.0.0.1:8445 or [::1]:8445");
  return *addr;
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  auto read = tovrel::json::data_file::u64(value);
  if (!read) return std::unexpected(read.error());
  if (*read > UINT32_MAX) return std::unexpected("expected a number of at most 4294967295");
  return static_cast<std::uint32_t>(*read);
}

std::expected<std::chrono::milliseconds, std::string> read_seconds(const Json& value) {
  auto read = tovrel::json::data_file::u64(value);
  if (!read) return std::unexpected(read.error());
  if (*read == 0 || *read > 86400) return std::unexpected("expected seconds from 1 to 86400");
  return std::chrono::milliseconds(*read * 1000);
}

void read_limits(const Json& object, tovrel_relay::config::TunnelSettings& out, tovrel::json::RecordReader& outer) {
  if (!object.is_object()) {
    outer.note("tunnel_limits: expected an object");
    return;
  }
  auto reader = tovrel::json::RecordReader::data_file(object, "struct TunnelLimits", kLimitMembers);
  reader.defaulted_with("ping_interval_seconds", out.ping_interval, read_seconds);
  reader.defaulted_with("link_idle_seconds", out.link_idle, read_seconds);
  reader.defaulted_with("stream_idle_seconds", out.stream_idle, read_seconds);
  reader.defaulted_with("answer_timeout_seconds", out.answer_timeout, read_seconds);
  reader.defaulted_with("own_streams_per_account", out.own_streams_per_account, read_u32);
  reader.defaulted_with("nodes_per_account", out.nodes_per_account, read_u32);
  reader.defaulted_with("streams_per_grantee", out.streams_per_grantee, read_u32);
  reader.defaulted_with("granted_streams_per_account", out.granted_streams_per_account, read_u32);
  reader.defaulted_with("public_streams_per_account", out.public_streams_per_account, read_u32);
  reader.defaulted_with("stream_window", out.stream_window, tovrel::json::data_file::u64);
  reader.defaulted_with("max_streams", out.max_streams, read_u32);
  reader.defaulted_with("public_share", out.public_share, read_u32);
  reader.defaulted_with("dials_per_minute", out.dials_per_minute, read_u32);
  reader.defaulted_with("public_opens_per_minute", out.public_opens_per_minute, read_u32);
  if (auto ok = reader.finish(); !ok) outer.note("tunnel_limits: " + ok.error().message);
  if (out.public_share > 90) outer.note("tunnel_limits: public_share is a percentage of at most 90");
}

// The service's data directory: "--data-dir", else "relay" beside the node's default one.
CliResult<fs::path> data_dir_for(const Options& options) {
  if (options.data_dir) return *options.data_dir;
  auto node_dir = data_dir_of(options);
  if (!node_dir) return node_dir;
  return node_dir->parent_path() / "relay";
}

// SIGTERM and SIGINT are taken by the main thread's wait, so every thread started after
// this (they inherit the mask) leaves them alone and a stop runs in order.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    (void)::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  // A second stop signal that came during the stop is taken here, not by the default action.
  ~StopSignals() {
    while (arrived(std::chrono::milliseconds(0))) {
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `wait`; true when a stop signal came.
  bool arrived(std::chrono::milliseconds wait) const {
    const timespec limit{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
    return ::sigtimedwait(&set_, nullptr, &limit) > 0;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

std::string state_json(const HostedSettings& settings, const embedded::EmbeddedNode& node) {
  tovrel::json::OrderedJson o;
  o["version"] = std::string(kVersion);
  o["pid"] = static_cast<std::uint32_t>(::getpid());
  o["started_at"] = now_unix();
  o["mode"] = "connect";
  o["public_url"] = settings.public_url;
  o["listen"] = node.node_addr().text();
  o["tunnel"] = settings.tunnel;
  const auto& tunnel = node.tunnel();
  o["tunnel_ingress"] = tunnel && tunnel->ingress() ? Json(tunnel->ingress()->local_addr().text()) : Json(nullptr);
  o["tunnel_acme"] = tunnel && tunnel->acme() ? Json(tunnel->acme()->local_addr().text()) : Json(nullptr);
  o["node_zone"] = settings.node_zone ? Json(*settings.node_zone) : Json(nullptr);
  return o.dump(2) + "\n";
}

CliResult<tovrel_relay::config::RelayConfig> checked_config(const fs::path& dir) {
  auto settings = HostedSettings::load(dir);
  if (!settings) return std::unexpected(settings.error());
  std::optional<tovrel::SecretBytes> edge_secret;
  if (settings->edge_secret_file) {
    auto read = read_edge_secret(*settings->edge_secret_file);
    if (!read) return std::unexpected(read.error());
    edge_secret = std::move(*read);
  }
  auto config = relay_config(dir / "relay", *settings, std::move(edge_secret));
  if (!config) return std::unexpected(NodeCliError::usage(config.error().message));
  if (auto ok = config->check_listeners(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  if (auto ok = config->check_mode(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  return std::move(*config);
}

CommandResult serve(const fs::path& dir) {
  // Everything is checked before anything listens, the control socket included.
  auto config = checked_config(dir);
  if (!config) return std::unexpected(config.error());
  auto settings = HostedSettings::load(dir);
  if (!settings) return std::unexpected(settings.error());
  if (auto ok = config::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  if (auto ok = config::ensure_private_dir(dir / "relay"); !ok) return std::unexpected(ok.error());

  const StopSignals signals;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto control = serve::Control::start(dir, stop);
  if (!control) return std::unexpected(control.error());
  auto node = embedded::EmbeddedNode::start(std::move(*config));
  if (!node) return std::unexpected(NodeCliError::failed("The hosted service did not start: " + node.error().message));
  const fs::path state_path = dir / serve::kStateFile;
  if (auto ok = config::write_private(state_path, state_json(*settings, *node)); !ok) {
    node->stop();
    return std::unexpected(ok.error());
  }
  print_err(fmt::format("{} relay: the hosted service for {} is on {}.\n", kProgram, settings->public_url,
                        node->node_addr().text()));
  bool signalled = false;
  while (!stop->load() && !node->stopping()) {
    if (signals.arrived(kStopCheck)) {
      signalled = true;
      break;
    }
  }
  const bool asked = signalled || stop->load();
  node->stop();
  std::error_code ec;
  fs::remove(state_path, ec);
  control->finish();
  // A service whose relay stopped serves nothing: it ends as failed, so that systemd restarts it.
  if (!asked) return std::unexpected(NodeCliError::failed("The hosted service stopped: a listener failed."));
  print_err(fmt::format("{} relay: stopped.\n", kProgram));
  return 0;
}

CommandResult stop_service(const fs::path& dir) {
  auto stopped = serve::stop_running(dir, kStopWait);
  if (!stopped) return std::unexpected(stopped.error());
  print_err(*stopped ? fmt::format("{}: the hosted service stopped.\n", kProgram)
                     : fmt::format("{}: the hosted service is not running.\n", kProgram));
  return 0;
}

CommandResult status(const fs::path& dir, bool json) {
  const bool running = serve::is_running(dir);
  Json state = nullptr;
  if (running) {
    auto bytes = config::read_small(dir / serve::kStateFile);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) {
      auto doc = tovrel::json::parse_strict(**bytes);
      if (doc && doc->is_object()) state = std::move(*doc);
    }
  }
  Json readiness = nullptr;
  if (running) {
    auto ready = tovrel_relay::server::operator_commands::send(dir / "relay" / "admin.sock",
                                                               tovrel_relay::server::operator_commands::Readiness{});
    if (ready) readiness = std::move(*ready);
  }
  if (json) {
    Json out = {{"running", running}, {"state", state}, {"readiness", readiness}};
    print_out(out.dump() + "\n");
  } else if (!running) {
    print_out(fmt::format("The hosted service is not running on {}.\n", dir.string()));
  } else {
    const auto text = [&](const char* key) {
      return state.contains(key) && state[key].is_string() ? state[key].get<std::string>() : std::string("-");
    };
    print_out(fmt::format("The hosted service runs (pid {}).\nPublic URL: {}\nListens on: {}\nTunnel: {}\n",
                          state.contains("pid") ? state["pid"].dump() : "-", text("public_url"), text("listen"),
                          state.value("tunnel", false) ? "on, ingress " + text("tunnel_ingress") : std::string("off")));
    if (!readiness.is_null()) print_out(fmt::format("Readiness: {}\n", readiness.dump()));
  }
  return running ? 0 : 3;
}

CommandResult print_unit(const fs::path& dir) {
  std::error_code ec;
  const auto program = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(NodeCliError::failed("The path of this program cannot be read."));
  auto program_text = tovrel_relay::cli::service::unit_path(program);
  if (!program_text) return std::unexpected(NodeCliError::failed(std::move(program_text.error().message)));
  auto dir_text = tovrel_relay::cli::service::unit_path(dir);
  if (!dir_text) return std::unexpected(NodeCliError::failed(std::move(dir_text.error().message)));
  // systemd's SIGTERM is the orderly stop; no ExecStop is needed.
  print_out(fmt::format(
      "[Unit]\n"
      "Description=Tovrel hosted account service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} relay --data-dir {}\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "TimeoutStopSec=40\n"
      "UMask=0077\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      *program_text, *dir_text));
  return 0;
}

}  // namespace

std::optional<tovrel::io::SocketAddr> socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto ip = tovrel::net::IpAddr::parse(host);
  if (!ip || (text.starts_with("[") != ip->is_v6())) return std::nullopt;
  if (port_text.empty() || port_text.size() > 5 || (port_text.size() > 1 && port_text.front() == '0')) {
    return std::nullopt;
  }
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return ip->with_port(static_cast<std::uint16_t>(port));
}

CliResult<HostedSettings> HostedSettings::load(const fs::path& data_dir) {
  const auto path = data_dir / kSettingsFile;
  auto bytes = config::read_small(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    return std::unexpected(NodeCliError::usage(fmt::format(
        "{} is missing. Write it with at least {{\"public_url\": \"https://connect.example.com\"}}; `{} help` "
        "lists its members.",
        path.string(), kProgram)));
  }
  return parse(**bytes, path);
}

CliResult<HostedSettings> HostedSettings::parse(std::string_view bytes, const fs::path& path) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(NodeCliError::usage(fmt::format("{} is not valid: {}. Fix it.", path.string(), why)));
  };
  auto doc = tovrel::json::parse_strict(bytes);
  if (!doc) return invalid(doc.error().message);
  if (!doc->is_object()) return invalid("invalid type, expected struct HostedSettings");
  auto reader = tovrel::json::RecordReader::data_file(*doc, "struct HostedSettings", kMembers);
  HostedSettings out;
  reader.defaulted_with("public_url", out.public_url, tovrel::json::data_file::text);
  reader.defaulted_with("public_origins", out.public_origins, tovrel::json::data_file::texts);
  reader.defaulted_with("listen", out.listen, read_address);
  reader.defaulted_with("tunnel", out.tunnel, tovrel::json::data_file::boolean);
  out.tunnel_ingress = reader.optional_with<tovrel::io::SocketAddr>("tunnel_ingress", read_address);
  out.tunnel_acme = reader.optional_with<tovrel::io::SocketAddr>("tunnel_acme", read_address);
  out.node_zone = reader.optional_text("node_zone");
  reader.defaulted_with("accounts_per_day", out.accounts_per_day, tovrel::json::data_file::u64);
  reader.defaulted_with("accounts_max", out.accounts_max, tovrel::json::data_file::u64);
  reader.defaulted_with("connect_per_day", out.connect_per_day, tovrel::json::data_file::u64);
  reader.defaulted_with("connect_teams_max", out.connect_teams_max, tovrel::json::data_file::u64);
  reader.defaulted_with("connect_sync_bytes", out.connect_sync_bytes, tovrel::json::data_file::u64);
  if (auto file = reader.optional_text("edge_secret_file")) out.edge_secret_file = fs::path(*file);
  if (const Json* limits = reader.present("tunnel_limits"); limits != nullptr && reader.ok()) {
    read_limits(*limits, out.tunnel_limits, reader);
  }
  if (auto ok = reader.finish(); !ok) return invalid(ok.error().message);
  if (out.public_url.empty()) return invalid("public_url is missing");
  if (out.edge_secret_file && !out.edge_secret_file->is_absolute()) return invalid("edge_secret_file is an absolute path");
  if (!out.tunnel && (out.tunnel_ingress || out.tunnel_acme)) {
    return invalid("tunnel_ingress and tunnel_acme need \"tunnel\": true");
  }
  return out;
}

CliResult<tovrel::SecretBytes> read_edge_secret(const fs::path& path) {
  auto secret = config::read_private_secret(path, kEdgeSecretRead, "service");
  if (!secret) return std::unexpected(secret.error());
  const auto text = secret->view();
  const bool hex = text.size() == kEdgeSecretChars && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return std::unexpected(NodeCliError::usage(fmt::format(
        "The edge secret in {} is not 64 lower-case hex characters. Make one with `openssl rand -hex 32`.",
        path.string())));
  }
  return std::move(*secret);
}

tovrel_relay::config::RelayResult<tovrel_relay::config::RelayConfig> relay_config(
    const fs::path& relay_dir, const HostedSettings& settings, std::optional<tovrel::SecretBytes> edge_secret) {
  auto public_url = tovrel_relay::config::checked_public_url(settings.public_url);
  if (!public_url) return std::unexpected(public_url.error());
  tovrel_relay::config::RelayConfig config;
  config.data_dir = relay_dir;
  config.backups_dir = relay_dir / "backups";
  config.public_url = *public_url;
  config.listen = settings.listen;
  config.connect.connect_mode = true;
  config.connect.account_routes = true;
  config.connect.service_origin = *public_url;
  // Without a zone of its own the service names nodes in the zone this build's Macs expect.
  config.connect.node_zone = settings.node_zone.value_or(std::string(tovrel::node::tunnel::default_zone()));
  config.connect.tunnel = settings.tunnel;
  config.connect.tunnel_ingress = settings.tunnel_ingress;
  config.connect.tunnel_acme = settings.tunnel_acme;
  config.connect.tunnel_settings = settings.tunnel_limits;
  config.accounts_per_day = settings.accounts_per_day;
  config.accounts_max = settings.accounts_max;
  config.connect_per_day = settings.connect_per_day;
  config.connect_teams_max = settings.connect_teams_max;
  config.connect_sync_bytes = settings.connect_sync_bytes;
  // What a node serves and a hosted service must not: its sealing key, pushes, team vaults
  // shared through the relay and the MCP sign-in pages of the owner's Mac.
  config.shared_team_vaults = false;
  config.mcp_authorization.reset();
  config.operator_socket = true;
  config.edge_secret = std::move(edge_secret);
  return tovrel_relay::config::RelayConfig::with_public_origins(std::move(config), settings.public_origins);
}

CommandResult command(std::span<const std::string> args) {
  static constexpr std::string_view kFlags[] = {"stop", "status", "print-unit"};
  auto options = parse_options(args, {}, kFlags);
  if (!options) return std::unexpected(options.error());
  const int chosen = static_cast<int>(options->flag("stop")) + static_cast<int>(options->flag("status")) +
                     static_cast<int>(options->flag("print-unit"));
  if (chosen > 1) return std::unexpected(NodeCliError::usage("Give one of --stop, --status and --print-unit."));
  if (options->json && !options->flag("status")) {
    return std::unexpected(NodeCliError::usage(fmt::format("Only `{} relay --status` has --json.", kProgram)));
  }
  auto dir = data_dir_for(*options);
  if (!dir) return std::unexpected(dir.error());
  if (options->flag("stop")) return stop_service(*dir);
  if (options->flag("status")) return status(*dir, options->json);
  if (options->flag("print-unit")) return print_unit(*dir);
  return serve(*dir);
}

}  // namespace tovrel_relay::node::hosted
