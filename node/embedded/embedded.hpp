// The relay node in this process: `EmbeddedRelay` starts a relay from the node's start
// settings and gives it back as a `RunningNode`; `EmbeddedNode` is that running relay,
// which every operation reaches through the hub of its open team stores. The foreground
// node server starts an `EmbeddedNode` from its own relay settings. A node's operations may
// run on several threads at once: each takes its own handle on its team's core.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/core/backend.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/hub/core.hpp"
#include "relay/hub/hub.hpp"
#include "relay/runs/host_release.hpp"
#include "relay/serving/relay.hpp"

namespace tovrel_relay::embedded {

using tovrel::node::backend::NodeResult;

class EmbeddedNode final : public tovrel::node::backend::RunningNode {
 public:
  // Initialises an empty relay when the directory has no "relay.db", then starts it.
  static error::RelayResult<EmbeddedNode> start(config::RelayConfig config);

  EmbeddedNode(EmbeddedNode&&) noexcept = default;
  EmbeddedNode& operator=(EmbeddedNode&&) = delete;
  ~EmbeddedNode() override = default;

  // The open team of that id, or "No such team." (code "not_found").
  error::RelayResult<server::CoreHandle> core(std::string_view team) const;

  tovrel::io::SocketAddr node_addr() const override { return relay_.main_addr(); }
  std::optional<tovrel::io::SocketAddr> public_addr() const override { return relay_.public_addr(); }
  bool has_team(const std::string& team) const override { return core(team).has_value(); }
  std::optional<tovrel::io::SocketAddr> tailnet_addr() const override { return relay_.tailnet_addr(); }
  std::optional<tovrel::io::SocketAddr> local_route_addr() const override { return relay_.local_addr(); }
  // The OAuth connect requests of MCP clients; the app's node core, still to come, shows
  // them to the owner and answers them.
  NodeResult<std::vector<tovrel::node::backend::PendingConnect>> pending_connects() const override;
  NodeResult<void> decide_connect(const std::string& id,
                                  const std::optional<tovrel::node::backend::ConnectGrant>& grant) const override;
  // The owner's host in process: the node core, still to come, waits for runs, asks the
  // owner and releases or denies them.
  NodeResult<std::vector<tovrel::node::backend::PendingRun>> wait_pending(const std::string& team,
                                                                          std::chrono::seconds timeout) const override;
  NodeResult<tovrel::node::backend::RunState> release(const std::string& team, std::uint64_t run,
                                                      std::vector<tovrel::node::backend::NodeSecret> values,
                                                      const std::string& reason) const override;
  NodeResult<tovrel::node::backend::RunState> deny(const std::string& team, std::uint64_t run,
                                                   const std::string& reason) const override;
  NodeResult<tovrel::node::backend::RunState> run_state(const std::string& team, std::uint64_t run) const override;
  // The error of the listener that stopped the relay, as the relay reported it.
  std::optional<tovrel::node::NodeError> failure() const override;
  void stop() override;

  // The teams, their catalogue items, agents and devices, the audit tail and pairing codes,
  // all in the name of each team's owner (operations.cpp).
  NodeResult<std::string> create_team(const std::string& name) override;
  NodeResult<void> check_value(std::string_view value) const override;
  NodeResult<tovrel::node::backend::CatalogSyncCounts> sync_items(
      const std::string& team, const std::vector<tovrel::node::backend::CatalogItem>& catalog) override;
  NodeResult<tovrel::node::backend::CreatedAgent> create_agent(const std::string& team,
                                                               const tovrel::node::backend::NewCloudAgent& agent) override;
  NodeResult<void> set_agent_items(const std::string& team, tovrel::node::backend::NodeAgentId agent,
                                   const std::vector<std::string>& item_uids) override;
  NodeResult<void> revoke_agent(const std::string& team, tovrel::node::backend::NodeAgentId agent) override;
  NodeResult<tovrel::node::backend::AgentAccess> agent_access(const std::string& team,
                                                              tovrel::node::backend::NodeAgentId agent) const override;
  NodeResult<std::vector<tovrel::node::backend::AuditRow>> recent_audit(const std::string& team,
                                                                        std::optional<std::uint64_t> run,
                                                                        std::uint32_t limit) const override;
  NodeResult<std::string> create_device_team(const std::string& name, const std::string& device_name,
                                             const std::vector<std::uint8_t>& public_key) override;
  NodeResult<std::vector<tovrel::node::backend::NodeDevice>> devices(const std::string& team) const override;
  NodeResult<void> revoke_device(const std::string& team, std::uint64_t device) override;
  NodeResult<tovrel::SecretText> make_node_code(std::uint32_t minutes) override;

  // True once the relay stops, by `stop` or because one of its listeners failed.
  bool stopping() const { return relay_.stopping(); }
  // The relay's hub, for the node's own commands.
  const server::hub::HubHandle& hub() const { return hub_; }
  // The tunnel's broker and listeners, when the connect settings switch it on.
  const std::optional<server::tunnel::TunnelRuntime>& tunnel() const { return relay_.tunnel(); }

 private:
  // Written once by the accept thread of the listener that failed.
  struct Failure {
    mutable std::mutex mutex;
    std::optional<error::RelayError> error;
  };

  EmbeddedNode(server::RunningRelay relay, std::shared_ptr<Failure> failed)
      : relay_(std::move(relay)), hub_(relay_.hub()), failed_(std::move(failed)) {}

  server::RunningRelay relay_;
  server::hub::HubHandle hub_;
  std::shared_ptr<Failure> failed_;
};

// The node's record of a pending run and of a run's state, from the relay's.
tovrel::node::backend::PendingRun pending_run(server::host::EmbeddedRequest request);
tovrel::node::backend::RunState state_of(const server::approvals::RunRow& run);

// How the node's credential-swapping proxy reaches upstream services.
struct UpstreamSettings {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds io_timeout{120};
};

class EmbeddedRelay final : public tovrel::node::backend::NodeBackend {
 public:
  explicit EmbeddedRelay(UpstreamSettings upstream = {}) : upstream_(upstream) {}

  NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> start(
      tovrel::node::backend::NodeConfig config) const override;
  NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> start_on_tailnet(
      tovrel::node::backend::NodeConfig config,
      std::optional<tovrel::node::backend::NodeTailnet> tailnet) const override;

 private:
  UpstreamSettings upstream_;
};

}  // namespace tovrel_relay::embedded
