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
#include <deque>
#include <functional>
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
#include "node/tailnet/route.hpp"
#include "node/tunnel_link/service.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::node {

// The refusals of a call whose vault is locked, or whose node is not running.
inline NodeError vault_locked() { return NodeError::make("vault_locked", "The vault is locked."); }
inline NodeError node_stopped() { return NodeError::make("node_stopped", "The node is not running."); }

// The slot's unlocked vault with its connection open, or none.
inline vault::Vault* open_vault(vault::VaultSlot& slot) {
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection()) return nullptr;
  return vault;
}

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
  std::string device_name;   // this computer's name, the one its node certificate is made for
  // How this app's relay client reaches a node origin on this computer; installed by the app.
  tailnet::LocalRoutes routes;

  // The data directory's "node", the session's Secret Service when it has one (else the
  // key file), and the installed Tailscale command line.
  static NodeOptions platform(std::shared_ptr<const backend::NodeBackend> backend);
};

// Why remote access does not work, for the window; none for "route_off", "node_stopped"
// and "vault_locked".
struct RouteProblem {
  enum class Kind { no_tailscale, not_connected, funnel_policy, port_taken, https_public, other };
  Kind kind = Kind::other;
  std::optional<std::string> link;  // funnel_policy: the admin console page the message names
  bool can_switch = false;          // port_taken: the Funnel port is 8443, so 10000 is left
  std::uint16_t other_port = funnel::kOtherFunnelPort;
  std::string message;  // other: the error's message

  static std::optional<RouteProblem> of(const NodeError& error, std::uint16_t funnel_port);
};

// One device of the questions team this node hosts, as the Devices page lists it.
struct NodeDeviceView {
  std::optional<std::uint64_t> last_seen;
  std::string name;  // the vault's trusted device for it, else the node's name
  std::string role;
  std::uint64_t id = 0;
  std::uint64_t created_at = 0;
  bool key_holder = false;
  bool push = false;
  bool this_mac = false;
  std::optional<vault::trusted_device::TrustedDeviceKind> kind;
};

// The node on the owner's tailnet, for the Devices page.
struct TailnetStatus {
  std::optional<std::string> address;  // the node's tailnet origin
  std::vector<io::SocketAddr> bound;
  std::optional<std::string> pin;    // base64url, 43 characters
  std::optional<std::string> words;  // the pin as words to compare
  std::optional<std::string> device_name;
  std::string push_gateway;
  std::optional<std::string> hosted_team;  // the vault's questions team, hosted by this node
  std::optional<std::string> other_relay;  // the relay of the vault's questions team elsewhere
  std::vector<NodeDeviceView> devices;
  std::uint16_t port = kDefaultTailnetPort;
  bool tailnet_on = false;
  bool route_up = false;
  bool through_serve = false;
};

// The route through Tovrel Connect, for the window.
struct ConnectRouteStatus {
  std::optional<std::string> public_name;
  std::optional<tunnel::TunnelStatus> tunnel;
  // While the node holds no tunnel: why its last start could not register this computer.
  std::optional<std::string> registration_failure;
  bool account_ready = false;
  bool route_on = false;
  bool running = false;
};

// What a device pairing with this node pins: the origin, the certificate pin and the
// other addresses the same node answers at.
struct PairingTrust {
  std::string origin;
  net::pin::Pin pin;
  std::vector<std::string> alternatives;
};

// Where the running node is reached for pairing, with the session it serves.
struct RouteInfo {
  std::string origin;
  std::string device_name;
  vault::Epoch epoch{};
};

// One cloud agent of the vault, as the window lists it.
struct CloudAgentView {
  std::int64_t id = 0;
  std::string name;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> token_expires_at;  // token agents with an expiry only
  bool uses_token = true;
  bool live = false;  // a proxy session of the agent is open now
  std::vector<std::pair<std::int64_t, std::string>> items;
  std::optional<backend::AgentAccess> access;  // what the running node of this vault says
};

