/*
 * Runs the node in the foreground until a stop is asked or its relay fails. `run` lets
 * `Serving::start` bring everything up, then polls a stop flag that it shares with the control
 * part. The start order follows the data: Tailscale's addresses give the origin and the
 * certificate names, the relay's listener is the front's upstream, and the front's port is what
 * Tailscale Serve forwards to. `Serving` takes each part as soon as it runs, so a failure midway
 * stops just what was started. The state file comes last and goes away again in `shutdown`.
 */
#include "node/commands/serve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "common/x509.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"
#include "node/commands/config.hpp"
#include "node/commands/control.hpp"
#include "node/commands/keys.hpp"
#include "node/embedded/embedded.hpp"
#include "node/funnel/funnel.hpp"
#include "node/tailnet/route.hpp"
#include "node/tailnet/serve_tcp.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::node::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the longest a waiting loop sleeps before it looks at the stop flag again.
constexpr auto kStopCheck = 200ms;
constexpr auto kTailscaleRetry = 5s;

// The static is built on first use, so a source can be set before anything else here has run.
// Nothing guards a later change against a reader, so the source has to be set before the node
// starts.
std::function<std::string()>& device_name_source() {
  static std::function<std::string()> source;
  return source;
}

std::string device_name() {
  if (const auto& source = device_name_source()) return source();
  // The buffer starts as zeros and its last byte is never offered to `gethostname`, so even a name
  // cut short stays terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return tovrel::text::remove_controls(host);
  return "Tovrel node";
}

bool contains(const std::vector<tovrel::net::IpAddr>& list, const tovrel::net::IpAddr& addr) {
  return std::find(list.begin(), list.end(), addr) != list.end();
}

NodeCliError front_error(const tovrel::net::tls_front::FrontError& error, std::uint16_t port) {
  const auto text = tovrel::net::tls_front::message(error);
  // Only a failed listen is blamed on the port; other errors would mislead the user with that
  // advice.
  if (std::holds_alternative<tovrel::net::tls_front::ListenError>(error)) {
    return NodeCliError::failed(fmt::format(
        "Port {} is taken: {}. `{} doctor` names the program. Choose another port with `{} up --port N` before the "
        "first pairing.",
        port, text, kProgram, kProgram));
  }
  return NodeCliError::failed("The TLS front did not start: " + text);
}

// Sleeps `total` in steps of the stop check; false when a stop was asked meanwhile.
bool sleep_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  // Counts steps and does not measure time: five seconds are 25 steps of 200 ms, and a total that
  // is no multiple is rounded up. The flag is read before each step and once more after the last.
  for (auto slept = 0ms; slept < total; slept += kStopCheck) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(kStopCheck);
  }
  return !stop.load();
}

