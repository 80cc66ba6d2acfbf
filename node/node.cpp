#include "node/node.hpp"

#include <fstream>

#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/socket.hpp"
#include "common/text.hpp"
#include "node/host/loop.hpp"
#include "questions/feed_build.hpp"
#include "vault/agents/activity.hpp"
#include "vault/devices/cloud_device_records.hpp"

#ifndef TOVREL_DEFAULT_PUSH_GATEWAY
#define TOVREL_DEFAULT_PUSH_GATEWAY "https://push.tovrel.app"
#endif

namespace tovrel::node {
namespace {

using Result = std::expected<void, NodeError>;

NodeError vault_locked() { return NodeError::make("vault_locked", "The vault is locked."); }
NodeError locked_while_starting() {
  return NodeError::make("vault_locked", "The vault was locked while the node started.");
}
NodeError route_off() { return NodeError::make("route_off", "Remote access is off (Bouncer > Agents)."); }
NodeError unreadable_setting() { return NodeError::make("vault_error", "The vault cannot be read for the node."); }

// A port in a small file of the node directory: decimal, one leading "+" allowed.
std::optional<std::uint16_t> read_port(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto digits = text::trim_white_space(body);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = std::stoul(std::string(digits));
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool write_text(const std::filesystem::path& path, std::string_view body) {
  const auto temp = path.parent_path() / (path.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    if (!out || !(out << body) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

vault::Vault* usable_vault(vault::VaultSlot& slot) {
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection()) return nullptr;
  return vault;
}

bool route_problem(const NodeError& error) {
  return error.code == "no_tailscale" || error.code == "tailscale_not_connected" || error.code.starts_with("funnel_");
}

// The public listener's port: random in 49152 to 65535, stepping past ports in use.
std::expected<std::uint16_t, NodeError> free_public_port() {
  auto seed = random_bytes(4);
  if (!seed) return std::unexpected(NodeError::make("node_failed", "No randomness."));
  std::uint16_t r = static_cast<std::uint16_t>((*seed)[0] | ((*seed)[1] << 8));
  for (int i = 0; i < kPortTries; ++i) {
    const auto port = static_cast<std::uint16_t>(r | 0xC000);
    if (io::listen_loopback(io::SocketAddr::loopback_v4(port))) return port;  // closed again at once
    r = static_cast<std::uint16_t>(r + kPortStep);
  }
  return std::unexpected(NodeError::make("node_failed", "No free port for the public listener of the node."));
}

}  // namespace

NodeOptions NodeOptions::platform(std::shared_ptr<const backend::NodeBackend> backend) {
  NodeOptions options;
  options.dir = paths::data_dir() / "node";
  options.backend = std::move(backend);
  std::shared_ptr<platform::SecretService> service = platform::make_session_secret_service();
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
  if (auto port = read_port(options_.dir / "funnel-port");
      port && (*port == funnel::kDefaultFunnelPort || *port == funnel::kOtherFunnelPort)) {
    funnel_port_->store(*port);
  }
}

Node::~Node() { stop_running(); }

std::expected<void, NodeError> Node::start(const vault::SharedVaultSlot& slot,
                                           const broker::decide::BrokerContext& broker) {
  std::lock_guard start(start_mutex_);
  auto started = start_inner(slot, broker);
  questions::feed::REMOTE_ACCESS_PROBLEM.store(!started && route_problem(started.error()));
  std::lock_guard notes(notes_mutex_);
  if (started) notes_.error.reset();
  else notes_.error = started.error();
  return started;
}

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

void Node::note_target(std::uint16_t port) const {
  (void)write_text(options_.dir / "funnel-target", std::to_string(port));
}

std::optional<std::uint16_t> Node::last_target() const { return read_port(options_.dir / "funnel-target"); }

Result Node::open_key() {
  std::lock_guard lock(key_mutex_);
  if (!key_) {
    auto opened = master_key::open_key(*options_.keys, options_.dir);
    if (!opened) return std::unexpected(opened.error());
    std::lock_guard notes(notes_mutex_);
    notes_.key_in_file = opened->source == master_key::KeySource::File;
    if (opened->retired) notes_.lost = true;
    key_.emplace(std::move(opened->key), opened->source);
  }
  return {};
}

void Node::connects_changed() const {
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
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
  if (running.host.joinable()) running.host.join();
}

Result Node::start_inner(const vault::SharedVaultSlot& slot, const broker::decide::BrokerContext& broker) {
  {
    std::lock_guard lock(state_mutex_);
    if (running_) return {};
  }
  if (auto ok = stop_check(); !ok) return ok;

  // The vault's snapshot for this attempt.
  std::filesystem::path vault_path;
  vault::Epoch epoch{};
  vault::cloud::CloudNodeSetting setting;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = usable_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    auto read = vault->cloud_node_setting();
    if (!read) return std::unexpected(unreadable_setting());
    setting = std::move(*read);
    // The tailnet route and the Tovrel Connect route are not part of this build, so only
    // the public route serves.
    if (!setting.route_on) return std::unexpected(route_off());
    if (!setting.port) {
      auto port = free_public_port();
      if (!port) return std::unexpected(port.error());
      if (!vault->update_cloud_node(vault::cloud::NodeInt::Port, *port)) return std::unexpected(unreadable_setting());
      setting.port = *port;
    }
    vault_path = vault->path();
    epoch = vault->epoch();
  }
  const std::uint16_t port = *setting.port;
  {
    std::lock_guard lock(notes_mutex_);
    notes_.lines.clear();
  }

  const auto tailscale = funnel_.status();
  if (std::holds_alternative<funnel::Missing>(tailscale)) {
    return std::unexpected(funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotInstalled)));
  }
  if (const auto* down = std::get_if<funnel::Down>(&tailscale)) {
    return std::unexpected(
        funnel::funnel_error(funnel::FunnelError::of(funnel::FunnelError::Kind::NotConnected, down->text)));
  }
  const std::string dns_name = std::get<funnel::Up>(tailscale).name;
  if (auto ok = stop_check(); !ok) return ok;