// A remote agent just added with a token; the token is shown to the owner once.
struct CreatedRemoteAgent {
  std::int64_t id = 0;
  std::string name;
  SecretText token;
  std::uint64_t expires_at = 0;
  std::string mcp_url;
};

// A connect request the owner allowed: the new cloud agent.
struct ConnectedAgent {
  std::string name;
  std::int64_t id = 0;
};

enum class ConnectEnd { approved, denied };

inline constexpr std::size_t kMaxConnectEnds = 64;
inline constexpr std::uint32_t kMaxTokenDays = 365;
inline constexpr std::size_t kMaxMatchCodeBytes = 16;

// The display name of a connect request's client: cleaned, "MCP client" when empty.
std::string connect_name(const backend::PendingConnect& request);
// The host that a connect request's answer returns to; empty when the address names none.
std::string redirect_host(std::string_view uri);

struct NodeStatus {
  funnel::FunnelStatus tailscale = funnel::Missing{};
  std::vector<std::string> lines;
  std::optional<std::string> mcp_url;
  std::optional<NodeError> problem;  // what keeps the public route from working
  std::optional<RouteProblem> route_problem;
  std::optional<std::uint16_t> port;
  std::uint16_t funnel_port = funnel::kDefaultFunnelPort;
  bool route_on = false;
  bool running = false;
  bool key_in_file = false;
  TailnetStatus tailnet;
  ConnectRouteStatus connect;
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
  // Saves whether the node is wanted on the owner's tailnet; a node that no longer matches stops.
  std::expected<void, NodeError> set_tailnet(const vault::SharedVaultSlot& slot, bool on);
  // 1024 to 65535 except the Funnel ports; none goes back to 8444.
  std::expected<void, NodeError> set_tailnet_port(const vault::SharedVaultSlot& slot, std::optional<std::uint16_t> port);
  TailnetStatus tailnet_status(const vault::SharedVaultSlot& slot) const;
  // Tailscale Serve hands the running route its connections without the peers' addresses.
  bool without_peer_addresses() const;

  // ---- pairing with the running route ----
  // The tailnet route's origin, else the origin reached through Tovrel Connect.
  std::optional<std::string> pairing_origin() const;
  std::expected<PairingTrust, NodeError> pairing_trust() const;
  std::expected<RouteInfo, NodeError> route_info() const;
  // Saves the running route's pin and other addresses for the membership's team (and in
  // `membership`); nothing is written when they match already.
  std::expected<void, NodeError> take_route_trust(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch,
                                                  vault::trusted_device::RelayMembership& membership);

  // ---- the route through Tovrel Connect ----
  void set_connect(std::optional<tunnel::ConnectSetup> setup);
  // The stored setup when the route is on and the setup has an account.
  std::optional<tunnel::ConnectSetup> connect_wanted() const;
  ConnectRouteStatus connect_status() const;

  // ---- devices of the questions team this node hosts ----
  // Revokes the device on the node, then removes its trusted device from the vault.
  std::expected<void, NodeError> revoke_device(const vault::SharedVaultSlot& slot, std::uint64_t device,
                                               std::string_view uuid);
  std::expected<void, NodeError> finish_device_revoke(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch,
                                                      std::string_view uuid);

  // ---- remote agents ----
  std::expected<std::vector<CloudAgentView>, NodeError> agents(const vault::SharedVaultSlot& slot) const;
  // Starts the node on its public route when needed, then makes the agent with a token.
  std::expected<CreatedRemoteAgent, NodeError> add_remote_agent(const vault::SharedVaultSlot& slot,
                                                               const broker::decide::BrokerContext& broker,
                                                               std::string_view name, std::uint32_t days);
  // Revokes in the vault first; the node's copy goes now or at a later refresh.
  std::expected<void, NodeError> revoke_agent(const vault::SharedVaultSlot& slot, std::int64_t agent);
  // Every cloud agent of that vault session goes; remote access stays on.
  void forget_agents(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch) const;
  // The vault's session epoch when the node may run for it.
  std::optional<vault::Epoch> may_run_here(vault::Vault& vault) const;

