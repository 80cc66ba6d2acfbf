// Test support: the in-process relay as the node's backend, with a hook that runs right
// after each release has reached the node and before the host goes on, so that a test can
// change the vault at exactly that point. Every other call passes through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "node/core/backend.hpp"
#include "node/embedded/embedded.hpp"

namespace tovrel::node::testing {

// Shared by the fixture and every node the backend starts; `run` calls the hook if one is set.
class ReleaseHook {
 public:
  // Replaces the hook for every holder of this object, nodes already running included, because
  // they share it by pointer. An empty function turns the hook off. A run() that has already taken
  // its copy still calls the old hook.
  void set(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void run() const {
    // The hook is copied under the lock and called after the lock is let go. A hook that calls
    // set() on this same object, say to fire only once, would otherwise wait for a mutex its own
    // thread holds. The copy also keeps the function alive if another thread replaces it during
    // the call.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    // Calling an empty std::function throws, so a hook that was never set must be skipped here.
    if (hook) hook();
  }

 private:
  // Mutable so that the const run() can lock it. Nodes hold a pointer to const, so they can run
  // the hook but not set it.
  mutable std::mutex mutex_;
  std::function<void()> hook_;
};

// Wraps a started node and passes each call on to it. A new virtual in RunningNode needs a forward
// here too: one with a default body would otherwise run that default instead of the wrapped node's
// version.
class HookedNode final : public backend::RunningNode {
 public:
  // Both pointers must be non-null, since the methods use them without a check.
  HookedNode(std::unique_ptr<backend::RunningNode> node, std::shared_ptr<const ReleaseHook> hook)
      : node_(std::move(node)), hook_(std::move(hook)) {}

  // The hook runs on the calling thread, so the caller gets the release's result only after the
  // hook has returned.
  backend::NodeResult<backend::RunState> release(const std::string& team, std::uint64_t run,
                                                 std::vector<backend::NodeSecret> values,
                                                 const std::string& reason) const override {
    auto state = node_->release(team, run, std::move(values), reason);
    // The state is not looked at first, so the hook runs after a failed release as well as after a
    // successful one.
    hook_->run();
    return state;
  }

  io::SocketAddr node_addr() const override { return node_->node_addr(); }
  std::optional<io::SocketAddr> public_addr() const override { return node_->public_addr(); }
  backend::NodeResult<std::string> create_team(const std::string& name) override { return node_->create_team(name); }
  bool has_team(const std::string& team) const override { return node_->has_team(team); }
  backend::NodeResult<void> check_value(std::string_view value) const override { return node_->check_value(value); }
  backend::NodeResult<backend::CatalogSyncCounts> sync_items(const std::string& team,
                                                             const std::vector<backend::CatalogItem>& catalog) override {
    return node_->sync_items(team, catalog);
  }
  backend::NodeResult<backend::CreatedAgent> create_agent(const std::string& team,
                                                          const backend::NewCloudAgent& agent) override {
    return node_->create_agent(team, agent);
  }
  backend::NodeResult<void> set_agent_items(const std::string& team, backend::NodeAgentId agent,
                                            const std::vector<std::string>& item_uids) override {
    return node_->set_agent_items(team, agent, item_uids);
  }
  backend::NodeResult<void> revoke_agent(const std::string& team, backend::NodeAgentId agent) override {
    return node_->revoke_agent(team, agent);
  }
  backend::NodeResult<backend::AgentAccess> agent_access(const std::string& team,
                                                         backend::NodeAgentId agent) const override {
    return node_->agent_access(team, agent);
  }
  backend::NodeResult<std::vector<backend::AuditRow>> recent_audit(const std::string& team,
                                                                   std::optional<std::uint64_t> run,
                                                                   std::uint32_t limit) const override {
    return node_->recent_audit(team, run, limit);
  }
  std::optional<io::SocketAddr> tailnet_addr() const override { return node_->tailnet_addr(); }
  std::optional<io::SocketAddr> local_route_addr() const override { return node_->local_route_addr(); }
  backend::NodeResult<std::string> create_device_team(const std::string& name, const std::string& device_name,
                                                      const std::vector<std::uint8_t>& public_key) override {
    return node_->create_device_team(name, device_name, public_key);
  }
  backend::NodeResult<std::vector<backend::NodeDevice>> devices(const std::string& team) const override {
    return node_->devices(team);
  }
  backend::NodeResult<void> revoke_device(const std::string& team, std::uint64_t device) override {
    return node_->revoke_device(team, device);
  }
  backend::NodeResult<SecretText> make_node_code(std::uint32_t minutes) override { return node_->make_node_code(minutes); }
  backend::NodeResult<std::vector<backend::PendingConnect>> pending_connects() const override {
    return node_->pending_connects();
  }
  backend::NodeResult<void> decide_connect(const std::string& id,
                                           const std::optional<backend::ConnectGrant>& grant) const override {
    return node_->decide_connect(id, grant);
  }
  // The wrapper takes no lock of its own, so a thread waiting in this call does not keep another
  // from going through release.
  backend::NodeResult<std::vector<backend::PendingRun>> wait_pending(const std::string& team,
                                                                     std::chrono::seconds timeout) const override {
    return node_->wait_pending(team, timeout);
  }
  backend::NodeResult<backend::RunState> deny(const std::string& team, std::uint64_t run,
                                              const std::string& reason) const override {
    return node_->deny(team, run, reason);
  }
  backend::NodeResult<backend::RunState> run_state(const std::string& team, std::uint64_t run) const override {
    return node_->run_state(team, run);
  }
  std::optional<NodeError> failure() const override { return node_->failure(); }
  void stop() override { node_->stop(); }

 private:
  // Sole owner: the wrapped node is destroyed together with this wrapper.
  std::unique_ptr<backend::RunningNode> node_;
  std::shared_ptr<const ReleaseHook> hook_;
};

class HookedBackend final : public backend::NodeBackend {
 public:
  explicit HookedBackend(std::shared_ptr<const ReleaseHook> hook) : hook_(std::move(hook)) {}

  // Both ways of starting go through wrap. A node returned straight from the relay would work but
  // never run the hook.
  backend::NodeResult<std::unique_ptr<backend::RunningNode>> start(backend::NodeConfig config) const override {
    return wrap(relay_.start(std::move(config)));
  }
  backend::NodeResult<std::unique_ptr<backend::RunningNode>> start_on_tailnet(
      backend::NodeConfig config, std::optional<backend::NodeTailnet> tailnet) const override {
    return wrap(relay_.start_on_tailnet(std::move(config), std::move(tailnet)));
  }

 private:
  backend::NodeResult<std::unique_ptr<backend::RunningNode>> wrap(
      backend::NodeResult<std::unique_ptr<backend::RunningNode>> started) const {
    // A failed start holds no node to wrap, so its error goes back as it came.
    if (!started) return started;
    // The node is moved in while the hook pointer is copied, so each node started here shares the
    // one hook.
    return std::make_unique<HookedNode>(std::move(*started), hook_);
  }

  tovrel_relay::embedded::EmbeddedRelay relay_;
  std::shared_ptr<const ReleaseHook> hook_;
};

}  // namespace tovrel::node::testing
