/*
 * Starts, watches and stops the one node that serves the unlocked vault. start reads the settings,
 * finds the routes, opens the key, starts the backend, opens the routes and the host thread, and
 * only then publishes the whole as running_; stop_running takes it out again and tears it down.
 * start_mutex_ keeps starts, stops and port changes apart, and stop_requests_ tells a start in
 * progress to give up. generation_ numbers the nodes, so a caller can stop just the one it looked
 * at. Slow work runs outside the vault and state locks, so the vault's epoch is compared again
 * afterwards.
 */
#include "node/node.hpp"

#include <fstream>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/socket.hpp"
#include "common/text.hpp"
#include "companion/membership.hpp"
#include <fmt/format.h>
#include "node/host/loop.hpp"
#include "questions/feed_build.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/device_records/cloud_device_records.hpp"

#ifndef TOVREL_DEFAULT_PUSH_GATEWAY
#define TOVREL_DEFAULT_PUSH_GATEWAY "https://push.tovrel.app"
#endif

namespace tovrel::node {
namespace {

using Result = std::expected<void, NodeError>;

NodeError locked_while_starting() {
  return NodeError::make("vault_locked", "The vault was locked while the node started.");
}
NodeError route_off() { return NodeError::make("route_off", "Remote access is off (Bouncer > Agents)."); }
NodeError unreadable_setting() { return NodeError::make("vault_error", "The vault cannot be read for the node."); }
NodeError connect_unavailable() {
  return NodeError::make("connect_unavailable", "Tovrel Connect did not register this computer yet. Tovrel tries again.");
}

constexpr std::string_view kPublicRouteOff = "The public route for cloud agents is off: ";
constexpr std::string_view kConnectSealLabel = "tovrel-node-connect-v1";
constexpr std::size_t kMaxOriginBytes = 300;

// "https://" and a host with its port, in the characters an address of the tailnet uses.
bool storable_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme) || origin.size() > kMaxOriginBytes || origin.size() == kScheme.size()) return false;
  return std::all_of(origin.begin() + kScheme.size(), origin.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
}

// A small file of the node directory, whole; empty when it cannot be read.
std::string small_file(const std::filesystem::path& path) {
  return files::read_text_file(path, 4096, false).value_or(std::string());
}

