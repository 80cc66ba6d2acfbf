/*
 * Runs the relay as a hosted account service in connect mode, and stops it, reports on it or
 * prints a systemd unit for it. command() picks one of these; serve() turns relay.json into
 * HostedSettings, then into a RelayConfig, and starts the embedded node with that. While it runs,
 * a state file and an operator socket in the data directory let status() describe it from another
 * process. Stop signals must be blocked before the control and the node start, and the control is
 * handed the same atomic flag that the serve loop polls.
 */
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

// Bounds how late serve() notices the stop flag or a node that is stopping; a signal ends the wait
// at once. StopSignals::arrived puts the whole wait into the nanosecond field, so this must stay
// below one second.
constexpr auto kStopCheck = 200ms;
// The edge secret is 64 hex characters; its file is read up to this bound.
constexpr std::size_t kEdgeSecretChars = 64;
constexpr std::size_t kEdgeSecretRead = 256;
// How long `--stop` waits for the service to stop.
constexpr std::chrono::seconds kStopWait{30};

// Members that earlier files may hold and that the hosted service does not read: the teams
// they limited are not served in connect mode. A file with them still loads.
constexpr std::string_view kIgnoredMembers[] = {"connect_per_day", "connect_teams_max", "connect_sync_bytes"};
constexpr std::size_t kShownName = 64;
constexpr std::uint64_t kRetiredConnectPerDay = 1000;
constexpr std::uint64_t kRetiredConnectTeamsMax = 100000;

// Whole sentences: each fault names the member and what it takes, in the owner's words.
using Fault = std::string;

// Makes a member name from the file fit to print in a fault. It is made valid UTF-8 before the
// cut, and escaping comes last so that the cut cannot split an escape; the result can therefore be
// longer than kShownName.
std::string shown_name(std::string_view name) {
  return tovrel::text::escape_hidden(tovrel::text::cut_to(tovrel::text::to_valid_utf8(name), kShownName));
}

// Both bounds are inclusive. Only a JSON integer without a minus sign counts, so -1, 4.0 and "4"
// are all refused; the type test comes first so that get() is not reached for them.
std::expected<std::uint64_t, Fault> read_count(const Json& value, const std::string& name, std::uint64_t least,
                                              std::uint64_t most) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < least || value.get<std::uint64_t>() > most) {
    return std::unexpected(fmt::format("{} is a whole number from {} to {}.", name, least, most));
  }
  return value.get<std::uint64_t>();
}

std::expected<tovrel::io::SocketAddr, Fault> read_address(const Json& value, const std::string& name) {
  // A value that is not a string and a string that socket_address() refuses both end as nullopt,
  // so they share one fault.
  const auto addr = value.is_string() ? socket_address(value.get_ref<const std::string&>()) : std::nullopt;
  if (!addr) return std::unexpected(name + " is an address and port such as 127.0.0.1:8445 or [::1]:8445.");
  return *addr;
}

std::expected<std::string, Fault> read_text(const Json& value, const std::string& name, std::string_view example) {
  if (!value.is_string()) return std::unexpected(fmt::format("{} is a text in quotes, such as \"{}\".", name, example));
  return value.get<std::string>();
}

