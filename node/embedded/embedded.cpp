/*
 * Runs a relay inside the app's process and presents it through the app's node interface. Starting
 * turns the app's settings into a relay configuration, creates the database when there is none,
 * and wraps the running relay in an `EmbeddedNode`. Operations on a team first resolve its id to a
 * core, then call the relay's functions and convert their rows and errors into the app's records.
 * Releasing or denying a run ends by reading it back, so the answer is the stored state. Listener
 * errors go into a record shared with the relay's callback, and after `stop()` the hub is gone.
 */
#include "node/embedded/embedded.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "node/embedded/operations.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/oauth/consent.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::embedded {
namespace {

namespace backend = tovrel::node::backend;
using tovrel::node::NodeError;

// A waiting host looks again at least this often, so that it notices expiries.
constexpr auto kWaitRound = std::chrono::milliseconds(500);
constexpr auto kLongestWait = std::chrono::seconds(3600);

// There is no default case, so a compiler can warn when a relay status is added without a mapping.
// A value outside the enum is reported as ended rather than as pending or ready.
backend::RunStatus status_of(api::RunStatus status) {
  switch (status) {
    case api::RunStatus::pending: return backend::RunStatus::pending;
    case api::RunStatus::ready: return backend::RunStatus::ready;
    case api::RunStatus::denied: return backend::RunStatus::denied;
    case api::RunStatus::timed_out: return backend::RunStatus::timed_out;
    case api::RunStatus::ended: return backend::RunStatus::ended;
  }
  return backend::RunStatus::ended;
}

// Reads the run again after a decision instead of assuming its result. Callers pass the time they
// decided at, so both steps see the same instant.
NodeResult<backend::RunState> settled_state(server::Core& core, std::uint64_t run, std::uint64_t now) {
  auto row = server::host::embedded_run(core, ids::RunId(run), now);
  if (!row) return std::unexpected(node_error(row.error()));
  return state_of(*row);
}

// The origin of the run's proxy address: the one its agent connected through, when the node
// has several.
std::string session_origin(server::hub::Hub& hub, server::Core& core, std::uint64_t run) {
  const auto origins = hub.config().public_origins();
  const std::string primary = origins.empty() ? hub.config().public_url : origins.front();
  // With one origin or none there is nothing to choose between, so the database lookup is skipped.
  if (origins.size() <= 1) return primary;
  // Keeps three results apart: a database error, no such run (an empty optional) and the agent's
  // id. The first two both lead to the primary origin below, so a failed lookup does not stop a
  // release.
  auto agent = core.store()->with([&](tovrel::sql::Connection& conn) -> error::RelayResult<std::optional<std::int64_t>> {
    auto stmt = conn.prepare("SELECT agent_id FROM run WHERE id = ?1");
    if (!stmt) return std::unexpected(server::store::db(stmt.error()));
    stmt->bind(1, clamp_i64(run));
    auto found = stmt->step();
    if (!found) return std::unexpected(server::store::db(found.error()));
    if (!*found) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(stmt->column_int(0));
  });
  if (!agent || !*agent) return primary;
  auto origin = server::oauth::agent_origin(hub, core, unsigned_of(**agent));
  if (!origin || !*origin) return primary;
  return **origin;
}

}  // namespace

error::RelayResult<EmbeddedNode> EmbeddedNode::start(config::RelayConfig config) {
  if (auto ok = config.check_listeners(); !ok) return std::unexpected(ok.error());
  struct stat st {};
  // `lstat` looks at the entry itself, so a symbolic link with this name counts as an existing
  // database and is not initialized over.
  if (::lstat((config.data_dir / "relay.db").c_str(), &st) != 0) {
    if (auto ok = server::Relay::init_empty(config); !ok) return std::unexpected(ok.error());
  }
  // The app keeps running when a listener fails: the node keeps the relay's error for the
  // window instead of ending the process as the self-hosted node does.
  auto failed = std::make_shared<Failure>();
  server::ServeOptions options;
  // The callback and the returned node share ownership of the record, so it stays valid whichever
  // of them goes first. The first error is kept and later ones are dropped.
  options.on_failure = [failed](const error::RelayError& error) {
    std::lock_guard lock(failed->mutex);
    if (!failed->error) failed->error = error;
  };
  auto relay = server::Relay::start(std::move(config), std::move(options));
  if (!relay) return std::unexpected(relay.error());
  return EmbeddedNode(std::move(*relay), std::move(failed));
}

std::optional<tovrel::node::NodeError> EmbeddedNode::failure() const {
  std::lock_guard lock(failed_->mutex);
  if (!failed_->error) return std::nullopt;
  return node_error(*failed_->error);
}