// A port in a small file of the node directory: decimal, one leading "+" allowed.
std::optional<std::uint16_t> read_port(const std::filesystem::path& path) {
  const std::string body = small_file(path);
  auto digits = text::trim_white_space(body);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Five digits at most keep std::stoul from overflowing; 70000 gets through here and fails the
  // range test below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = std::stoul(std::string(digits));
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool write_text(const std::filesystem::path& path, std::string_view body) {
  // The text goes to a temporary file beside the target and is then renamed over it, so a reader
  // finds the old content or the new, not half of it. The inner block closes the stream before the
  // rename.
  const auto temp = path.parent_path() / (path.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    if (!out || !(out << body) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

// Call it with the slot's mutex held, and use the pointer only while it is held. Null means that
// no open vault can be used now.
vault::Vault* usable_vault(vault::VaultSlot& slot) {
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection()) return nullptr;
  return vault;
}

// These codes concern the public route. start and status use them to decide whether an error
// counts as a problem of remote access.
bool route_problem(const NodeError& error) {
  return error.code == "no_tailscale" || error.code == "tailscale_not_connected" || error.code.starts_with("funnel_");
}

// The public listener's port: random in 49152 to 65535, stepping past ports in use.
std::expected<std::uint16_t, NodeError> free_public_port() {
  auto seed = random_bytes(4);
  if (!seed) return std::unexpected(NodeError::make("node_failed", "No randomness."));
  std::uint16_t r = static_cast<std::uint16_t>((*seed)[0] | ((*seed)[1] << 8));
  for (int i = 0; i < kPortTries; ++i) {
    // Setting the top two bits puts any value in the range: 0x1234 becomes 0xD234, port 53812. The
    // step may wrap around in 16 bits, because the next pass sets the bits again.
    const auto port = static_cast<std::uint16_t>(r | 0xC000);
    if (io::listen_loopback(io::SocketAddr::loopback_v4(port))) return port;  // closed again at once
    r = static_cast<std::uint16_t>(r + kPortStep);
  }
  return std::unexpected(NodeError::make("node_failed", "No free port for the public listener of the node."));
}

}  // namespace

NodeOptions NodeOptions::platform(std::shared_ptr<const backend::NodeBackend> backend) {
  NodeOptions options;
  options.dir = paths::desktop_node_dir();
  options.backend = std::move(backend);
  std::shared_ptr<platform::SecretService> service = platform::make_session_secret_service();
  // A service without an access group is treated like no service at all, so the key goes to the
  // key file.
  if (service && service->access_group()) {
    options.keys = std::make_shared<master_key::SecretServiceStore>(std::move(service));
  } else {
    options.keys = std::make_shared<master_key::NoKeychain>();
  }
  options.tailscale = std::make_shared<funnel::SystemTailscale>();
  options.push_gateway = TOVREL_DEFAULT_PUSH_GATEWAY;
  return options;
}

Node::Node(NodeOptions options)
    : options_(std::move(options)),
      funnel_port_(std::make_shared<std::atomic<std::uint16_t>>(funnel::kDefaultFunnelPort)),
      funnel_(options_.tailscale, funnel_port_) {
  // funnel_ shares this atomic, so a port stored here or later in use_funnel_port reaches it too.
  // Any value but the two known ports is ignored, and the default stays.
  if (auto port = read_port(options_.dir / "funnel-port");
      port && (*port == funnel::kDefaultFunnelPort || *port == funnel::kOtherFunnelPort)) {
    funnel_port_->store(*port);
  }
}

// Stops the node while the members that the teardown and the connects callback use still exist.
Node::~Node() { stop_running(); }

std::expected<void, NodeError> Node::start(const vault::SharedVaultSlot& slot,
                                           const broker::decide::BrokerContext& broker) {
  Result started;
  std::optional<std::uint64_t> outdated;
  {
    std::lock_guard start(start_mutex_);
    // Both counters are read before the settings are, so a switch at any later moment of this
    // start shows as a difference.
    const std::uint64_t changes = route_changes_.load();
    const std::uint64_t before = generation_.load();
    started = start_inner(slot, broker);
    // Success clears the flag, and so does an error that has nothing to do with the public route.
    questions::feed::REMOTE_ACCESS_PROBLEM.store(!started && route_problem(started.error()));
    {
      std::lock_guard notes(notes_mutex_);
      if (started) notes_.error.reset();
      else notes_.error = started.error();
    }
    // A new generation shows that this call built a node, and a new change count that a switch
    // came meanwhile. If they go from 7 to 8 and from 3 to 4, node 8 is outdated. It is stopped
    // after this block, because stop_running takes start_mutex_ itself.
    if (started && generation_.load() != before && route_changes_.load() != changes) outdated = generation_.load();
  }
  // A switch came while this start ran on the settings before it: the node it built goes, and
  // the app's next start builds the one the owner asked for.
  if (outdated) stop_running(outdated);
  return started;
}

// stop_running raises the counter before it waits for start_mutex_. The start that holds the mutex
// calls this between its slow steps, so it ends early instead of finishing a node that is to be
// stopped at once.
Result Node::stop_check() const {
  if (stop_requests_.load() != 0) {
    return std::unexpected(NodeError::make("node_stopped", "The node was stopped while it started."));
  }
  return {};
}

void Node::note_line(std::string line) {
  std::lock_guard lock(notes_mutex_);
  notes_.lines.push_back(std::move(line));
}

// Remembers which local port Funnel was pointed at, so that a later start or clear_stale_route can
// find a route left from an earlier run. A failed write does not stop the start.
void Node::note_target(std::uint16_t port) const {
  (void)write_text(options_.dir / "funnel-target", std::to_string(port));
}

std::optional<std::uint16_t> Node::last_target() const { return read_port(options_.dir / "funnel-target"); }

// True only when this call opened a new key and an older node was moved aside for it. Once opened,
// the key stays in key_, so later starts do not ask the key store again.
std::expected<bool, NodeError> Node::open_key() {
  std::lock_guard lock(key_mutex_);
  if (key_) return false;
  auto opened = master_key::open_key(*options_.keys, options_.dir);
  if (!opened) return std::unexpected(opened.error());
  std::lock_guard notes(notes_mutex_);
  notes_.key_in_file = opened->source == master_key::KeySource::File;
  if (opened->retired) notes_.lost = true;
  const bool retired = opened->retired.has_value();
  key_.emplace(std::move(opened->key), opened->source);
  return retired;
}

void Node::connects_changed() const {
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // Copied under the lock and called after it, so the callback may take callback_mutex_ itself
    // without a deadlock.
    callback = on_connects_;
  }
  if (callback) callback();
}

void Node::record(host::Shared& shared, vault::agents::NewActivity row) const {
  // A row that cannot be written does not undo what the owner did.
  shared.with_vault([&](vault::Vault& vault) { (void)vault.record_activity_for_items(row, {}); });
}

void Node::teardown(Running& running) const {
  if (auto node = running.shared->take_node()) node->stop();
  // A start that failed before the host thread was spawned has nothing to join, hence the test.
  if (running.host.joinable()) running.host.join();
}

// Runs under start_mutex_, held by start. Until the backend runs, an error can simply return;
// after that the node must be stopped first, and once running is filled the fail helper undoes the
// parts. A node that already runs counts as success.
Result Node::start_inner(const vault::SharedVaultSlot& slot, const broker::decide::BrokerContext& broker) {
  {
    std::lock_guard lock(state_mutex_);
    if (running_) return {};
  }
  if (auto ok = stop_check(); !ok) return ok;
  const std::optional<tunnel::ConnectSetup> connect = connect_wanted();

  // The vault's snapshot for this attempt.
  VaultState state;
  {
    // The lock covers only this copy of the settings, since the steps that follow are slow. The
    // epoch is kept so that later steps can tell whether the same vault is still open.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = usable_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    auto read = vault->cloud_node_setting();
    if (!read) return std::unexpected(unreadable_setting());
    state.setting = std::move(*read);
    if (!state.setting.route_on && !state.setting.tailnet_on && !connect) return std::unexpected(route_off());
    // The port is chosen once and saved, so later starts use the same one and a Funnel route can
    // keep its target.
    if (state.setting.route_on && !state.setting.port) {
      auto port = free_public_port();
      if (!port) return std::unexpected(port.error());
      if (!vault->update_cloud_node(vault::cloud::NodeInt::Port, *port)) return std::unexpected(unreadable_setting());
      state.setting.port = *port;
    }
    if (auto membership = relay::membership::questions_membership(*vault); membership && *membership) {
      // Decides later whether a changed address or certificate is worth a note to pair again.
      state.pinned = (*membership)->pin.has_value();
    }
    state.path = vault->path();
    state.epoch = vault->epoch();
  }
  const vault::cloud::CloudNodeSetting& setting = state.setting;
  const std::uint16_t port = setting.route_on ? *setting.port : 0;
  const std::uint16_t tailnet_port = setting.tailnet_port.value_or(kDefaultTailnetPort);
  const std::string push_gateway = setting.push_gateway.value_or(options_.push_gateway);
  {
    std::lock_guard lock(notes_mutex_);
    notes_.lines.clear();
  }

  // Funnel serves cloud agents; when another route is wanted too, the node goes on without it.
  std::optional<std::string> dns_name;
  if (setting.route_on) {
    std::optional<NodeError> down;
    const auto tailscale = funnel_.status();
    if (std::holds_alternative<funnel::Missing>(tailscale)) {
      down = funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotInstalled));
    } else if (const auto* not_up = std::get_if<funnel::Down>(&tailscale)) {
      down = funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotConnected, not_up->text));
    } else {
      dns_name = std::get<funnel::Up>(tailscale).name;
    }
    if (down) {
      // A missing Funnel ends the start only if no other route is wanted. Otherwise it becomes a
      // note, and the empty dns_name switches off the Funnel steps below.
      if (!setting.tailnet_on && !connect) return std::unexpected(*down);
      note_line(std::string(kPublicRouteOff) + down->message);
    }
  }
  std::optional<tailnet::TailnetHere> here;
  if (setting.tailnet_on) {
    auto found = tailnet::find(*options_.tailscale);
    // Unlike Funnel, a tailnet that is switched on but not found ends the start, even if another
    // route is wanted.
    if (!found) return std::unexpected(found.error());
    here = std::move(*found);
  }
  if (auto ok = stop_check(); !ok) return ok;

  auto opened = open_key();
  if (!opened) return std::unexpected(opened.error());
  // The key is new and the node starts empty, so the agents of the older one no longer exist in
  // it.
  if (*opened) forget_agents(slot, state.epoch);
  if (auto ok = stop_check(); !ok) return ok;
  SecretText key;
  {
    std::lock_guard lock(key_mutex_);
    // A copy, so that the rest of the start does not hold key_mutex_.
    key = key_->first.clone();
  }

  std::optional<ConnectName> named;
  std::shared_ptr<const net::sealed_key::SealKey> seal;
  std::optional<std::string> connect_origin;
  if (connect) {
    auto made = connect_registration(*connect, key);
    if (!made) return std::unexpected(made.error());
    named = std::move(*made);
    // The tunnel gets a key derived under its own label, not the master key itself.
    auto derived = net::sealed_key::SealKey::derive(key.bytes().bytes(), kConnectSealLabel);
    if (!derived) return std::unexpected(NodeError::make("node_key", "the node master key is too short"));
    seal = std::make_shared<const net::sealed_key::SealKey>(std::move(*derived));
    // Without a registered name connect_origin stays empty; maintain notices when the tunnel
    // learns one and stops the node for a new start.
    if (named->registration && !named->registration->public_name.empty()) {
      connect_origin = "https://" + named->registration->public_name;
    }
  }

  // Where the node is reached: Funnel first, then Tovrel Connect, then the tailnet.
  std::optional<std::string> tailnet_origin;
  if (here) tailnet_origin = fmt::format("https://{}:{}", here->ipv4.text(), tailnet_port);
  else if (connect && setting.node_origin) tailnet_origin = setting.node_origin;
  else if (connect_origin) tailnet_origin = fmt::format("{}:{}", *connect_origin, tailnet_port);
  std::string origin;
  const bool via_funnel = dns_name.has_value();
  if (via_funnel) origin = funnel_.origin(*dns_name);
  else if (connect_origin && setting.route_on) origin = *connect_origin;
  else if (tailnet_origin) origin = *tailnet_origin;
  else return std::unexpected(connect ? connect_unavailable() : route_off());

  backend::NodeConfig config;
  config.dir = options_.dir;
  config.key = key.clone();
  config.origin = origin;
  if (via_funnel && setting.route_on && connect_origin && *connect_origin != origin) config.origins = {*connect_origin};
  // Both conditions include route_on, so port is the saved port here and not the 0 used while the
  // route is off.
  if (via_funnel || (setting.route_on && connect_origin)) config.public_listener = io::SocketAddr::loopback_v4(port);
  std::optional<backend::NodeTailnet> tailnet;
  if (tailnet_origin) {
    tailnet.emplace();
    tailnet->origin = *tailnet_origin;
    if (!push_gateway.empty()) tailnet->push_gateway = push_gateway;
    // Port 0 lets the system pick a free port; start_route reads the real address back from
    // tailnet_addr.
    tailnet->listen = io::SocketAddr::loopback_v4(0);
  }
  auto started = options_.backend->start_on_tailnet(std::move(config), std::move(tailnet));
  if (!started) {
    // Funnel may still point at this port from an earlier run, and nothing would answer there now.
    if (dns_name) (void)funnel_.disable(port);
    return std::unexpected(started.error());
  }
  std::unique_ptr<backend::RunningNode> node = std::move(*started);

  // The team that serves this vault; a team the node lost means its agents are gone too.
  std::string team;
  // The saved team is kept only if the node still has it. Otherwise a new team is made and its id
  // saved in the vault for the next start.
  if (setting.team_id && node->has_team(*setting.team_id)) {
    team = *setting.team_id;
  } else {
    if (setting.team_id) {
      forget_agents(slot, state.epoch);
      std::lock_guard lock(notes_mutex_);
      notes_.lost = true;
    }
    auto made = node->create_team(std::string(kTeamName));
    if (!made) {
      node->stop();
      return std::unexpected(made.error());
    }
    team = std::move(*made);
    bool saved = false;
    {
      std::lock_guard lock(slot->mutex);
      vault::Vault* vault = usable_vault(*slot);
      // The vault may have been locked or changed since the snapshot, and the team must not be
      // written into another one. A team that cannot be saved ends the start, or the next start
      // would make one more.
      if (vault && vault->epoch() == state.epoch) saved = vault->set_cloud_node_team(team).has_value();
    }
    if (!saved) {
      node->stop();
      return std::unexpected(locked_while_starting());
    }
  }

  // Taken before the pointer moves into Shared. The move changes the owner, not the object, so the
  // reference holds while Shared keeps the node.
  backend::RunningNode& running_node = *node;
  Running running;
  running.shared =
      std::make_shared<host::Shared>(std::move(node), team, slot, state.path, broker.clone(), state.epoch, origin);
  running.shared->set_connects_callback([this] { connects_changed(); });
  running.port = port;
  running.connect_origin = connect_origin;
  // Ends a start that already has parts. Funnel is disabled only if this start enabled it, which
  // funnel_on records.
  auto fail = [&](NodeError error) -> Result {
    stop_parts(running);
    if (running.funnel_on) (void)funnel_.disable(port);
    return std::unexpected(std::move(error));
  };
  if (auto ok = stop_check(); !ok) return fail(ok.error());
  // Done before this start opens its routes, so a failed refresh ends the start before they exist.
  if (auto pushed = running.shared->refresh(); !pushed) return fail(pushed.error());

  if (here) {
    auto route = start_route(running_node, std::move(*here), key, tailnet_port, state.pinned);
    if (!route) return fail(route.error());
    running.route.emplace(std::move(*route));
    note_origin(slot, state, running.route->origin());
  }
  if (via_funnel) {
    // The port noted by an earlier start goes along with the new one, and the new one is noted
    // only after success.
    auto enabled = funnel_.enable(port, last_target());
    if (enabled) {
      note_target(port);
      running.funnel_on = true;
    } else {
      // Ends the start unless the tailnet route is already up; then the failure is only a note.
      if (!running.route) return fail(funnel::funnel_error(enabled.error()));
      note_line(std::string(kPublicRouteOff) + funnel::funnel_error(enabled.error()).message);
    }
  }

  auto host = host::spawn(running.shared);
  if (!host) return fail(NodeError::make("node_failed", "The host thread of the node did not start."));
  running.host = std::move(*host);

  bool same_vault = false;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = usable_vault(*slot);
    // The routes and the host thread took time, so the epoch is compared once more before the node
    // is published.
    same_vault = vault && vault->epoch() == state.epoch;
  }
  if (!same_vault) return fail(locked_while_starting());
  if (auto ok = stop_check(); !ok) return fail(ok.error());

  if (connect && named && seal) {
    // Copied first, because the next statement moves the certificate into the tunnel.
    const net::pin::Pin pin = named->certificate.pin;
    tunnel::Tunnel parts{*connect,          options_.dir, options_.device_name, std::move(named->certificate),
                         running_node.tailnet_addr(), running_node.public_addr(), seal};
    auto opened_tunnel = tunnel::Tunnel::start(std::move(parts));
    if (opened_tunnel) {
      running.tunnel.emplace(std::move(*opened_tunnel));
      // Without a tailnet route this app's own relay client reaches the node on this computer.
      const auto local = running_node.local_route_addr();
      // pairing is set only if the local route was accepted, so stop_running clears just the
      // routes that were set here.
      if (!running.route && local && tailnet_origin && options_.routes.set &&
          options_.routes.set(*tailnet_origin, *local)) {
        running.pairing = ConnectPairing{*tailnet_origin, options_.device_name, pin};
      }
    } else {
      note_line("The tunnel to Tovrel Connect did not start: " + opened_tunnel.error());
    }
  }

  // fetch_add returns the old value, so the first node after 7 gets 8. The number moves only for a
  // node that is complete, which is what start relies on.
  running.generation = generation_.fetch_add(1) + 1;
  std::lock_guard lock(state_mutex_);
  running_.emplace(std::move(running));
  return {};
}

