// The app's remote-access node: one long-lived object that starts the in-process relay node
// for the open vault with its master key, its team and its public route (Tailscale Funnel),
// hands the running node to the host loop that decides remote runs, stops all of it again
// and reports its state to the window. The relay is reached only through the node traits.
//
// Thread-safety: every member may be called from any thread. The start lock serialises
// starts and stops and is the outermost lock; the state, notes and key locks are leaves.
// A stop never waits for a slow start: it raises a counter that the start checks between
// its steps. The app's vault slot is never held together with the state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/decide/decide.hpp"
#include "node/core/backend.hpp"
#include "node/funnel/funnel.hpp"
#include "node/host/shared.hpp"
#include "node/master_key/master_key.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::node {

inline constexpr std::string_view kTeamName = "Personal";
inline constexpr std::uint16_t kDefaultTailnetPort = 8444;
inline constexpr int kPortTries = 64;
inline constexpr std::uint16_t kPortStep = 997;

struct NodeOptions {
  std::filesystem::path dir;
  std::shared_ptr<const backend::NodeBackend> backend;
  std::shared_ptr<const master_key::KeyStore> keys;
  std::shared_ptr<const funnel::TailscaleCli> tailscale;
  std::string push_gateway;  // the relay's push gateway when the vault names none

  // The data directory's "node", the session's Secret Service when it has one (else the
  // key file), and the installed Tailscale command line.
  static NodeOptions platform(std::shared_ptr<const backend::NodeBackend> backend);
};

struct NodeStatus {
  funnel::FunnelStatus tailscale = funnel::Missing{};
  std::vector<std::string> lines;
  std::optional<std::string> mcp_url;
  std::optional<NodeError> problem;  // what keeps the public route from working
  std::optional<std::uint16_t> port;
  std::uint16_t funnel_port = funnel::kDefaultFunnelPort;
  bool route_on = false;
  bool running = false;
  bool key_in_file = false;
};

class Node {
 public:
  explicit Node(NodeOptions options);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Starts the node for the open vault; blocks (call it from a background task).
  std::expected<void, NodeError> start(const vault::SharedVaultSlot& slot, const broker::decide::BrokerContext& broker);
  // Stops what runs, or only the run of that generation.
  void stop_running(std::optional<std::uint64_t> generation = std::nullopt);
  bool is_running() const;
  std::optional<std::uint64_t> generation() const;
  std::shared_ptr<host::Shared> shared() const;
  // The session epoch of the vault the running node serves.
  std::optional<vault::Epoch> serves() const;
  // Serves a new session of the same vault file; false when nothing runs.
  bool adopt(vault::Vault& vault);
  std::vector<backend::AuditRow> run_audit(std::uint64_t run) const;
  NodeStatus status(const vault::SharedVaultSlot& slot) const;
  // True when it stopped the node because its route changed.
  bool maintain();
  // The last start failed for a reason that may pass by itself.
  bool retry_soon() const;

  // Saves the public route switch; the app starts the node again when it is on.
  std::expected<void, NodeError> set_route(const vault::SharedVaultSlot& slot, bool on);
  // 8443 or 10000, only while the node does not run.
  std::expected<void, NodeError> use_funnel_port(std::uint16_t port);
  std::uint16_t funnel_port() const { return funnel_port_->load(); }
  // Saves whether the node connects through Tovrel Connect; a running node stops.
  std::expected<void, NodeError> set_connect_route(bool on);
  bool connect_route_on() const;
  // Pushes the catalogue to the running node.
  std::expected<void, NodeError> sync_catalog();
  // Turns Funnel off for a target that an earlier run of the app left behind.
  void clear_stale_route();

 private:
  struct Running {
    std::shared_ptr<host::Shared> shared;
    std::uint64_t generation = 0;
    NamedThread host;
    std::uint16_t port = 0;
    bool funnel_on = false;
  };
  struct Notes {
    std::optional<NodeError> error;
    std::vector<std::string> lines;
    bool key_in_file = false;
    bool lost = false;
  };

  std::expected<void, NodeError> start_inner(const vault::SharedVaultSlot& slot,
                                             const broker::decide::BrokerContext& broker);
  std::expected<void, NodeError> stop_check() const;
  // Fills the key cache on the first start; later starts reuse it.
  std::expected<void, NodeError> open_key();
  void note_line(std::string line);
  void note_target(std::uint16_t port) const;
  std::optional<std::uint16_t> last_target() const;
  void teardown(Running& running) const;

  const NodeOptions options_;
  const std::shared_ptr<std::atomic<std::uint16_t>> funnel_port_;
  const funnel::Funnel funnel_;

  std::mutex key_mutex_;
  std::optional<std::pair<SecretText, master_key::KeySource>> key_;
  std::mutex start_mutex_;
  mutable std::mutex state_mutex_;
  std::optional<Running> running_;
  mutable std::mutex notes_mutex_;
  Notes notes_;
  std::atomic<std::uint64_t> stop_requests_{0};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tovrel::node
