// The app's side of its remote-access node: the node object made at start with the
// in-process relay, started for the open vault when its remote-access setting is on,
// adopted by a new session of the same vault, stopped when the vault is locked or left or
// the setting goes off, and read for the Agents page. Slow node work runs as background
// tasks; the frame only looks at their results.
//
// Thread-safety: GUI thread only, except that the node itself may be called from anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_app/clocks.hpp"
#include "broker/decide/decide.hpp"
#include "common/thread.hpp"
#include "desktop/ui/agents_page/remote_access.hpp"
#include "node/node.hpp"
#include "owner/flows/task.hpp"

namespace tovrel::desktop {

// A start that failed for a reason that may pass by itself is tried again after this.
inline constexpr std::chrono::seconds kNodeRetryAfter{60};
// How often the frame looks at the vault's remote-access setting, and at the node's routes.
inline constexpr std::chrono::seconds kNodeCheckEvery{1};
inline constexpr std::chrono::seconds kNodeMaintainEvery{60};

inline constexpr std::string_view kNodeStartVanished = "The node did not start.";
inline constexpr std::string_view kNodeWithoutBroker = "The agent broker is not running, so the node does not start.";
// Shown when the owner closes the window while cloud agents use the node: the app stays.
inline constexpr std::string_view kNodeKeepsAppOpen =
    "Tovrel stays open for your cloud agents: the window is in the Dock. Quit Tovrel to stop them.";

class NodeHost final : public ui::agents_page::RemoteAccessNode {
 public:
  NodeHost(std::shared_ptr<node::Node> node, vault::SharedVaultSlot slot, std::function<void()> wake);
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;
  ~NodeHost() override;

  std::optional<ui::agents_page::RemoteAccessState> take_report() override;
  void request_status() override;
  Outcome remote_access_off() override;
  Outcome set_connect_route(bool on) override;
  Outcome use_funnel_port(std::uint16_t port) override;
  // After the owner check: saves the route as on; the next frames start the node.
  Outcome remote_access_on();
  // Pushes the catalogue to the running node on a background task; its failure is dropped.
  void sync_catalog();
  // Forgets the last failure so that the next frame starts the node again.
  void reset_route();

  // Starts, adopts or stops the node as the open vault asks; `broker` is null while the
  // agent broker does not run (a remote run needs its decision road).
  void frame(const broker::decide::BrokerContext* broker, MonoTime now);
  // Stops the node and waits for it; the app's exit.
  void stop();
  const std::shared_ptr<node::Node>& node() const { return node_; }
  // A start of the node runs now.
  bool starting() const { return start_.has_value(); }
  // The sentence of the last failed start, if the last start failed.
  const std::optional<std::string>& last_failure() const { return failure_; }

 private:
  struct VaultView {
    bool usable = false;
    bool wanted = false;  // the vault asks for one of the node's routes
    vault::Epoch epoch{};
  };
  VaultView look_at_vault() const;
  void stop_in_background();

  std::shared_ptr<node::Node> node_;
  vault::SharedVaultSlot slot_;
  std::function<void()> wake_;
  NamedThread clear_route_;
  std::optional<owner_check::TaskReceiver<std::expected<void, node::NodeError>>> start_;
  std::optional<owner_check::TaskReceiver<bool>> stop_;
  std::optional<owner_check::TaskReceiver<bool>> maintain_;
  std::optional<owner_check::TaskReceiver<ui::agents_page::RemoteAccessState>> status_;
  std::optional<ui::agents_page::RemoteAccessState> report_;
  std::optional<std::string> failure_;
  std::optional<MonoTime> retry_at_;  // none after a failure that waits for a change
  bool waiting_for_change_ = false;
  std::optional<MonoTime> checked_at_;
  std::optional<MonoTime> maintained_at_;
};

// What the Agents page shows of a node status.
ui::agents_page::RemoteAccessState remote_access_state(const node::NodeStatus& status, std::size_t cloud_agents);

}  // namespace tovrel::desktop