std::expected<tailnet::TailnetRoute, NodeError> Node::start_route(backend::RunningNode& node, tailnet::TailnetHere here,
                                                                  const SecretText& key, std::uint16_t port,
                                                                  bool pinned) {
  // The request below also uses this address in place of a missing local route address, so it must
  // exist.
  if (!node.tailnet_addr()) {
    return std::unexpected(NodeError::make("node_failed", "The relay of the node has no tailnet listener."));
  }
  auto certificate =
      tailnet::certificate(options_.dir, key.bytes().bytes(), options_.device_name, here.certificate_names());
  if (!certificate) return std::unexpected(certificate.error());
  // Without a pin in the vault, a new certificate surprises nobody and needs no note.
  if (certificate->is_new && pinned) {
    note_line("The node certificate of this computer is new, so its pin changed. Pair your iPhone again.");
  }
  if (auto ok = stop_check(); !ok) return std::unexpected(ok.error());
  tailnet::StartRequest request{std::move(certificate->certificate),
                                options_.device_name,
                                node.tailnet_addr(),
                                node.local_route_addr().value_or(*node.tailnet_addr()),
                                std::move(here),
                                options_.tailscale,
                                read_port(options_.dir / "serve-tcp-port"),
                                port,
                                options_.routes};
  auto route = tailnet::TailnetRoute::start(std::move(request));
  if (!route) return std::unexpected(route.error());
  // Saved so that the next start can hand the same port back to the route through the request
  // above.
  if (const auto serve = route->serve()) (void)write_text(options_.dir / "serve-tcp-port", std::to_string(serve->second));
  return route;
}

