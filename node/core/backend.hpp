// The seam between the desktop app's node core and a relay node: `NodeBackend` starts a
// node, `RunningNode` is one that runs. The node core knows the relay only through these
// traits and the records that cross them; the in-process relay implements both. A running
// node's operations may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "node/error.hpp"

namespace tovrel::node::backend {

template <class T>
using NodeResult = std::expected<T, NodeError>;

struct NodeConfig {
  std::filesystem::path dir;  // holds "relay.db" and the team stores
  SecretText key;             // 64 lower-case hex characters
  std::string origin;
  std::vector<std::string> origins;
  std::optional<io::SocketAddr> public_listener;
};

struct NodeTailnet {
  std::string origin;
  std::optional<std::string> push_gateway;
  io::SocketAddr listen;  // loopback; the TLS front forwards tailnet traffic here
  bool flag = false;      // the node's team routes
};

// One credential of the vault's cloud catalogue, as the node's team keeps it.
struct CatalogItem {
  std::string uid;
  std::string name;
  std::string env_name;
  std::vector<std::string> hosts;
  std::string environment;
  std::optional<std::string> provider;
  std::optional<std::string> risk;
  std::optional<std::string> scope;
  std::optional<std::string> reversibility;
  bool allow_broad_host = false;
};

struct CatalogSyncCounts {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t archived = 0;
  std::uint64_t unchanged = 0;
  bool operator==(const CatalogSyncCounts&) const = default;
};

using NodeAgentId = std::uint64_t;

struct NewCloudAgent {
  std::string name;
  std::vector<std::string> item_uids;
  // A bearer token that lives this many days; none for the later choice, where the agent
  // connects through OAuth and gets no token now.
  std::optional<std::uint32_t> token_days;
};

struct CreatedAgent {
  NodeAgentId id = 0;
  std::optional<SecretText> token;  // the token choice only
  std::uint64_t token_expires_at = 0;
};

struct AgentAccess {
  bool token_live = false;
  std::int64_t token_expires_at = 0;  // as stored
  bool revoked = false;
  std::optional<std::uint64_t> connected_since;
  std::optional<std::uint64_t> connection_expires_at;
  std::optional<std::string> client_id;
};

struct NodeDevice {
  std::uint64_t device_id = 0;
  std::string device_name;
  std::uint64_t member_id = 0;
  std::string member_name;
  std::string member_role;
  bool key_holder = false;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  bool push = false;  // a push handle that has not failed
};

struct AuditRow {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  std::string actor;
  std::string action;
  std::optional<std::uint64_t> run_id;
  std::string detail;
};

// An item of a pending run, as the owner's vault knows it.
struct PendingItem {
  std::string uid;
  std::string name;
  std::string env_name;
};

// One run of a cloud agent that waits for the owner's host.
struct PendingRun {
  std::string agent;
  std::vector<PendingItem> items;
  std::vector<std::string> command;
  std::string purpose;
  std::vector<std::string> flags;
  std::string note;
  std::optional<std::string> user_request;
  std::optional<std::string> cwd;
  std::uint64_t run_id = 0;
  std::uint64_t agent_id = 0;
  std::uint64_t ttl_secs = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;  // 0 when the run has no expiry
  bool ask = false;              // the relay suggests asking the owner rather than allowing
};

// One secret value handed to a run, wiped when dropped.
struct NodeSecret {
  SecretText value;
};

enum class RunStatus { pending, ready, denied, timed_out, ended };

// The relay's word for a run's state.
constexpr std::string_view status_word(RunStatus status) {
  switch (status) {
    case RunStatus::pending: return "pending";
    case RunStatus::ready: return "ready";
    case RunStatus::denied: return "denied";
    case RunStatus::timed_out: return "timed_out";
    case RunStatus::ended: return "ended";
  }
  return "pending";
}

struct RunState {
  std::optional<std::uint64_t> decided_at;
  std::optional<std::uint64_t> session_expires_at;
  std::string note;
  std::optional<std::string> code;
  std::uint64_t run_id = 0;
  RunStatus status = RunStatus::pending;
};

// One OAuth connect request of an MCP client, waiting for the owner's allow or deny.
struct PendingConnect {
  std::string id;
  std::string client_id;
  std::optional<std::string> client_name;
  std::string match_code;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string redirect_uri;
};

// An allowed connection acts as this agent of this team.
struct ConnectGrant {
  std::string team;
  std::uint64_t agent = 0;
};

class RunningNode {
 public:
  virtual ~RunningNode() = default;