// A malformed id and an unknown team give the same `not_found` answer.
error::RelayResult<server::CoreHandle> EmbeddedNode::core(std::string_view team) const {
  const auto id = ids::TeamId::parse(team);
  server::CoreHandle found = id ? hub_->team(*id) : nullptr;
  if (!found) return tovrel::fail("not_found", "No such team.");
  return found;
}

NodeResult<std::vector<tovrel::node::backend::PendingConnect>> EmbeddedNode::pending_connects() const {
  auto waiting = server::oauth::pending(*hub_->directory().store(), now_unix());
  if (!waiting) return std::unexpected(node_error(waiting.error()));
  std::vector<tovrel::node::backend::PendingConnect> out;
  for (auto& view : *waiting) {
    // Filled by position, so the order must follow the fields of `PendingConnect`. Several
    // neighbours have the same type, and swapping two of them would still compile.
    out.push_back({std::move(view.id), std::move(view.client_id), std::move(view.client_name),
                   std::move(view.match_code), view.created_at, view.expires_at, std::move(view.redirect_uri)});
  }
  return out;
}

NodeResult<void> EmbeddedNode::decide_connect(const std::string& id,
                                              const std::optional<tovrel::node::backend::ConnectGrant>& grant) const {
  std::optional<server::oauth::AgentRef> decision;
  if (grant) {
    // The team is resolved before the decision is made, so a grant for an unknown team leaves the
    // request waiting. Without a grant `decision` stays empty, which denies.
    auto team = core(grant->team);
    if (!team) return std::unexpected(node_error(team.error()));
    decision = server::oauth::AgentRef{(*team)->id().str(), grant->agent};
  }
  if (auto decided = server::oauth::decide(*hub_, id, decision, now_unix()); !decided) {
    return std::unexpected(node_error(decided.error()));
  }
  return {};
}

NodeResult<std::vector<backend::PendingRun>> EmbeddedNode::wait_pending(const std::string& team,
                                                                        std::chrono::seconds timeout) const {
  auto found = core(team);
  if (!found) return std::unexpected(node_error(found.error()));
  auto& core = **found;
  auto& directory = *hub_->directory().store();
  // The cap is applied before the addition, so a huge timeout cannot overflow the clock's finer
  // unit: 7200 s becomes 3600 s.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestWait);
  // Taken once before the loop as the baseline. A change of the connect requests is measured from
  // the start of this call, not from the previous round.
  auto first_mark = server::oauth::pending_mark(directory, now_unix());
  if (!first_mark) return std::unexpected(node_error(first_mark.error()));
  for (;;) {
    // Read before the queries. A change that arrives while they run is then already past `seen`
    // when the wait begins, and is not slept through.
    const std::uint64_t seen = core.notifier().version();
    const std::uint64_t now = now_unix();
    // Comes before the list is read, so the list reflects whatever maintenance changed.
    if (auto kept = server::approvals::maintenance(core, now); !kept) return std::unexpected(node_error(kept.error()));
    auto requests = server::host::embedded_requests(core, now);
    if (!requests) return std::unexpected(node_error(requests.error()));
    auto mark = server::oauth::pending_mark(directory, now);
    if (!mark) return std::unexpected(node_error(mark.error()));
    if (!requests->empty() || *mark != *first_mark) {
      std::vector<backend::PendingRun> runs;
      for (auto& request : *requests) runs.push_back(pending_run(std::move(request)));
      return runs;
    }
    // Checked after the look, so a timeout of zero still looks once. With 1.2 s left and no news,
    // the waits last at most 500, 500 and about 200 ms. A core that stops or closes also ends the
    // wait with an empty list, not an error.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || core.stopping() || core.closed()) return {};
    (void)core.notifier().wait_past(
        seen, std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(left, kWaitRound));
  }
}

NodeResult<backend::RunState> EmbeddedNode::release(const std::string& team, std::uint64_t run,
                                                    std::vector<backend::NodeSecret> values,
                                                    const std::string& reason) const {
  auto found = core(team);
  if (!found) return std::unexpected(node_error(found.error()));
  std::vector<tovrel::SecretText> secrets;
  // Moved in order, because the values belong to the run's items by position.
  for (auto& value : values) secrets.push_back(std::move(value.value));
  values.clear();
  const std::uint64_t now = now_unix();
  // The origin is worked out before the release begins and falls back to the primary one, so it
  // adds no failure of its own.
  auto released = server::host::release_values_at(**found, ids::RunId(run), std::move(secrets), reason,
                                                  session_origin(*hub_, **found, run), now);
  // Values that did not check deny the run; its state says so.
  if (!released && released.error().code != "release_invalid") return std::unexpected(node_error(released.error()));
  return settled_state(**found, run, now);
}