void Node::note_origin(const vault::SharedVaultSlot& slot, const VaultState& state, const std::string& origin) {
  const auto& saved = state.setting.node_origin;
  // Nothing to do for the same address. Otherwise a pinned vault gets a note with both addresses,
  // and a storable origin is saved for later starts that use Connect without a tailnet route.
  if (saved == origin) return;
  if (saved && state.pinned) {
    note_line("The address of this computer on the tailnet changed from " + *saved + " to " + origin +
              ". Pair your iPhone again.");
  }
  if (!storable_origin(origin)) return;
  std::lock_guard lock(slot->mutex);
  vault::Vault* vault = usable_vault(*slot);
  if (vault && vault->epoch() == state.epoch) (void)vault->update_cloud_node(vault::cloud::NodeText::NodeOrigin, origin);
}

// Shared by a failed start and a normal stop, so each part may be absent.
void Node::stop_parts(Running& running) const {
  // The route goes first: the node behind it is stopped next.
  if (running.route) running.route->stop_front();
  teardown(running);
  running.route.reset();  // clears the local route it set
}

void Node::stop_running(std::optional<std::uint64_t> generation) {
  // Raised before the wait, so that a start in progress sees it in stop_check, and lowered once
  // the mutex is held, so that the next start is not refused. It is a count because several stops
  // may wait at once.
  stop_requests_.fetch_add(1);
  std::lock_guard start(start_mutex_);
  stop_requests_.fetch_sub(1);
  std::optional<Running> taken;
  {
    std::lock_guard lock(state_mutex_);
    // With a generation given, a newer node stays untouched. The node is moved out under
    // state_mutex_ and torn down after it, so status and shared do not wait for the teardown.
    if (running_ && (!generation || *generation == running_->generation)) {
      taken.emplace(std::move(*running_));
      running_.reset();
    }
  }
  if (!taken) return;
  // The tunnel closes first and the sessions end next, both while the node behind them still
  // exists.
  if (taken->tunnel) taken->tunnel->stop();
  host::end_all_sessions(*taken->shared, "the node stopped");
  stop_parts(*taken);
  if (taken->pairing && options_.routes.clear) options_.routes.clear(taken->pairing->origin);
  if (taken->funnel_on) {
    // Turned off only if Funnel still serves this node's port; a route that someone else set in
    // the meantime stays.
    if (auto state = funnel_.serve_state(taken->port); state && std::holds_alternative<funnel::Ours>(state->route)) {
      (void)funnel_.turn_off();
    }
  }
}