  if (auto opened = open_key(); !opened) return std::unexpected(opened.error());
  bool retired = false;
  {
    std::lock_guard lock(notes_mutex_);
    retired = notes_.lost;
  }
  if (auto ok = stop_check(); !ok) return ok;

  backend::NodeConfig config;
  config.dir = options_.dir;
  {
    std::lock_guard lock(key_mutex_);
    config.key = key_->first.clone();
  }
  config.origin = funnel_.origin(dns_name);
  config.public_listener = io::SocketAddr::loopback_v4(port);
  auto started = options_.backend->start_on_tailnet(std::move(config), std::nullopt);
  if (!started) {
    (void)funnel_.disable(port);
    return std::unexpected(started.error());
  }
  std::unique_ptr<backend::RunningNode> node = std::move(*started);

  // The team that serves this vault; a team the node lost means its agents are gone too.
  std::string team;
  if (setting.team_id && node->has_team(*setting.team_id)) {
    team = *setting.team_id;
  } else {
    if (setting.team_id || retired) {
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
      if (vault && vault->epoch() == epoch) {
        // Agents of a lost team cannot reach the new one: the vault forgets them, and the
        // reset's route switch goes back on, since the owner left remote access on.
        if (setting.team_id) {
          (void)vault->reset_cloud_node();
          (void)vault->update_cloud_node(vault::cloud::NodeInt::RouteOn, 1);
        }
        saved = vault->set_cloud_node_team(team).has_value();
      }
    }
    if (!saved) {
      node->stop();
      return std::unexpected(locked_while_starting());
    }
  }

  Running running;
  running.shared = std::make_shared<host::Shared>(std::move(node), team, slot, vault_path, broker.clone(), epoch,
                                                  funnel_.origin(dns_name));
  running.shared->set_connects_callback([this] { connects_changed(); });
  running.port = port;
  auto fail = [&](NodeError error) -> Result {
    teardown(running);
    if (running.funnel_on) (void)funnel_.disable(port);
    return std::unexpected(std::move(error));
  };
  if (auto ok = stop_check(); !ok) return fail(ok.error());
  if (auto pushed = running.shared->refresh(); !pushed) return fail(pushed.error());

  auto enabled = funnel_.enable(port, last_target());
  if (!enabled) return fail(funnel::funnel_error(enabled.error()));
  note_target(port);
  running.funnel_on = true;

  auto host = host::spawn(running.shared);
  if (!host) return fail(NodeError::make("node_failed", "The host thread of the node did not start."));
  running.host = std::move(*host);

  bool same_vault = false;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = usable_vault(*slot);
    same_vault = vault && vault->epoch() == epoch;
  }
  if (!same_vault) return fail(locked_while_starting());
  if (auto ok = stop_check(); !ok) return fail(ok.error());

  running.generation = generation_.fetch_add(1) + 1;
  std::lock_guard lock(state_mutex_);
  running_.emplace(std::move(running));
  return {};
}

