// The state that the node object, the host loop, the run threads and the app's node tasks
// share while the node runs: the running node, the app's vault slot with the session epoch
// that the node serves, the catalogue last handed to the node, the bookkeeping that decides
// every remote run exactly once, and the live proxy sessions.
//
// Thread-safety: every member may be called from any thread. Lock order, outermost first:
// node slot (read; write only in `take_node`), catalogue, epoch (only to copy it), vault
// slot. The bookkeeping sets are leaf locks. The vault slot is never held during a call to
// the running node, except inside the catalogue's value check.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker/decide/decide.hpp"
#include "common/thread.hpp"
#include "node/catalog/catalog.hpp"
#include "node/core/backend.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::node {

// A remote agent's name as the owner sees it: no hidden characters, trimmed, at most 64 bytes.
std::string clean_name(std::string_view text);
// The wanted name, cleaned ("MCP client" when empty), made unique among `existing`.
std::string unique_name(const std::vector<std::string>& existing, std::string_view wanted);

}  // namespace tovrel::node

namespace tovrel::node::host {

inline constexpr std::size_t kMaxAgentNameBytes = 64;
inline constexpr std::size_t kMaxProxyHostBytes = 80;
// The token expiry the vault keeps for an agent that signs in later through OAuth.
inline constexpr std::uint64_t kNoTokenExpiry = 253402300799;  // 9999-12-31T23:59:59Z

// Whole seconds since 1970; 0 for a clock before it.
std::uint64_t unix_now();

struct CatalogState {
  catalog::AcceptedValues accepted;
  std::map<backend::NodeAgentId, std::vector<std::string>> sent;
};

struct LiveSession {
  std::optional<std::uint64_t> until;
  std::string agent_name;
  std::vector<std::int64_t> items;
  std::string summary;
  std::uint64_t run = 0;
  std::int64_t agent = 0;
};

// What the node's proxy did for one run, from its audit rows.
struct ProxyCounts {
  std::uint64_t requests = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t refused = 0;
  std::uint64_t failed = 0;
  std::set<std::string> hosts;

  static ProxyCounts of(const std::vector<backend::AuditRow>& rows);
  std::string text() const;
};

struct AddedAgent {
  backend::NodeAgentId agent = 0;
  std::string name;
  std::optional<SecretText> token;
  std::uint64_t expires_at = 0;
};

class Shared;

// Holds one vault agent in the busy set while its run is evaluated.
class AgentSlot {
 public:
  AgentSlot(std::shared_ptr<Shared> shared, std::int64_t agent) : shared_(std::move(shared)), agent_(agent) {}
  AgentSlot(AgentSlot&&) = delete;
  ~AgentSlot();

 private:
  std::shared_ptr<Shared> shared_;
  std::int64_t agent_;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(std::unique_ptr<backend::RunningNode> node, std::string team, vault::SharedVaultSlot slot,
         std::filesystem::path vault_path, broker::decide::BrokerContext broker, vault::Epoch epoch,
         std::string origin);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  const std::string& team() const { return team_; }
  const std::string& origin() const { return origin_; }
  const broker::decide::BrokerContext& broker() const { return broker_; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  bool stopping() const { return stop_->load(std::memory_order_acquire); }
  vault::Epoch epoch() const;

  // Serves a new session of the same vault file; false for another file or a locked vault.
  bool adopt(vault::Vault& vault);
  // Pushes pending agent revocations and the current catalogue to the node.
  std::expected<catalog::Mirror, NodeError> refresh(const std::vector<std::int64_t>& extra = {});
  // Reads the node's connect requests and calls the callback when the list changed.
  void poll_connects();
  void set_connects_callback(std::function<void()> callback);
  std::vector<backend::PendingConnect> pending_connects() const;
  // Forgets an answered request until the node lists it again.
  void drop_connect(std::string_view id);
  // Makes a cloud agent on the node and in the vault, or neither. Its callers, adding a
  // remote agent and allowing a connect request, belong to the node's agent operations.
  std::expected<AddedAgent, NodeError> add_agent(std::string_view name, bool token_later, std::uint32_t lifetime_days,
                                                 std::optional<std::string> client_id);
  // Raises the stop flag and takes the node out; later calls find no node.
  std::unique_ptr<backend::RunningNode> take_node();
  std::vector<LiveSession> live_sessions() const;
  std::vector<std::pair<std::int64_t, std::string>> left_out() const;

  // Runs `f(vault)` when the vault the node serves is open now, with the slot held.
  template <class F>
  bool with_vault(F&& f) {
    const auto served = epoch();
    std::lock_guard lock(slot_->mutex);
    vault::Vault* vault = usable(served);
    if (!vault) return false;
    f(*vault);
    return true;
  }
  // Runs `f(node, team)` under the node's read lock; false without a node.
  template <class F>
  bool with_node(F&& f) const {
    std::shared_lock lock(node_mutex_);
    if (!node_) return false;
    f(*node_, team_);
    return true;
  }

  // ---- run bookkeeping (host loop and run threads) ----
  bool held_off(std::uint64_t run, std::chrono::steady_clock::time_point now) const;
  void hold_off(std::uint64_t run, std::chrono::steady_clock::time_point until);
  void clear_hold_off(std::uint64_t run);
  void drop_hold_offs_before(std::chrono::steady_clock::time_point limit);
  // False when a decision thread for the run exists already.
  bool enter_flight(std::uint64_t run);
  void leave_flight(std::uint64_t run);
  // None when another run of the agent is being evaluated now.
  std::unique_ptr<AgentSlot> claim_agent(std::int64_t agent);
  void release_agent(std::int64_t agent);
  void add_session(LiveSession session);
  void remove_sessions(std::uint64_t run);
  std::vector<LiveSession> take_sessions();
  void add_run_thread(NamedThread thread, std::shared_ptr<std::atomic<bool>> done);
  // Joins the finished run threads, or all of them.
  void join_run_threads(bool all);

 private:
  vault::Vault* usable(const vault::Epoch& served);
  std::expected<catalog::Mirror, NodeError> refresh_with(backend::RunningNode& node, CatalogState& state,
                                                         const std::vector<std::int64_t>& extra);

  struct RunThread {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::string team_;
  const vault::SharedVaultSlot slot_;
  const std::filesystem::path vault_path_;
  const std::string origin_;
  const broker::decide::BrokerContext broker_;
  const std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex callback_mutex_;
  std::function<void()> connects_callback_;
  mutable std::shared_mutex node_mutex_;
  std::unique_ptr<backend::RunningNode> node_;
  mutable std::mutex epoch_mutex_;
  vault::Epoch epoch_;
  std::mutex catalog_mutex_;
  CatalogState catalog_;
  mutable std::mutex left_out_mutex_;
  std::vector<std::pair<std::int64_t, std::string>> left_out_;

  mutable std::mutex flight_mutex_;
  std::set<std::uint64_t> in_flight_;
  mutable std::mutex hold_mutex_;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> hold_off_;
  std::mutex busy_mutex_;
  std::set<std::int64_t> busy_agents_;
  mutable std::mutex connects_mutex_;
  std::vector<backend::PendingConnect> connects_;
  mutable std::mutex sessions_mutex_;
  std::vector<LiveSession> sessions_;
  std::mutex threads_mutex_;
  std::vector<RunThread> run_threads_;
};

}  // namespace tovrel::node::host