bool Node::is_running() const {
  std::lock_guard lock(state_mutex_);
  return running_.has_value();
}

std::optional<std::uint64_t> Node::generation() const {
  std::lock_guard lock(state_mutex_);
  if (!running_) return std::nullopt;
  return running_->generation;
}

// The caller becomes a co-owner, so the object outlives a stop that happens during its use.
std::shared_ptr<host::Shared> Node::shared() const {
  std::lock_guard lock(state_mutex_);
  return running_ ? running_->shared : nullptr;
}

std::optional<vault::Epoch> Node::serves() const {
  auto state = shared();
  if (!state) return std::nullopt;
  return state->epoch();
}

bool Node::adopt(vault::Vault& vault) {
  auto state = shared();
  return state && state->adopt(vault);
}

// Empty when the node is stopped, when the audit cannot be read and when the run has no rows; the
// caller cannot tell these apart.
std::vector<backend::AuditRow> Node::run_audit(std::uint64_t run) const {
  std::vector<backend::AuditRow> rows;
  if (auto state = shared()) {
    state->with_node([&](backend::RunningNode& node, const std::string& team) {
      if (auto audit = node.recent_audit(team, run, 500)) rows = std::move(*audit);
    });
  }
  return rows;
}

NodeStatus Node::status(const vault::SharedVaultSlot& slot) const {
  NodeStatus status;
  // Asked before any lock is taken, so a slow answer does not block the vault or a start.
  status.tailscale = funnel_.status();
  status.funnel_port = funnel_port();
  {
    std::lock_guard lock(slot->mutex);
    if (vault::Vault* vault = usable_vault(*slot)) {
      if (auto setting = vault->cloud_node_setting()) {
        status.route_on = setting->route_on;
        status.port = setting->port;
      }
    }
  }
  std::shared_ptr<host::Shared> state;
  bool funnel_on = false;
  {
    std::lock_guard lock(state_mutex_);
    status.running = running_.has_value();
    if (running_) {
      state = running_->shared;
      funnel_on = running_->funnel_on;
    }
  }
  // A relay whose listener failed serves nothing: the node has stopped, and its error says why.
  std::optional<NodeError> failed;
  // Asked through the shared pointer after state_mutex_ is released.
  if (state) state->with_node([&](backend::RunningNode& node, const std::string&) { failed = node.failure(); });
  if (failed) status.running = false;
  if (status.route_on) {
    // A node on Funnel names its own origin. Otherwise the address is built from the current
    // Tailscale name, so it can be shown before the node runs.
    if (funnel_on) status.mcp_url = state->origin() + "/mcp";
    else if (const auto* up = std::get_if<funnel::Up>(&status.tailscale)) {
      status.mcp_url = funnel_.origin(up->name) + "/mcp";
    }
  }
  Notes notes;
  {
    std::lock_guard lock(notes_mutex_);
    notes = notes_;
  }
  status.key_in_file = notes.key_in_file;
  if (notes.error) status.lines.push_back(notes.error->message);
  if (failed) status.lines.push_back(failed->message);
  if (notes.lost) {
    status.lines.push_back(
        "The node lost its key or the team of this vault, so Tovrel started it empty. Add your cloud agents again.");
  }
  if (notes.key_in_file) {
    status.lines.push_back(
        "The node key is a file in the Tovrel folder, because Tovrel cannot use the Secret Service here.");
  }
  if (state) {
    for (const auto& [id, reason] : state->left_out()) {
      status.lines.push_back("Item " + std::to_string(id) + " is not offered to cloud agents: " + reason + ".");
    }
  }
  if (status.route_on) {
    status.lines.push_back(
        "The name of this computer is in public certificate logs while the route is on. The computer must stay awake and the "
        "vault unlocked for each run.");
  }
  status.lines.insert(status.lines.end(), notes.lines.begin(), notes.lines.end());
  if (status.route_on) {
    // The error of the last start is the problem only if it concerns the route and no node runs.
    // In other cases the current state of Tailscale decides.
    if (notes.error && !status.running && route_problem(*notes.error)) {
      status.problem = notes.error;
    } else if (std::holds_alternative<funnel::Missing>(status.tailscale)) {
      status.problem = funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotInstalled));
    } else if (const auto* down = std::get_if<funnel::Down>(&status.tailscale)) {
      status.problem =
          funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotConnected, down->text));
    }
  }
  if (status.problem) status.route_problem = RouteProblem::of(*status.problem, status.funnel_port);
  // Set here as well as in start, so a problem that appears between two starts reaches the feed
  // with the next status call.
  questions::feed::REMOTE_ACCESS_PROBLEM.store(status.problem.has_value());
  status.tailnet = tailnet_status(slot);
  status.connect = connect_status();
  return status;
}