// The members of "tunnel_limits", each optional.
std::optional<Fault> read_limits(const Json& object, tovrel_relay::config::TunnelSettings& out) {
  if (!object.is_object()) return Fault("tunnel_limits is an object of limits, such as {\"nodes_per_account\": 4}.");
  using Ms = std::chrono::milliseconds;
  // Each name is paired with a pointer to its field in `out`, so one lookup both recognises the
  // key and finds where the value goes.
  const std::pair<std::string_view, Ms*> seconds[] = {{"ping_interval_seconds", &out.ping_interval},
                                                      {"link_idle_seconds", &out.link_idle},
                                                      {"stream_idle_seconds", &out.stream_idle},
                                                      {"answer_timeout_seconds", &out.answer_timeout}};
  const std::pair<std::string_view, std::uint32_t*> counts[] = {
      {"own_streams_per_account", &out.own_streams_per_account},
      {"nodes_per_account", &out.nodes_per_account},
      {"streams_per_grantee", &out.streams_per_grantee},
      {"granted_streams_per_account", &out.granted_streams_per_account},
      {"public_streams_per_account", &out.public_streams_per_account},
      {"max_streams", &out.max_streams},
      {"dials_per_minute", &out.dials_per_minute},
      {"public_opens_per_minute", &out.public_opens_per_minute}};
  // An unknown key is a fault, so a misspelt limit stops the load instead of silently leaving the
  // default in place. `out` may be partly written when a fault is returned; parse() then gives up
  // the whole settings object.
  for (const auto& [key, value] : object.items()) {
    const std::string name = "tunnel_limits." + shown_name(key);
    // Only a start value: each branch below replaces it or returns.
    std::expected<std::uint64_t, Fault> read = std::unexpected(Fault());
    if (auto hit = std::ranges::find(seconds, key, &std::pair<std::string_view, Ms*>::first); hit != std::end(seconds)) {
      // The file gives seconds and the field holds milliseconds, so 30 is stored as 30000. Zero is
      // refused for these four, unlike for the counts.
      read = read_count(value, name, 1, 86400);
      if (read) *hit->second = Ms(*read * 1000);
    } else if (auto n = std::ranges::find(counts, key, &std::pair<std::string_view, std::uint32_t*>::first);
               n != std::end(counts)) {
      // The upper bound is that of the 32-bit field, so the cast below loses nothing.
      read = read_count(value, name, 0, UINT32_MAX);
      if (read) *n->second = static_cast<std::uint32_t>(*read);
    } else if (key == "stream_window") {
      read = read_count(value, name, 0, UINT64_MAX);
      if (read) out.stream_window = *read;
    } else if (key == "public_share") {
      read = read_count(value, name + " (a percentage)", 0, 90);
      if (read) out.public_share = static_cast<std::uint32_t>(*read);
    } else {
      return fmt::format("{} is not a tunnel limit; `{} help` lists them.", name, kProgram);
    }
    if (!read) return read.error();
  }
  return std::nullopt;
}

