/*
 * Keeps the remote-access node in step with the open vault and turns its status into what the
 * Agents page shows. frame() first collects the results of finished background tasks; then, when a
 * check is due, it compares what the vault asks for with what the node does, and starts, adopts,
 * maintains or stops it. Reports go the other way: request_status() builds one on a task and
 * take_report() hands it over once. The GUI thread and the tasks share the node and the vault
 * slot, and the slot's mutex is held wherever the vault is read here.
 */
#include "app/desktop_app/node_host.hpp"

#include "vault/device_records/cloud_device_records.hpp"

namespace tovrel::desktop {
namespace {

using ui::agents_page::NodeProblem;
using ui::agents_page::RemoteAccessState;
using ui::agents_page::TailscaleState;

// A code outside this list leaves the problem's kind at its default, and the node's own message is
// still passed on.
NodeProblem problem_of(const node::NodeError& error, std::uint16_t funnel_port) {
  NodeProblem problem;
  problem.message = error.message;
  if (error.code == "no_tailscale") problem.kind = NodeProblem::Kind::TailscaleMissing;
  else if (error.code == "tailscale_not_connected") problem.kind = NodeProblem::Kind::NotConnected;
  else if (error.code == "funnel_policy") problem.kind = NodeProblem::Kind::FunnelBlocked;
  else if (error.code == "funnel_https_public") problem.kind = NodeProblem::Kind::PortPublic;
  else if (error.code == "funnel_port_taken") {
    problem.kind = NodeProblem::Kind::PortTaken;
    problem.port = funnel_port;
    // The other port is offered when the default one is taken; if the node already uses a
    // different port, free_port stays empty.
    if (funnel_port == node::funnel::kDefaultFunnelPort) problem.free_port = node::funnel::kOtherFunnelPort;
  }
  return problem;
}

ui::agents_page::TunnelStatus tunnel_status(const node::tunnel::TunnelState& state) {
  using Kind = ui::agents_page::TunnelStatus::Kind;
  using From = node::tunnel::TunnelState::Kind;
  switch (state.kind) {
    case From::Off: return {Kind::Idle, {}};
    case From::Starting: return {Kind::Starting, {}};
    case From::Online: return {Kind::Up, {}};
    case From::Failed: return {Kind::Lost, state.reason};
    case From::NeedsAccount: return {Kind::Lost, "this computer has no Tovrel Connect account"};
  }
  // Reached just for a value outside the enumerators, since the switch returns for each of them.
  return {Kind::Idle, {}};
}

// The relay route as the node reports it: its switch, its tunnel and the tunnel's name and
// certificate.
ui::agents_page::RelayRouteState relay_route(const node::ConnectRouteStatus& connect) {
  ui::agents_page::RelayRouteState relay;
  relay.switched_on = connect.route_on;
  relay.has_tunnel = connect.tunnel.has_value();
  relay.registration_failure = connect.registration_failure;
  // Both conditions count: a route reported as running without a tunnel still gives false.
  relay.tunnel_running = connect.tunnel && connect.running;
  relay.host = connect.public_name;
  // Without a tunnel, status and certificate_problem stay unset, so the page can tell "no tunnel"
  // from an idle one.
  if (connect.tunnel) {
    relay.status = tunnel_status(connect.tunnel->state);
    if (connect.tunnel->cert.kind == node::tunnel::CertState::Kind::Problem) {
      relay.certificate_problem = connect.tunnel->cert.problem;
    }
  }
  return relay;
}

}  // namespace

RemoteAccessState remote_access_state(const node::NodeStatus& status, std::size_t cloud_agents) {
  RemoteAccessState state;
  state.reported = true;
  // Remote access is the public route: a node that runs for the relay or tailnet route alone
  // does not let cloud agents in.
  state.running = status.running && status.route_on;
  if (std::holds_alternative<node::funnel::Up>(status.tailscale)) state.tailscale = TailscaleState::Running;
  else if (std::holds_alternative<node::funnel::Down>(status.tailscale)) state.tailscale = TailscaleState::NotRunning;
  else state.tailscale = TailscaleState::NotInstalled;
  if (status.problem) state.problem = problem_of(*status.problem, status.funnel_port);
  state.funnel_address = status.mcp_url;
  state.cloud_agents = cloud_agents;
  state.relay = relay_route(status.connect);
  return state;
}

NodeHost::NodeHost(std::shared_ptr<node::Node> node, vault::SharedVaultSlot slot, std::function<void()> wake)
    : node_(std::move(node)), slot_(std::move(slot)), wake_(std::move(wake)) {
  // A Funnel route that an earlier run of the app left behind goes off, once.
  try {
    clear_route_ = NamedThread("tovrel-node-route", [node = node_] { node->clear_stale_route(); });
  } catch (const std::system_error&) {
    // Without the thread the stale route stays until the next start replaces it.
  }
}

NodeHost::~NodeHost() { stop(); }

void NodeHost::stop() {
  // The route cleanup has to end before the node is stopped, so the two do not overlap. joinable()
  // is false if the thread could not be created or was joined already, which lets the destructor
  // call stop() again after an explicit stop.
  if (clear_route_.joinable()) clear_route_.join();
  node_->stop_running();
}

std::optional<RemoteAccessState> NodeHost::take_report() {
  // A finished task is dropped even if it ended without a report, so that request_status() can
  // start a new one. The exchange empties report_, so a report is handed over once.
  if (status_) {
    auto polled = status_->poll();
    if (auto* state = std::get_if<RemoteAccessState>(&polled)) report_ = std::move(*state);
    if (!std::holds_alternative<owner_check::Waiting>(polled)) status_.reset();
  }
  return std::exchange(report_, std::nullopt);
}

void NodeHost::request_status() {
  // One status task runs at a time; a request made meanwhile is covered by the report on its way.
  if (status_) return;
  status_.emplace(owner_check::spawn<RemoteAccessState>(
      [node = node_, slot = slot_] {
        const auto status = node->status(slot);
        std::size_t agents = 0;
        {
          // The slot is locked after node->status() has returned and just for the count. A locked
          // vault or a failed listing leaves the count at 0.
          std::lock_guard lock(slot->mutex);
          if (vault::Vault* vault = slot->usable()) {
            if (auto listed = vault->cloud_agents()) agents = listed->size();
          }
        }
        return remote_access_state(status, agents);
      },
      wake_));
}

NodeHost::Outcome NodeHost::remote_access_off() {
  // A refused change returns before the state below is touched, so an earlier failure and its
  // retry time stay as they were.
  if (auto off = node_->set_route(slot_, false); !off) return std::unexpected(off.error().message);
  start_.reset();
  failure_.reset();
  retry_at_.reset();
  waiting_for_change_ = false;
  return {};
}

NodeHost::Outcome NodeHost::remote_access_on() {
  if (auto on = node_->set_route(slot_, true); !on) return std::unexpected(on.error().message);
  reset_route();
  return {};
}

NodeHost::Outcome NodeHost::set_connect_route(bool on) {
  if (auto saved = node_->set_connect_route(on); !saved) return std::unexpected(saved.error().message);
  reset_route();
  return {};
}

NodeHost::Outcome NodeHost::use_funnel_port(std::uint16_t port) {
  if (auto moved = node_->use_funnel_port(port); !moved) return std::unexpected(moved.error().message);
  reset_route();
  return {};
}

void NodeHost::sync_catalog() {
  if (!node_->is_running()) return;
  (void)owner_check::spawn<bool>([node = node_] { return node->sync_catalog().has_value(); }, wake_);
}

void NodeHost::reset_route() {
  failure_.reset();
  retry_at_.reset();
  waiting_for_change_ = false;
  // Forgetting the last check lets the next frame act at once instead of waiting out
  // kNodeCheckEvery; the wake asks for that frame.
  checked_at_.reset();
  if (wake_) wake_();
}

NodeHost::VaultView NodeHost::look_at_vault() const {
  // The answers are copied out under the lock, so frame() can act on them without holding it. A
  // vault that is locked or has no connection gives the default view, with usable and wanted
  // false.
  VaultView view;
  std::lock_guard lock(slot_->mutex);
  vault::Vault* vault = slot_->usable();
  if (!vault || !vault->connection()) return view;
  view.usable = true;
  view.epoch = vault->epoch();
  view.wanted = node_->may_run_here(*vault).has_value();
  return view;
}

void NodeHost::stop_in_background() {
  if (stop_) return;
  stop_.emplace(owner_check::spawn<bool>(
      [node = node_] {
        node->stop_running();
        return true;
      },
      wake_));
}

void NodeHost::frame(const broker::decide::BrokerContext* broker, MonoTime now) {
  // While a start runs, nothing below happens: a vault locked meanwhile is dealt with after the
  // start has ended.
  if (start_) {
    auto polled = start_->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return;
    if (auto* result = std::get_if<std::expected<void, node::NodeError>>(&polled); result && !*result) {
      failure_ = result->error().message;
      // A failure that may pass sets a time: failing at second 100 allows the next start from
      // second 160. Other failures wait for reset_route(), or for a check that finds the vault
      // locked, the routes unwanted or the broker gone.
      if (node_->retry_soon()) retry_at_ = now + kNodeRetryAfter;
      else waiting_for_change_ = true;
    } else if (!result) {
      // The task's thread ended without a result: not a start, whatever the node says.
      failure_ = std::string(kNodeStartVanished);
      waiting_for_change_ = true;
    } else {
      failure_.reset();
    }
    start_.reset();
    request_status();  // the Agents page shows the outcome at once
  }
  if (stop_) {
    // A new start must not overtake a stop that still runs, so the frame ends here until the stop
    // is done.
    if (std::holds_alternative<owner_check::Waiting>(stop_->poll())) return;
    stop_.reset();
    request_status();
  }
  if (maintain_ && !std::holds_alternative<owner_check::Waiting>(maintain_->poll())) maintain_.reset();
  // With a check at second 10.0, a frame at 10.4 returns here and one at 11.0 goes on.
  if (checked_at_ && now - *checked_at_ < kNodeCheckEvery) return;
  checked_at_ = now;

  const auto view = look_at_vault();
  if (node_->is_running()) {
    if (!view.usable || !view.wanted) return stop_in_background();
    if (node_->serves() != view.epoch) {
      // The same vault locked and unlocked again is served on; another vault is not.
      bool adopted = false;
      if (auto state = node_->shared()) {  // taken before the slot: the two locks never nest
        std::lock_guard lock(slot_->mutex);
        if (vault::Vault* vault = slot_->usable()) adopted = state->adopt(*vault);
      }
      if (!adopted) return stop_in_background();
    }
    // The first check of a running node maintains it at once. Later rounds count 60 seconds from
    // the start of the previous one, and a round that still runs is not doubled.
    if (!maintain_ && (!maintained_at_ || now - *maintained_at_ >= kNodeMaintainEvery)) {
      maintained_at_ = now;
      maintain_.emplace(owner_check::spawn<bool>([node = node_] { return node->maintain(); }, wake_));
    }
    return;
  }
  if (!view.usable || !view.wanted || !broker) {
    waiting_for_change_ = false;  // a later unlock or switch is the change a failure waited for
    // The node decides its runs through the broker; it starts once the broker runs.
    if (view.usable && view.wanted) failure_ = std::string(kNodeWithoutBroker);
    return;
  }
  if (waiting_for_change_ || (retry_at_ && now < *retry_at_)) return;
  retry_at_.reset();
  // The task gets its own clone of the broker context, because the pointer belongs to the caller
  // of frame() and the start outlives that call.
  start_.emplace(owner_check::spawn<std::expected<void, node::NodeError>>(
      [node = node_, slot = slot_, context = broker->clone()] { return node->start(slot, context); }, wake_));
}

}  // namespace tovrel::desktop
