// The seam between the desktop app's node core and a relay node: `NodeBackend` starts a
// node, `RunningNode` is one that runs. The node core knows the relay only through these
// traits and the records that cross them; the in-process relay implements both. A running
// node's operations may be called from several threads at once.
#pragma once

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  virtual bool has_team(const std::string& team) const = 0;
  virtual std::optional<io::SocketAddr> tailnet_addr() const = 0;
  virtual std::optional<io::SocketAddr> local_route_addr() const = 0;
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