NodeResult<backend::RunState> EmbeddedNode::deny(const std::string& team, std::uint64_t run,
                                                 const std::string& reason) const {
  auto found = core(team);
  if (!found) return std::unexpected(node_error(found.error()));
  const std::uint64_t now = now_unix();
  // The denial is attributed to the embedded host, not to a team member. Unlike in `release`, an
  // error of any code goes back to the caller.
  const server::approvals::Denier host{server::approvals::DeniedBy::EmbeddedHost, ids::MemberId(0), {}, nullptr};
  auto denied = server::approvals::deny(**found, host, ids::RunId(run), reason, now);
  if (!denied) return std::unexpected(node_error(denied.error()));
  return settled_state(**found, run, now);
}

NodeResult<backend::RunState> EmbeddedNode::run_state(const std::string& team, std::uint64_t run) const {
  auto found = core(team);
  if (!found) return std::unexpected(node_error(found.error()));
  return settled_state(**found, run, now_unix());
}

// Takes the request by value so that its strings and lists can be moved out; `run` refers into
// that same object.
backend::PendingRun pending_run(server::host::EmbeddedRequest request) {
  auto& run = request.run;
  backend::PendingRun out;
  out.agent = std::move(request.agent);
  for (auto& item : request.items) out.items.push_back({std::move(item.uid), std::move(item.name), std::move(item.env_name)});
  out.command = std::move(run.command);
  out.purpose = std::move(run.purpose);
  out.flags = std::move(run.flags);
  out.note = std::move(run.note);
  out.user_request = std::move(run.user_request);
  out.cwd = std::move(run.cwd);
  out.run_id = run.id.value;
  out.agent_id = run.agent_id.value;
  out.ttl_secs = run.ttl_secs;
  out.created_at = run.created_at;
  // No expiry becomes 0, so a reader must test for 0 before comparing with the clock, or the run
  // would look long overdue.
  out.expires_at = run.expires_at.value_or(0);
  out.ask = request.ask;
  return out;
}

// Also filled by position: the two optional times come first and share a type, so swapping them
// would go unnoticed by the compiler.
backend::RunState state_of(const server::approvals::RunRow& run) {
  return backend::RunState{run.decided_at, run.session_expires_at, run.note, run.code, run.id.value,
                           status_of(run.status)};
}

// The relay stops before the hub is let go. Operations that reach the hub use it without a null
// check, so they must not follow; `failure()` reads just its own record.
void EmbeddedNode::stop() {
  relay_.stop();
  hub_.reset();
}

NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> EmbeddedRelay::start(
    tovrel::node::backend::NodeConfig config) const {
  return start_on_tailnet(std::move(config), std::nullopt);
}

NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> EmbeddedRelay::start_on_tailnet(
    tovrel::node::backend::NodeConfig settings, std::optional<tovrel::node::backend::NodeTailnet> tailnet) const {
  config::EmbeddedInputs inputs;
  inputs.data_dir = settings.dir;
  // Moved rather than copied, so the key does not stay behind in `settings`.
  inputs.master_key = std::move(settings.key);
  inputs.public_url = settings.origin;
  inputs.public_listener = settings.public_listener;
  // Without a tailnet these inputs keep their defaults, which is how `start` uses this method.
  if (tailnet) {
    inputs.node_origin = tailnet->origin;
    inputs.push_gateway = tailnet->push_gateway;
    inputs.tailnet_listener = tailnet->listen;
    inputs.team_routes = tailnet->flag;
  }
  auto config = config::RelayConfig::embedded(std::move(inputs));
  if (!config) return std::unexpected(node_error(config.error()));
  auto with_origins = config::RelayConfig::with_public_origins(std::move(*config), settings.origins);
  if (!with_origins) return std::unexpected(node_error(with_origins.error()));
  // Set after both configuration steps, so the backend's own timeouts replace whatever those steps
  // chose.
  with_origins->upstream.connect_timeout = upstream_.connect_timeout;
  with_origins->upstream.request_timeout = upstream_.io_timeout;
  auto node = EmbeddedNode::start(std::move(*with_origins));
  if (!node) return std::unexpected(node_error(node.error()));
  return std::make_unique<EmbeddedNode>(std::move(*node));
}

}  // namespace tovrel_relay::embedded