  virtual io::SocketAddr node_addr() const = 0;
  virtual std::optional<io::SocketAddr> public_addr() const = 0;
  // A personal team of that name, whose owner member has no device; its id.
  virtual NodeResult<std::string> create_team(const std::string& name) = 0;
  virtual bool has_team(const std::string& team) const = 0;
  // Whether the relay can use the value as a credential (its form and its placeholder).
  virtual NodeResult<void> check_value(std::string_view value) const = 0;
  // Makes the team's catalogue collection hold exactly the catalogue's items.
  virtual NodeResult<CatalogSyncCounts> sync_items(const std::string& team, const std::vector<CatalogItem>& catalog) = 0;
  virtual NodeResult<CreatedAgent> create_agent(const std::string& team, const NewCloudAgent& agent) = 0;
  virtual NodeResult<void> set_agent_items(const std::string& team, NodeAgentId agent,
                                           const std::vector<std::string>& item_uids) = 0;
  virtual NodeResult<void> revoke_agent(const std::string& team, NodeAgentId agent) = 0;
  virtual NodeResult<AgentAccess> agent_access(const std::string& team, NodeAgentId agent) const = 0;
  // The newest audit rows first, of one run when given; `limit` is 1 to 500.
  virtual NodeResult<std::vector<AuditRow>> recent_audit(const std::string& team, std::optional<std::uint64_t> run,
                                                         std::uint32_t limit) const = 0;
  virtual std::optional<io::SocketAddr> tailnet_addr() const = 0;
  virtual std::optional<io::SocketAddr> local_route_addr() const = 0;
  // A team whose owner signs in with that device key; its id.
  virtual NodeResult<std::string> create_device_team(const std::string& name, const std::string& device_name,
                                                     const std::vector<std::uint8_t>& public_key) = 0;
  virtual NodeResult<std::vector<NodeDevice>> devices(const std::string& team) const = 0;
  virtual NodeResult<void> revoke_device(const std::string& team, std::uint64_t device) = 0;
  // A one-time node pairing code that lives 1 to 10 minutes.
  virtual NodeResult<SecretText> make_node_code(std::uint32_t minutes) = 0;
  // The connect requests that wait for the owner, oldest first; overdue ones expire.
  virtual NodeResult<std::vector<PendingConnect>> pending_connects() const = 0;
  // Allows the request as the grant's agent, or denies it without a grant.
  virtual NodeResult<void> decide_connect(const std::string& id, const std::optional<ConnectGrant>& grant) const = 0;
  // The team's runs that wait for the owner, waiting up to `timeout` (at most an hour) for
  // one, or for a change of the connect requests (then the list may be empty).
  virtual NodeResult<std::vector<PendingRun>> wait_pending(const std::string& team,
                                                           std::chrono::seconds timeout) const = 0;
  // Starts the run with the values in its items' order, or denies it when they do not check.
  virtual NodeResult<RunState> release(const std::string& team, std::uint64_t run, std::vector<NodeSecret> values,
                                       const std::string& reason) const = 0;
  virtual NodeResult<RunState> deny(const std::string& team, std::uint64_t run, const std::string& reason) const = 0;
  virtual NodeResult<RunState> run_state(const std::string& team, std::uint64_t run) const = 0;
  // Why the node stopped serving on its own (a listener of its relay failed); none while it
  // serves.
  virtual std::optional<NodeError> failure() const = 0;
  // Stops the node's relay; the node is not used afterwards.
  virtual void stop() = 0;
};

class NodeBackend {
 public:
  virtual ~NodeBackend() = default;

  virtual NodeResult<std::unique_ptr<RunningNode>> start(NodeConfig config) const = 0;
  virtual NodeResult<std::unique_ptr<RunningNode>> start_on_tailnet(NodeConfig config,
                                                                    std::optional<NodeTailnet> tailnet) const = 0;
};

}  // namespace tovrel::node::backend