  // ---- connect requests ----
  // The requests that wait and have not expired, oldest first; empty while stopped.
  std::vector<backend::PendingConnect> pending_connects() const;
  // Allows the request as a new cloud agent without a token; `device` names the phone
  // that allowed it, none for this computer.
  std::expected<ConnectedAgent, NodeError> allow_connect_on(const vault::SharedVaultSlot& slot, std::string_view id,
                                                           std::optional<std::string_view> device);
  std::expected<void, NodeError> deny_connect(std::string_view id);
  void note_connect_end(std::string_view id, ConnectEnd end);
  // The ended requests, oldest first, for the phone's cards; the queue is left empty.
  std::vector<std::pair<std::string, ConnectEnd>> take_connect_ends();
  // Called from the node's threads whenever the list of connect requests changes.
  void set_on_connects_change(std::function<void()> callback);

  // Pushes the catalogue to the running node.
  std::expected<void, NodeError> sync_catalog();
  // Turns Funnel off for a target that an earlier run of the app left behind.
  void clear_stale_route();

 private:
  struct ConnectPairing {
    std::string origin;
    std::string device_name;
    net::pin::Pin pin;
  };
  struct Running {
    std::optional<tailnet::TailnetRoute> route;
    std::shared_ptr<host::Shared> shared;
    std::uint64_t generation = 0;
    NamedThread host;
    std::optional<tunnel::TunnelHandle> tunnel;
    std::optional<std::string> connect_origin;
    std::optional<ConnectPairing> pairing;
    std::uint16_t port = 0;
    bool funnel_on = false;
  };
  // The node certificate with the registration at Tovrel Connect, when it has one.
  struct ConnectName {
    net::certificate::NodeCertificate certificate;
    std::optional<tunnel::NodeFile> registration;
  };
  // The vault as an attempt found it.
  struct VaultState {
    std::filesystem::path path;
    vault::Epoch epoch{};
    vault::cloud::CloudNodeSetting setting;
    bool pinned = false;  // the vault's approvals membership carries a certificate pin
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
  // Fills the key cache on the first start; later starts reuse it. True when the key's
  // directory was retired now.
  std::expected<bool, NodeError> open_key();
  std::expected<ConnectName, NodeError> connect_registration(const tunnel::ConnectSetup& setup, const SecretText& key);
  std::expected<tailnet::TailnetRoute, NodeError> start_route(backend::RunningNode& node, tailnet::TailnetHere here,
                                                              const SecretText& key, std::uint16_t port, bool pinned);
  void note_origin(const vault::SharedVaultSlot& slot, const VaultState& state, const std::string& origin);
  // Stops the route's front, the running node and the host loop.
  void stop_parts(Running& running) const;
  void note_line(std::string line);
  void note_target(std::uint16_t port) const;
  std::optional<std::uint16_t> last_target() const;
  void teardown(Running& running) const;
  void connects_changed() const;
  void record(host::Shared& shared, vault::agents::NewActivity row) const;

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
  mutable std::mutex ends_mutex_;
  std::deque<std::pair<std::string, ConnectEnd>> connect_ends_;
  mutable std::mutex callback_mutex_;
  std::function<void()> on_connects_;
  mutable std::mutex connect_mutex_;
  std::optional<tunnel::ConnectSetup> connect_setup_;
  std::optional<std::string> registration_failure_;  // of the last start's registration
  std::atomic<std::uint64_t> stop_requests_{0};
  std::atomic<std::uint64_t> generation_{0};
  // Route switches saved so far. A start that read the settings before one of them builds the
  // node the owner switched away from, and a switch finds no node to stop while it starts.
  std::atomic<std::uint64_t> route_changes_{0};
};

}  // namespace tovrel::node