// Stops a node whose addresses no longer match what it was started with. True means that no node
// runs now and the app should start one. The state is copied under the lock and checked without
// it, so the checks may be slow.
bool Node::maintain() {
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  bool funnel_on = false;
  std::string origin;
  std::optional<std::pair<std::string, std::uint16_t>> route;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (!running_) return false;
    if (running_->tunnel) {
      const auto name = running_->tunnel->status().public_name;
      // A node that started without a Connect name compares against the empty string, so the first
      // name it learns counts as a change.
      if (name && "https://" + *name != running_->connect_origin.value_or("")) changed = true;
    }
    generation = running_->generation;
    port = running_->port;
    funnel_on = running_->funnel_on;
    origin = running_->shared->origin();
    if (running_->route) route.emplace(running_->route->origin(), running_->route->port());
  }
  if (!changed && funnel_on) {
    const auto now = funnel_.status();
    const auto* up = std::get_if<funnel::Up>(&now);
    // Tailscale being down or missing counts as a change, just like another name.
    if (!up || funnel_.origin(up->name) != origin) changed = true;
    if (!changed) {
      auto state = funnel_.serve_state(port);
      changed = !state || !std::holds_alternative<funnel::Ours>(state->route);
    }
  }
  if (!changed && route) {
    // The tailnet gave this computer another address: the route's origin names the old one.
    if (auto here = tailnet::find(*options_.tailscale)) {
      changed = fmt::format("https://{}:{}", here->ipv4.text(), route->second) != route->first;
    }
  }
  if (!changed) return false;
  // The generation keeps this from stopping a newer node that replaced the checked one; the result
  // is then false.
  stop_running(generation);
  return !is_running();
}