void Node::stop_running(std::optional<std::uint64_t> generation) {
  stop_requests_.fetch_add(1);
  std::lock_guard start(start_mutex_);
  stop_requests_.fetch_sub(1);
  std::optional<Running> taken;
  {
    std::lock_guard lock(state_mutex_);
    if (running_ && (!generation || *generation == running_->generation)) {
      taken = std::move(running_);
      running_.reset();
    }
  }
  if (!taken) return;
  host::end_all_sessions(*taken->shared, "the node stopped");
  teardown(*taken);
  if (taken->funnel_on) {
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
  if (status.route_on) {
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
  if (notes.lost) {
    status.lines.push_back(
        "The node lost its key or the team of this vault, so Tovrel started it empty. Add your cloud agents again.");
  }
  if (notes.key_in_file) {
    status.lines.push_back("The node key is a file in the Tovrel folder, because this build cannot use the Keychain.");
  }
  if (state) {
    for (const auto& [id, reason] : state->left_out()) {
      status.lines.push_back("Item " + std::to_string(id) + " is not offered to cloud agents: " + reason + ".");
    }
  }
  if (status.route_on) {
    status.lines.push_back(
        "The name of this Mac is in public certificate logs while the route is on. The Mac must stay awake and the "
        "vault unlocked for each run.");
  }
  status.lines.insert(status.lines.end(), notes.lines.begin(), notes.lines.end());
  if (status.route_on) {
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
  questions::feed::REMOTE_ACCESS_PROBLEM.store(status.problem.has_value());
  return status;
}

bool Node::maintain() {
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  std::string origin;
  {
    std::lock_guard lock(state_mutex_);
    if (!running_ || !running_->funnel_on) return false;
    generation = running_->generation;
    port = running_->port;
    origin = running_->shared->origin();
  }
  bool changed = false;
  const auto now = funnel_.status();
  const auto* up = std::get_if<funnel::Up>(&now);
  if (!up || funnel_.origin(up->name) != origin) changed = true;
  if (!changed) {
    auto state = funnel_.serve_state(port);
    changed = !state || !std::holds_alternative<funnel::Ours>(state->route);
  }
  if (!changed) return false;
  stop_running(generation);
  return !is_running();
}

bool Node::retry_soon() const {
  std::lock_guard lock(notes_mutex_);
  if (!notes_.error) return false;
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
    const bool changed = !setting || setting->route_on != on;
    if (!vault->update_cloud_node(vault::cloud::NodeInt::RouteOn, on ? 1 : 0)) {
      return std::unexpected(NodeError::make("vault_error", "The route setting cannot be saved."));
    }
    if (changed) {
      vault::agents::NewActivity row;
      row.operation = on ? "remote access on" : "remote access off";
      row.decision = vault::agents::ActivityDecision::Allow;
      row.reason = on ? "Remote access is on: remote agents can reach this Mac through Tailscale Funnel while it is "
                        "awake and the vault is unlocked. Every remote run still asks you."
                      : "Remote access is off: no remote agent reaches this Mac.";
      (void)vault->record_activity_for_items(row, {});
    }
  }
  if (on) {
    {
      std::lock_guard lock(state_mutex_);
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
  stop_running();
  return {};
}

std::expected<void, NodeError> Node::use_funnel_port(std::uint16_t port) {
  if (port != funnel::kDefaultFunnelPort && port != funnel::kOtherFunnelPort) {
    return std::unexpected(NodeError::make("invalid_port", "Funnel takes only port 8443 or 10000."));
  }
  std::lock_guard start(start_mutex_);
  if (is_running()) {
    return std::unexpected(NodeError::make("node_running", "Turn remote access off before you change its port."));
  }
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
    std::filesystem::remove(file, ec);
    saved = !ec;
  }
  if (!saved) return std::unexpected(NodeError::make("node_failed", "The Tovrel Connect route cannot be saved."));
  {
    std::lock_guard lock(notes_mutex_);
    notes_.error.reset();
  }
  if (is_running()) stop_running();
  return {};
}

bool Node::connect_route_on() const {
  std::ifstream in(options_.dir / "connect-route");
  if (!in) return false;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::trim_white_space(body) == "on";
}

std::expected<void, NodeError> Node::sync_catalog() {
  auto state = shared();
  if (!state) return std::unexpected(NodeError::make("node_stopped", "The node is not running."));
  auto pushed = state->refresh();
  if (!pushed) return std::unexpected(pushed.error());
  return {};
}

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