// Reads one member of relay.json into `out`; a member that is not one is a fault.
std::optional<Fault> read_member(std::string_view key, const Json& value, HostedSettings& out) {
  const std::string name(key);
  // Stores a value that was read or passes its fault on. `into` can be a plain field or an
  // optional, and it keeps its former value on a fault.
  const auto take = [](auto read, auto& into) -> std::optional<Fault> {
    if (!read) return read.error();
    into = std::move(*read);
    return std::nullopt;
  };
  if (key == "public_url") return take(read_text(value, name, "https://connect.example.com"), out.public_url);
  if (key == "listen") return take(read_address(value, name), out.listen);
  if (key == "tunnel_ingress") return take(read_address(value, name), out.tunnel_ingress);
  if (key == "tunnel_acme") return take(read_address(value, name), out.tunnel_acme);
  if (key == "node_zone") return take(read_text(value, name, "node.example.com"), out.node_zone);
  if (key == "accounts_per_day") return take(read_count(value, name, 0, UINT64_MAX), out.accounts_per_day);
  if (key == "accounts_max") return take(read_count(value, name, 0, UINT64_MAX), out.accounts_max);
  if (key == "tunnel_limits") return read_limits(value, out.tunnel_limits);
  if (key == "tunnel") {
    if (!value.is_boolean()) return Fault("tunnel is true or false.");
    out.tunnel = value.get<bool>();
    return std::nullopt;
  }
  if (key == "edge_secret_file") {
    auto file = read_text(value, name, "/etc/tovrel/edge.secret");
    if (!file) return file.error();
    out.edge_secret_file = fs::path(*file);
    return std::nullopt;
  }
  if (key == "public_origins") {
    // The service signs and checks for one origin; an earlier file that lists only that one
    // still loads.
    const auto own = tovrel_relay::config::checked_public_url(out.public_url);
    // Both sides go through checked_public_url, so checked forms are compared and not the raw
    // text. An empty list passes, since all_of is true for it. When public_url itself fails the
    // check, whatever is listed is a fault.
    const bool only_own = own && value.is_array() && std::all_of(value.begin(), value.end(), [&](const Json& origin) {
      if (!origin.is_string()) return false;
      const auto listed = tovrel_relay::config::checked_public_url(origin.get<std::string>());
      return listed && *listed == *own;
    });
    if (!only_own) {
      return Fault(
          "public_origins is not a setting of the hosted service: it answers for its public_url alone. Give "
          "public_url the address the apps use (their TOVREL_CONNECT_URL).");
    }
    out.notes.push_back("public_origins does nothing in the hosted service and is ignored; remove it.");
    return std::nullopt;
  }
  if (std::ranges::find(kIgnoredMembers, key) != std::end(kIgnoredMembers)) {
    out.notes.push_back(name + " does nothing in the hosted service and is ignored; remove it.");
    return std::nullopt;
  }
  return fmt::format("\"{}\" is not a member of relay.json; `{} help` lists them.", shown_name(key), kProgram);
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
  // The block is also what makes the wait work: sigtimedwait takes pending signals, and an
  // unblocked one would get its usual action instead. The former mask is kept for the destructor.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    (void)::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  // A second stop signal that came during the stop is taken here, not by the default action.
  ~StopSignals() {
    // A zero wait only polls. Each round takes one pending signal, and the mask is restored once
    // none is left.
    while (arrived(std::chrono::milliseconds(0))) {
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `wait`; true when a stop signal came.
  bool arrived(std::chrono::milliseconds wait) const {
    // tv_sec is fixed at 0, so `wait` has to be below one second: 200 ms becomes 200000000 ns. A
    // timeout and an interrupted wait both return -1 and so read as no signal.
    const timespec limit{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
    return ::sigtimedwait(&set_, nullptr, &limit) > 0;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

// Describes the running service for status(), which looks members up by these same names. The
// listener addresses come from the started node rather than from the settings; a tunnel listener
// that does not exist is written as null.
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

// Goes from relay.json to a checked RelayConfig: the settings, the edge secret if a file is named,
// relay_config(), then the config's own checks. The first failure ends it, and faults from the
// relay's side are turned into usage errors. The relay gets the "relay" directory below the
// service's own.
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
  // checked_config() hands back only the relay's config, so the settings are loaded again for the
  // notes, the messages and the state file.
  auto settings = HostedSettings::load(dir);
  if (!settings) return std::unexpected(settings.error());
  // The directories come after the checks, so a refused configuration does not get this far.
  if (auto ok = config::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  if (auto ok = config::ensure_private_dir(dir / "relay"); !ok) return std::unexpected(ok.error());

  // Must stay ahead of Control::start and EmbeddedNode::start, because a thread inherits the mask
  // of the thread that starts it. Declared before both, it is also destroyed after them, so the
  // old mask returns last.
  const StopSignals signals;
  // Handed to the control and polled by the loop below, so a stop can be asked for without a
  // signal.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string stop_with = "relay --stop --data-dir " + dir.string();
  auto control = serve::Control::start(dir, stop, "The hosted service", stop_with);
  if (!control) return std::unexpected(control.error());
  auto node = embedded::EmbeddedNode::start(std::move(*config));
  if (!node) return std::unexpected(NodeCliError::failed("The hosted service did not start: " + node.error().message));
  const fs::path state_path = dir / serve::kStateFile;
  // Written after the start because it holds the node's actual addresses. The node already runs
  // here, so it is stopped before the error is returned.
  if (auto ok = config::write_private(state_path, state_json(*settings, *node)); !ok) {
    node->stop();
    return std::unexpected(ok.error());
  }
  for (const auto& note : settings->notes) print_err(fmt::format("{} relay: relay.json: {}\n", kProgram, note));
  print_err(fmt::format("{} relay: the hosted service for {} is on {}. The apps reach it with "
                        "TOVREL_CONNECT_URL={}.\n",
                        kProgram, settings->public_url, node->node_addr().text(), settings->public_url));
  bool signalled = false;
  // The loop ends on the stop flag, on a node that is stopping by itself, or on a signal. Only the
  // flag and the signal count as asked for.
  while (!stop->load() && !node->stopping()) {
    if (signals.arrived(kStopCheck)) {
      signalled = true;
      break;
    }
  }
  const bool asked = signalled || stop->load();
  node->stop();
  // The state file goes after the node has stopped and before the control finishes. A failed
  // removal is ignored: status() reads the file only while the service runs.
  std::error_code ec;
  fs::remove(state_path, ec);
  control->finish();
  // A service whose relay stopped serves nothing: it ends as failed, so that systemd restarts it.
  if (!asked) return std::unexpected(NodeCliError::failed("The hosted service stopped: a listener failed."));
  print_err(fmt::format("{} relay: stopped.\n", kProgram));
  return 0;
}

CommandResult stop_service(const fs::path& dir) {
  // A false value means that no service was running. That is no error: `--stop` returns 0 either
  // way and fails only when stop_running() reports an error.
  auto stopped = serve::stop_running(dir, kStopWait);
  if (!stopped) return std::unexpected(stopped.error());
  print_err(*stopped ? fmt::format("{}: the hosted service stopped.\n", kProgram)
                     : fmt::format("{}: the hosted service is not running.\n", kProgram));
  return 0;
}

// The operator socket's readiness in words: ready or not, and which store holds it back.
std::string readiness_text(const Json& readiness) {
  const bool ready = readiness.value("ready", false);
  std::vector<std::string> faults;
  std::size_t stores = 0;
  if (const auto teams = readiness.find("teams"); teams != readiness.end() && teams->is_array()) {
    stores = teams->size();
    for (const auto& team : *teams) {
      const std::string id = team.value("id", std::string("?"));
      if (!team.value("readable", false)) faults.push_back("the vault store " + id + " cannot be read");
      if (team.value("file_full", false)) faults.push_back("the vault store " + id + " is full");
    }
  }
  std::string out = fmt::format("Ready: {}\nVault stores: {}\n", ready ? "yes" : "no", stores);
  for (const auto& fault : faults) out += "Not ready: " + fault + ".\n";
  return out;
}

CommandResult status(const fs::path& dir, bool json) {
  // What follows depends on this answer, so a state file left by a process that died is not shown
  // as a live service.
  const bool running = serve::is_running(dir);
  Json state = nullptr;
  if (running) {
    auto bytes = config::read_small(dir / serve::kStateFile);
    if (!bytes) return std::unexpected(bytes.error());
    // A state file that is absent, not JSON or not an object leaves `state` null; only a failed
    // read ends the command.
    if (*bytes) {
      auto doc = tovrel::json::parse_strict(**bytes);
      if (doc && doc->is_object()) state = std::move(*doc);
    }
  }
  Json readiness = nullptr;
  if (running) {
    // A request that fails leaves `readiness` null instead of failing the command, so `--json`
    // still prints what is known about the process.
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
    // Gives "-" for a member that is absent or null, such as tunnel_ingress when the tunnel runs
    // without a public ingress.
    const auto text = [&](const char* key) {
      return state.contains(key) && state[key].is_string() ? state[key].get<std::string>() : std::string("-");
    };
    print_out(fmt::format("The hosted service runs (pid {}).\nPublic URL: {}\nListens on: {}\nTunnel: {}\n",
                          state.contains("pid") ? state["pid"].dump() : "-", text("public_url"), text("listen"),
                          state.value("tunnel", false) ? "on, ingress " + text("tunnel_ingress") : std::string("off")));
    if (!readiness.is_null()) print_out(readiness_text(readiness));
  }
  // Code 3 lets scripts tell a stopped service from a running one, as with `systemctl status`; the
  // report is printed in both cases.
  return running ? 0 : 3;
}

// Writes the chosen directory out as --data-dir, so the unit does not depend on a default being
// found later. Restart=on-failure works together with serve(): a stop that was asked for returns 0
// and stays stopped, while a failed listener returns an error and is started again after 10 s.
CommandResult print_unit(const fs::path& dir) {
  std::error_code ec;
  // Resolves the link to the real path of the running program, so ExecStart does not depend on
  // PATH or on how the program was called.
  const auto program = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(NodeCliError::failed("The path of this program cannot be read."));
  // Both paths go through unit_path(), which can refuse one; in that case no part of the unit is
  // printed.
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

// Each member and its meaning; the defaults are the settings' own.
std::vector<std::pair<std::string, std::string>> member_meanings() {
  const HostedSettings d;
  const tovrel_relay::config::TunnelSettings t;
  // The settings hold milliseconds while the file takes whole seconds, so defaults are shown in
  // the unit the owner writes.
  const auto secs = [](std::chrono::milliseconds ms) { return ms.count() / 1000; };
  return {
      {"public_url",
       "The address the apps reach the service by, which they sign for; their TOVREL_CONNECT_URL is the same. "
       "https://HOST behind a TLS proxy, or http://127.0.0.1:PORT for a service on this machine. Required."},
      {"listen", fmt::format("The address and port the service listens on (default {}). Loopback only, unless "
                             "edge_secret_file is set.",
                             d.listen.text())},
      {"edge_secret_file",
       "The absolute path of a file of 64 hex digits (`openssl rand -hex 32`) that belongs to the service's user and "
       "that no other user reads or writes (mode 0600). With it the service answers only requests that carry the "
       "secret in X-Tovrel-Edge, and may listen beyond loopback. Default: none."},
      {"accounts_per_day",
       fmt::format("New accounts per rolling day (a count, default {}; 0 makes none).", d.accounts_per_day)},
      {"accounts_max", fmt::format("The most accounts the service holds (a count, default {}).", d.accounts_max)},
      {"tunnel", "true runs the node tunnel and the public ingress, so that each computer of an account gets a name under "
                 "node_zone (default false)."},
      {"tunnel_ingress", "The address of the public ingress that serves https://NAME, such as 0.0.0.0:443 (needs "
                         "tunnel; default: none)."},
      {"tunnel_acme", "The address of the ACME http-01 listener that proves the names, such as 0.0.0.0:80 (needs "
                      "tunnel; default: none)."},
      {"node_zone", fmt::format("The DNS zone of the computers' names (default {}).", tovrel::node::tunnel::default_zone())},
      {"tunnel_limits", "An object of the tunnel's limits, each optional:"},
      {"  ping_interval_seconds",
       fmt::format("Seconds between pings on a computer's link (1 to 86400, default {}).", secs(t.ping_interval))},
      {"  link_idle_seconds",
       fmt::format("Seconds without a word from a computer before its link closes (default {}).", secs(t.link_idle))},
      {"  stream_idle_seconds", fmt::format("Seconds a stream may idle before it closes (default {}).", secs(t.stream_idle))},
      {"  answer_timeout_seconds",
       fmt::format("Seconds a computer has to answer a public stream (default {}).", secs(t.answer_timeout))},
      {"  own_streams_per_account",
       fmt::format("Streams open at once from an account to its own computers (default {}).", t.own_streams_per_account)},
      {"  nodes_per_account", fmt::format("Computers of one account with a name (default {}).", t.nodes_per_account)},
      {"  streams_per_grantee",
       fmt::format("Streams open at once from one account granted a computer (default {}).", t.streams_per_grantee)},
      {"  granted_streams_per_account",
       fmt::format("Streams open at once to an account's computers from accounts it granted (default {}).",
                   t.granted_streams_per_account)},
      {"  public_streams_per_account",
       fmt::format("Public streams open at once to an account's computers (default {}).", t.public_streams_per_account)},
      {"  stream_window", fmt::format("Bytes a stream has in flight before its reader takes them (default {}).",
                                      t.stream_window)},
      {"  max_streams", fmt::format("Streams open at once in the whole service (default {}).", t.max_streams)},
      {"  public_share",
       fmt::format("The percentage of max_streams that public streams may take (0 to 90, default {}).", t.public_share)},
      {"  dials_per_minute", fmt::format("New streams per account per minute (default {}).", t.dials_per_minute)},
      {"  public_opens_per_minute",
       fmt::format("New public streams per computer per minute (default {}).", t.public_opens_per_minute)},
  };
}

}  // namespace

// Wraps each meaning at its spaces to a width of 80. A name stands on its own line after 4 spaces.
// Its text starts after 6, or after 8 for a tunnel limit, whose name brings two spaces of its own.
std::string settings_help() {
  constexpr std::size_t kIndent = 4, kWidth = 80;
  std::string out;
  for (const auto& [name, meaning] : member_meanings()) {
    const std::size_t indent = kIndent + (name.starts_with(' ') ? 2 : 0);
    out += std::string(kIndent, ' ') + name + "\n";
    std::string line(indent + 2, ' ');
    std::size_t at = 0;
    while (at < meaning.size()) {
      std::size_t end = meaning.find(' ', at);
      if (end == std::string::npos) end = meaning.size();
      const std::string_view word(meaning.data() + at, end - at);
      // The 1 is the space before the word. With 74 characters in the line, a word of 5 makes 80
      // and stays, while one of 6 makes 81 and starts a new line. A line that holds only its
      // indent is not flushed, so a word too long for the width still goes out, on an overlong
      // line, without a blank one before it.
      if (line.size() + word.size() + 1 > kWidth && line.find_first_not_of(' ') != std::string::npos) {
        out += line + "\n";
        line.assign(indent + 2, ' ');
      }
      if (line.find_first_not_of(' ') != std::string::npos) line += ' ';
      line += word;
      // Steps over the space. After the last word this lands beyond the end, which ends the loop.
      at = end + 1;
    }
    out += line + "\n";
  }
  return out;
}

// Reads an IP address with a port and gives nullopt for anything else. In "[::1]:8445" the "]:" is
// found at 4, so the host is the three characters "::1" and the port text starts at 6.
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
    // Without brackets exactly one colon is allowed, so a bare "::1" is refused instead of being
    // split into a host and a port.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto ip = tovrel::net::IpAddr::parse(host);
  if (!ip || (text.starts_with("[") != ip->is_v6())) return std::nullopt;
  // Leading zeros are refused, so "0" passes and "080" does not. At most five digits keep the
  // number at 99999 or below, so it cannot overflow before the range check.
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
  // The outer result carries a read error; an empty inner value means that there is no file, which
  // gets its own message with a first example.
  if (!*bytes) {
    return std::unexpected(NodeCliError::usage(fmt::format(
        "{} is missing. Write it with at least {{\"public_url\": \"https://connect.example.com\"}}; `{} help` "
        "lists its members.",
        path.string(), kProgram)));
  }
  // The settings choose where the service listens and which secret file it trusts.
  struct stat st {};
  // Another owner, or write permission for the group or others, is refused: 0644 passes and 0664
  // does not. lstat judges the path itself, so a symbolic link is refused too, as its own mode on
  // Linux is 0777.
  if (::lstat(path.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)) {
    return std::unexpected(NodeCliError::usage(fmt::format(
        "{} can be changed by another user. Make it belong to the user that runs the service and writable by that "
        "user alone (`chmod 600 {}`), then start the service again.",
        path.string(), path.string())));
  }
  return parse(**bytes, path);
}

// Turns the bytes into settings or into the first fault found; `path` serves only the messages.
// Ignored members load with a note that serve() prints later. Rules that join two members are
// checked after the loop, so they do not depend on the order in the file.
CliResult<HostedSettings> HostedSettings::parse(std::string_view bytes, const fs::path& path) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(NodeCliError::usage(
        fmt::format("{} is not valid: {} Fix it, then start the service again.", path.string(), why)));
  };
  auto doc = tovrel::json::parse_strict(bytes);
  if (!doc) {
    // The reason is placed in brackets inside a longer sentence, so its own closing full stops are
    // dropped.
    std::string why(tovrel::text::trim_white_space(doc.error().message));
    while (!why.empty() && why.back() == '.') why.pop_back();
    return invalid(fmt::format("it is not JSON ({}).", why));
  }
  if (!doc->is_object()) return invalid("it is one JSON object, such as {\"public_url\": \"https://connect.example.com\"}.");
  HostedSettings out;
  // public_url first: public_origins is read against it.
  if (const auto url = doc->find("public_url"); url != doc->end()) {
    if (auto fault = read_member("public_url", *url, out)) return invalid(*fault);
  }
  for (const auto& [key, value] : doc->items()) {
    if (key == "public_url") continue;
    if (auto fault = read_member(key, value, out)) return invalid(*fault);
  }
  // An empty string in the file ends here too, with the same message as a missing member.
  if (out.public_url.empty()) return invalid("public_url is missing; it is the address the apps reach the service by.");
  if (out.edge_secret_file && !out.edge_secret_file->is_absolute()) {
    return invalid("edge_secret_file must be an absolute path, such as /etc/tovrel/edge.secret.");
  }
  if (!out.tunnel && (out.tunnel_ingress || out.tunnel_acme)) {
    return invalid("tunnel_ingress and tunnel_acme need \"tunnel\": true.");
  }
  if (out.tunnel_limits.public_share > 90) return invalid("tunnel_limits.public_share is a percentage of at most 90.");
  return out;
}

// Accepts exactly 64 characters of 0-9 and a-f, so upper-case digits are refused too. The messages
// name the path and leave the content out.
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
  // One digit repeated is a placeholder, not a secret that a stranger cannot guess.
  if (std::all_of(text.begin(), text.end(), [&](char c) { return c == text.front(); })) {
    return std::unexpected(NodeCliError::usage(fmt::format(
        "The edge secret in {} is one digit repeated, which anyone can guess. Make one with `openssl rand -hex 32`.",
        path.string())));
  }
  return std::move(*secret);
}

// Maps the settings onto a relay's config. Only public_url is checked here; checked_config() goes
// on to check the listeners and the mode, so another caller would have to do the same. The edge
// secret is moved in, and an empty optional means that none is set.
tovrel_relay::config::RelayResult<tovrel_relay::config::RelayConfig> relay_config(
    const fs::path& relay_dir, const HostedSettings& settings, std::optional<tovrel::SecretBytes> edge_secret) {
  auto public_url = tovrel_relay::config::checked_public_url(settings.public_url);
  if (!public_url) return std::unexpected(public_url.error());
  tovrel_relay::config::RelayConfig config;
  config.data_dir = relay_dir;
  config.backups_dir = relay_dir / "backups";
  // The checked form, not the text from the file, is used both here and as service_origin below,
  // so the two agree.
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
  // No route of connect mode makes the small connect teams; their caps stay as they were so
  // that readiness reads as before.
  config.connect_per_day = kRetiredConnectPerDay;
  config.connect_teams_max = kRetiredConnectTeamsMax;
  // What a node serves and a hosted service must not: its sealing key, pushes, team vaults
  // shared through the relay and the MCP sign-in pages of the owner's Mac.
  config.shared_team_vaults = false;
  config.mcp_authorization.reset();
  // status() asks for readiness over this socket; without it the report would lack that part.
  config.operator_socket = true;
  config.edge_secret = std::move(edge_secret);
  return config;
}

CommandResult command(std::span<const std::string> args) {
  static constexpr std::string_view kFlags[] = {"stop", "status", "print-unit"};
  auto options = parse_options(args, {}, kFlags);
  if (!options) return std::unexpected(options.error());
  // Each flag counts as 0 or 1, so a sum above 1 means that two actions were asked for at once.
  // With none of them the call goes on to serve(), which returns only when the service ends.
  const int chosen = static_cast<int>(options->flag("stop")) + static_cast<int>(options->flag("status")) +
                     static_cast<int>(options->flag("print-unit"));
  if (chosen > 1) return std::unexpected(NodeCliError::usage("Give one of --stop, --status and --print-unit."));
  // Refused rather than ignored, so a script is not left expecting JSON from an action that prints
  // none.
  if (options->json && !options->flag("status")) {
    return std::unexpected(NodeCliError::usage(fmt::format("Only `{} relay --status` has --json.", kProgram)));
  }
  // All four actions find the service by this directory, so `--stop` and `--status` need the same
  // --data-dir that the service was started with.
  auto dir = data_dir_for(*options);
  if (!dir) return std::unexpected(dir.error());
  if (options->flag("stop")) return stop_service(*dir);
  if (options->flag("status")) return status(*dir, options->json);
  if (options->flag("print-unit")) return print_unit(*dir);
  return serve(*dir);
}

}  // namespace tovrel_relay::node::hosted