bool Node::retry_soon() const {
  std::lock_guard lock(notes_mutex_);
  if (!notes_.error) return false;
  // Conditions outside the app that can pass without the owner doing anything here. Other errors,
  // such as a locked vault, give false.
  static constexpr std::string_view kPassing[] = {"no_tailscale",       "tailscale_not_connected", "tailscale_no_address",
                                                  "tailnet_port_taken", "tailnet_serve_failed",    "connect_unavailable"};
  for (const auto code : kPassing) {
    if (notes_.error->code == code) return true;
  }
  return false;
}

std::expected<void, NodeError> Node::set_route(const vault::SharedVaultSlot& slot, bool on) {
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = usable_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    auto setting = vault->cloud_node_setting();
    // A setting that cannot be read counts as changed, so the switch still gets its activity row.
    const bool changed = !setting || setting->route_on != on;
    if (!vault->update_cloud_node(vault::cloud::NodeInt::RouteOn, on ? 1 : 0)) {
      return std::unexpected(NodeError::make("vault_error", "The route setting cannot be saved."));
    }
    if (changed) {
      vault::agents::NewActivity row;
      row.operation = on ? "remote access on" : "remote access off";
      row.decision = vault::agents::ActivityDecision::Allow;
      row.reason = on ? "Remote access is on: remote agents can reach this computer through Tailscale Funnel while it is "
                        "awake and the vault is unlocked. Every remote run still asks you."
                      : "Remote access is off: no remote agent reaches this computer.";
      (void)vault->record_activity_for_items(row, {});
    }
  }
  // Counted after the setting is saved. A start that read the older setting then finds the count
  // changed at its end and stops its own node.
  route_changes_.fetch_add(1);
  if (on) {
    {
      std::lock_guard lock(state_mutex_);
      // A node that already serves through Funnel needs no restart, and without a node there is
      // nothing to stop. A node on other routes alone is stopped, so that the next start adds the
      // public route.
      if (!running_ || running_->funnel_on) return {};
    }
    stop_running();
    return {};
  }
  {
    std::lock_guard lock(notes_mutex_);
    notes_.error.reset();
  }
  questions::feed::REMOTE_ACCESS_PROBLEM.store(false);
  // Called even when no node runs, because it also makes a start in progress give up.
  stop_running();
  return {};
}