std::string joined(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

// The running node; dropping it shuts it down.
class Serving {
 public:
  Serving() = default;
  // The moved-from node holds nothing, so its shutdown stops nothing.
  Serving(Serving&& other) noexcept
      : data_dir_(std::move(other.data_dir_)),
        node_(std::exchange(other.node_, std::nullopt)),
        front_(std::exchange(other.front_, std::nullopt)),
        forward_(std::exchange(other.forward_, std::nullopt)),
        cli_(std::move(other.cli_)),
        control_(std::exchange(other.control_, std::nullopt)),
        state_written_(std::exchange(other.state_written_, false)) {}
  // Assigning over a running node would drop its parts without the ordered shutdown, so a node can
  // only be moved into a new object.
  Serving& operator=(Serving&&) = delete;
  // Also runs after an explicit `shutdown`, which then finds nothing left to stop.
  ~Serving() { shutdown(); }

  // A running node, nothing when a stop came before the node started, or the error.
  static CliResult<std::optional<Serving>> start(const ServeOptions& options, StopFlag stop);
  void shutdown();
  // The relay stopped on its own: one of its listeners failed.
  bool relay_stopped() const { return node_ && node_->stopping(); }

 private:
  fs::path data_dir_;
  std::optional<embedded::EmbeddedNode> node_;
  std::optional<tovrel::net::tls_front::FrontHandle> front_;
  // The public port and the front's local port, set only while a Tailscale Serve forward made by
  // this node is on.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> forward_;
  std::shared_ptr<const tovrel::node::funnel::TailscaleCli> cli_;
  std::optional<Control> control_;
  // Set only after this node wrote its state file, so a start that failed earlier removes no file.
  bool state_written_ = false;
};

std::expected<std::optional<Tailnet>, NodeCliError> wait_for_tailscale(const tovrel::node::funnel::TailscaleCli& cli,
                                                                       bool serve_tcp, const std::atomic<bool>& stop) {
  // Holds the last reason printed. It also tells whether there was a wait at all: a node that
  // finds Tailscale at once prints nothing.
  std::optional<std::string> last_reason;
  for (;;) {
    auto found = tailnet_now(cli, serve_tcp);
    if (found) {
      if (last_reason) print_err(fmt::format("{} serve: Tailscale is up.\n", kProgram));
      return std::optional(std::move(*found));
    }
    // One line per reason: a node waiting for a stopped Tailscale writes it once.
    if (found.error() != last_reason) {
      print_err(fmt::format("{} serve: waiting for Tailscale: {}\n", kProgram, found.error()));
      last_reason = found.error();
    }
    // An empty value means that a stop was asked, which the caller must keep apart from an error.
    if (!sleep_unless_stopped(kTailscaleRetry, stop)) return std::optional<Tailnet>();
  }
}

CliResult<std::optional<Serving>> Serving::start(const ServeOptions& options, StopFlag stop) {
  const fs::path& dir = options.data_dir;
  // The directory must exist before the control part starts in it.
  if (auto ok = config::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  // Started before the wait for Tailscale and given the stop flag, so that a stop can end that
  // wait. Until `serving` holds it, errors return directly, as nothing else has been started.
  auto control = Control::start(dir, stop);
  if (!control) return std::unexpected(control.error());
  Serving serving;
  serving.data_dir_ = dir;
  serving.control_.emplace(std::move(*control));
  // From here on every error goes through this, so the parts started so far are stopped before the
  // caller sees the error.
  const auto fail = [&](NodeCliError error) -> CliResult<std::optional<Serving>> {
    serving.shutdown();
    return std::unexpected(std::move(error));
  };

  auto settings = config::NodeSettings::load(dir);
  if (!settings) return fail(settings.error());
  // The first start of a node makes its key here.
  auto key = keys::load(dir, options.credentials_dir, true);
  if (!key) return fail(key.error());
  serving.cli_ = system_tailscale();
  const bool serve_tcp = settings->route == config::Route::serve_tcp;
  auto tailnet = wait_for_tailscale(*serving.cli_, serve_tcp, *stop);
  if (!tailnet) return fail(tailnet.error());
  // A stop during the wait is not a failure: the parts are shut down and the empty result leads to
  // a normal exit.
  if (!*tailnet) {
    serving.shutdown();
    return std::optional<Serving>();
  }
  const Tailnet& here = **tailnet;

  const std::string origin = config::node_origin(here.ipv4, settings->port);
  if (settings->last_origin != origin) {
    if (settings->last_origin) {
      print_err(
          fmt::format("{} serve: the node origin changed from {} to {}. Every device must pair again: run `{} pair`.\n",
                      kProgram, *settings->last_origin, origin, kProgram));
    }
    settings->last_origin = origin;
    if (auto ok = config::NodeSettings::save(*settings, dir); !ok) return fail(ok.error());
  }

  const std::string name = device_name();
  // Must run before the key is moved into the relay's settings below, since it takes the key's
  // bytes.
  auto certificate =
      tovrel::net::certificate::NodeCertificate::load_or_make(dir / "front", key->key.bytes().bytes(), name,
                                                              here.certificate_names());
  if (!certificate)
    return fail(NodeCliError::failed("The node certificate cannot be loaded: " + certificate.error().message()));
  // Copied as text now, because the certificate itself is moved into the front before the state is
  // written.
  const std::string pin = certificate->pin.text();

  const fs::path relay_dir = dir / "relay";
  if (auto ok = config::ensure_private_dir(relay_dir); !ok) return fail(ok.error());
  auto roots = config::upstream_roots(*settings);
  if (!roots) return fail(roots.error());
  auto worker = config::push_worker(*settings);
  if (!worker) return fail(worker.error());
  // Values go in by position, so their order must match the fields of the struct. Loopback port 0
  // lets the system choose a free port; the address really used is read back from the running
  // relay.
  const config::HeadlessOptions headless{origin,
                                         settings->push_gateway,
                                         std::move(*worker),
                                         tovrel::io::SocketAddr::loopback_v4(0),
                                         settings->port,
                                         std::move(*roots),
                                         tovrel::x509::Certificate{certificate->cert_der}.pem()};
  const std::string key_source(keys::source_word(key->source));
  // The key moves away here; nothing below may read it, which is why its source was turned into a
  // word first.
  auto relay_settings = config::relay_config(relay_dir, std::move(key->key), headless);
  if (!relay_settings) return fail(NodeCliError::failed(relay_settings.error().message));
  auto node = embedded::EmbeddedNode::start(std::move(*relay_settings));
  if (!node) return fail(NodeCliError::failed("The relay of the node did not start: " + node.error().message));
  serving.node_.emplace(std::move(*node));
  const auto tailnet_listen = serving.node_->tailnet_addr();
  if (!tailnet_listen) return fail(NodeCliError::failed("The relay of the node has no tailnet listener."));

  const tovrel::node::tailnet::ServeTcp forward(serving.cli_);
  // Done before a new forward is made. The result is dropped on purpose, so the start goes on
  // whatever it is.
  if (serve_tcp) (void)forward.clear_stale(settings->port, settings->port);
  tovrel::net::tls_front::FrontOptions front;
  front.limits = tovrel::node::tailnet::front_limits(serve_tcp);
  front.addresses = here.addresses;
  // With Tailscale Serve, connections arrive from the local Tailscale daemon, so the front listens
  // on loopback. On the direct route it listens on the machine's own tailnet addresses.
  front.loopback_listen = serve_tcp;
  front.proxy = serve_tcp;
  front.certificate = std::move(*certificate);
  front.upstream = *tailnet_listen;
  // Port 0 lets the system choose, and `bound` tells the result below. The public port stays free
  // for Tailscale Serve; the direct route binds it itself.
  front.port = serve_tcp ? 0 : settings->port;
  auto started = tovrel::net::tls_front::start(std::move(front));
  if (!started) return fail(front_error(started.error(), settings->port));
  serving.front_.emplace(std::move(*started));

  bool without_peer_addresses = false;
  if (serve_tcp) {
    const auto bound = serving.front_->bound();
    // An empty list has no first element to read, so the port is then 0.
    const std::uint16_t local_port = bound.empty() ? 0 : bound.front().port();
    // Comes after the front has started, because the local port is known only then and the forward
    // should lead to a listener that is already there.
    if (auto enabled = forward.enable(settings->port, local_port); !enabled) {
      return fail(NodeCliError::failed(fmt::format(
          "Tailscale Serve did not forward port {}: {} If Tailscale needs root for this, run `sudo tailscale set "
          "--operator=$USER` once.",
          settings->port, enabled.error().message())));
    }
    // Recorded only after success, so `shutdown` does not turn off a forward that was never made.
    serving.forward_ = std::pair(settings->port, local_port);
    without_peer_addresses = forward.without_peer_addresses(settings->port);
  } else {
    // The callback needs its own shared pointer: `serving` is moved out at the end of this
    // function, so a reference into it would dangle.
    auto cli = serving.cli_;
    auto followed = serving.front_->follow(tovrel::node::tailnet::kFollowInterval,
                                           [cli] { return tovrel::node::tailnet::system_addresses(*cli); });
    // Not fatal: the node serves the addresses it has now and only tells the user what to do after
    // a change.
    if (!followed) {
      print_err(
          fmt::format("{} serve: the front does not follow address changes; restart the service after Tailscale "
                      "changes.\n",
                      kProgram));
    }
  }

  // Filled in only when relay, front and forward all run, so a reader of the state file finds the
  // addresses in real use.
  ServeState state;
  state.version = std::string(kVersion);
  state.pid = static_cast<std::uint32_t>(::getpid());
  state.started_at = now_unix();
  state.origin = origin;
  state.port = settings->port;
  state.pin = pin;
  state.route = std::string(config::route_word(settings->route));
  state.serve_without_peer_addresses = serve_tcp && without_peer_addresses;
  for (const auto& addr : serving.front_->bound()) state.bound.push_back(addr.text());
  state.tailnet_listen = tailnet_listen->text();
  state.alternatives = here.alternatives();
  state.name = name;
  state.push_gateway = settings->push_gateway;
  state.key_source = key_source;
  if (auto ok = config::write_private(dir / kStateFile, state.to_json()); !ok) return fail(ok.error());
  serving.state_written_ = true;
  print_err(fmt::format("{} serve: the node is on {} ({}). Pin: {}.\n", kProgram, origin, joined(state.bound), pin));
  // The local object is empty after this move, so its destructor does not stop the node just
  // handed over.
  return std::optional(std::move(serving));
}

// Stops in the reverse direction of the traffic: the front, the forward to it, then the relay
// behind them. The control part goes last, once the node is down and its state file removed. Each
// part is cleared as it stops, so a second call does nothing.
void Serving::shutdown() {
  if (front_) {
    front_->stop();
    front_.reset();
  }
  if (forward_) {
    const tovrel::node::tailnet::ServeTcp forward(cli_);
    // A failure is only printed, as the remaining parts must still be stopped; the message tells
    // the user that the forward outlives the node.
    if (auto off = forward.disable(forward_->first, forward_->second); !off) {
      print_err(fmt::format("{} serve: the Tailscale Serve forward stays on: {}\n", kProgram, off.error().message()));
    }
    forward_.reset();
  }
  if (node_) {
    node_->stop();
    node_.reset();
  }
  if (state_written_) {
    std::error_code ec;
    // The overload with an error code does not throw, which matters because the destructor comes
    // through here. A file that is already gone is no error.
    fs::remove(data_dir_ / kStateFile, ec);
    state_written_ = false;
  }
  if (control_) {
    control_->finish();
    control_.reset();
  }
}

}  // namespace

// An empty function brings back the host name.
void set_device_name(std::function<std::string()> source) { device_name_source() = std::move(source); }

// Leaves out the IPv4 address, which is already the host of the origin. IPv6 gets brackets here,
// the form that a link needs.
std::vector<std::string> Tailnet::alternatives() const {
  std::vector<std::string> out;
  if (dns_name) out.push_back(*dns_name);
  if (ipv6) out.push_back(fmt::format("[{}]", ipv6->text()));
  return out;
}

// Addresses stand without brackets here, unlike in `alternatives`. On the direct route the IPv4
// address comes up twice, once by itself and once from `addresses`, so the receiver must accept
// duplicates.
std::vector<std::string> Tailnet::certificate_names() const {
  std::vector<std::string> out{ipv4.text()};
  if (ipv6) out.push_back(ipv6->text());
  for (const auto& address : addresses) out.push_back(address.text());
  if (dns_name) out.push_back(*dns_name);
  return out;
}

std::shared_ptr<const tovrel::node::funnel::TailscaleCli> system_tailscale() {
  // Programs on the search path come before the built-in places.
  auto programs = on_search_path("tailscale");
  for (auto& place : tovrel::node::funnel::SystemTailscale::default_programs()) programs.push_back(std::move(place));
  return std::make_shared<tovrel::node::funnel::SystemTailscale>(std::move(programs));
}

// One look at Tailscale, without waiting; the error is a sentence for the user. Two parsers read
// the same output: one gives the running state and the addresses, the other the DNS name or the
// reason why it is down.
std::expected<Tailnet, std::string> tailnet_now(const tovrel::node::funnel::TailscaleCli& cli, bool serve_tcp) {
  auto out = cli.run({"status", "--json"});
  if (!out) return std::unexpected(fmt::format("Tailscale is not installed. Install it: {}", kTailscaleInstall));
  const auto self = tovrel::net::tailnet::parse_status(out->stdout_text);
  const auto status = tovrel::node::funnel::parse_status(out->stdout_text);
  if (!self.running) {
    const auto* down = std::get_if<tovrel::node::funnel::Down>(&status);
    return std::unexpected(fmt::format("Tailscale is not connected ({}). Run `sudo tailscale up`.",
                                       down != nullptr ? down->text : "not running"));
  }
  const auto ipv4 = self.ipv4();
  if (!ipv4) return std::unexpected("Tailscale gives this machine no IPv4 address.");
  Tailnet here;
  here.ipv4 = *ipv4;
  if (const auto* up = std::get_if<tovrel::node::funnel::Up>(&status)) here.dns_name = up->name;
  // Tailscale itself accepts the connections on this route, so no local interface needs to hold
  // the addresses. `addresses` stays empty and IPv6 is taken as reported.
  if (serve_tcp) {
    here.ipv6 = self.ipv6();
    return here;
  }
  const auto local = tovrel::net::tailnet::addresses(self.addresses, tovrel::net::tailnet::assigned(self.addresses));
  // The origin is built from the IPv4 address, so the direct route cannot work unless an interface
  // of this machine has it.
  if (!contains(local, *ipv4)) {
    return std::unexpected(fmt::format(
        "No interface of this machine has the Tailscale address {} (userspace networking?). Use `{} up --route "
        "serve-tcp`.",
        ipv4->text(), kProgram));
  }
  here.addresses = local;
  // IPv6 is optional: an address that no interface has is left out, not treated as an error.
  if (auto v6 = self.ipv6(); v6 && contains(local, *v6)) here.ipv6 = v6;
  return here;
}

CommandResult command(std::span<const std::string> args) {
  static constexpr std::string_view kFlags[] = {"stop"};
  auto options = parse_options(args, {}, kFlags);
  if (!options) return std::unexpected(options.error());
  if (options->json) {
    return std::unexpected(NodeCliError::usage(fmt::format("serve has no --json. Use `{} status --json`.", kProgram)));
  }
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  if (options->flag("stop")) {
    auto stopped = stop_running(*dir, kStopWait);
    if (!stopped) return std::unexpected(stopped.error());
    // Both outcomes exit with 0, since the node is not running afterwards in either case.
    print_err(*stopped ? fmt::format("{}: the node stopped.\n", kProgram)
                       : fmt::format("{}: the node is not running.\n", kProgram));
    return 0;
  }
  ServeOptions serve{*dir, std::nullopt};
  // systemd sets this variable to an absolute path for a unit with credentials. Anything else,
  // including an empty value, is ignored, and the key then comes from the data directory.
  if (const char* creds = std::getenv("CREDENTIALS_DIRECTORY"); creds != nullptr && creds[0] == '/') {
    serve.credentials_dir = fs::path(creds);
  }
  return run(serve);
}

CommandResult run(const ServeOptions& options) {
  // Shared ownership, because the control part holds the flag as well as this loop.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto serving = Serving::start(options, stop);
  if (!serving) return std::unexpected(serving.error());
  if (!*serving) {
    print_err(fmt::format("{} serve: stopped before the node started.\n", kProgram));
    return 0;
  }
  while (!stop->load() && !(*serving)->relay_stopped()) std::this_thread::sleep_for(kStopCheck);
  // Read before the shutdown, so that a stop arriving while the parts go down cannot make a failed
  // relay look like a normal end.
  const bool asked = stop->load();
  (*serving)->shutdown();
  // A node whose relay stopped serves nothing: it ends as failed, so that its service restarts it.
  if (!asked) return std::unexpected(NodeCliError::failed("The relay of the node stopped: a listener failed."));
  print_err(fmt::format("{} serve: stopped.\n", kProgram));
  return 0;
}

}  // namespace tovrel_relay::node::serve