std::expected<void, NodeError> Node::use_funnel_port(std::uint16_t port) {
  if (port != funnel::kDefaultFunnelPort && port != funnel::kOtherFunnelPort) {
    return std::unexpected(NodeError::make("invalid_port", "Funnel takes only port 8443 or 10000."));
  }
  // Held to the end, so no start can begin between the check and the change of the port.
  std::lock_guard start(start_mutex_);
  if (is_running()) {
    return std::unexpected(NodeError::make("node_running", "Turn remote access off before you change its port."));
  }
  // The file is written before the atomic changes, so a failed save leaves both at the old port.
  if (!master_key::ensure_private_dir(options_.dir) ||
      !write_text(options_.dir / "funnel-port", std::to_string(port))) {
    return std::unexpected(NodeError::make("node_failed", "The port cannot be saved."));
  }
  funnel_port_->store(port);
  {
    std::lock_guard lock(notes_mutex_);
    notes_.error.reset();
  }
  questions::feed::REMOTE_ACCESS_PROBLEM.store(false);
  return {};
}

std::expected<void, NodeError> Node::set_connect_route(bool on) {
  const auto file = options_.dir / "connect-route";
  bool saved = false;
  if (on) {
    saved = master_key::ensure_private_dir(options_.dir) && write_text(file, "on\n");
  } else {
    std::error_code ec;
    // Removing a file that does not exist is not an error, so switching off twice succeeds.
    std::filesystem::remove(file, ec);
    saved = !ec;
  }
  if (!saved) return std::unexpected(NodeError::make("node_failed", "The Tovrel Connect route cannot be saved."));
  route_changes_.fetch_add(1);
  {
    std::lock_guard lock(notes_mutex_);
    notes_.error.reset();
  }
  // A start still in progress is not interrupted here; it finds route_changes_ raised at its end
  // and stops its own node.
  if (is_running()) stop_running();
  return {};
}

bool Node::connect_route_on() const {
  // A missing or unreadable file reads as empty and so means off.
  const std::string body = small_file(options_.dir / "connect-route");
  return text::trim_white_space(body) == "on";
}

std::expected<void, NodeError> Node::sync_catalog() {
  auto state = shared();
  if (!state) return std::unexpected(NodeError::make("node_stopped", "The node is not running."));
  auto pushed = state->refresh();
  if (!pushed) return std::unexpected(pushed.error());
  return {};
}

// Takes down a Funnel route that an earlier run left behind when it ended without stop_running.
// The noted target tells which port to look for, and a running node keeps its route.
void Node::clear_stale_route() {
  std::lock_guard start(start_mutex_);
  if (is_running()) return;
  const auto target = last_target();
  if (!target) return;
  if (auto state = funnel_.serve_state(*target); state && std::holds_alternative<funnel::Ours>(state->route)) {
    (void)funnel_.turn_off();
  }
}

}  // namespace tovrel::node
