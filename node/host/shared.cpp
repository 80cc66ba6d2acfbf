/*
 * Keeps the state that the host loop, the run threads and the app share, and moves data between
 * the vault and the running node. A refresh reads the vault under its slot, lets go of it, and
 * then pushes revocations, items and the agents' item lists to the node, remembering what was
 * accepted so that unchanged lists are not sent again. Adding an agent runs such a refresh first
 * and undoes the node's part when the vault cannot save it. The smaller sets and lists each have
 * their own mutex, held only for a short copy or change. Taking the node out raises the stop flag
 * and makes later node calls find nothing.
 */
#include "node/host/shared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/hidden_chars.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/device_records/cloud_device_records.hpp"

namespace tovrel::node {
namespace {

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower(a) == text::to_lower(b);
}

// Only the existing names are trimmed here; the name passed in must be trimmed already. " Build
// Bot " therefore takes "build bot".
bool taken(const std::vector<std::string>& existing, std::string_view name) {
  for (const auto& e : existing) {
    if (same_ascii_case(text::trim_white_space(e), name)) return true;
  }
  return false;
}

}  // namespace

// Hidden characters go first, as they could shield white space at the ends from the trim. The
// second trim removes a space that the cut may have left last.
std::string clean_name(std::string_view wanted) {
  const auto visible = text::strip_hidden(wanted);
  const auto cut = text::cut_to(text::trim_white_space(visible), host::kMaxAgentNameBytes);
  return std::string(text::trim_end_white_space(cut));
}

std::string unique_name(const std::vector<std::string>& existing, std::string_view wanted) {
  std::string base = clean_name(wanted);
  if (base.empty()) base = "MCP client";
  if (!taken(existing, base)) return base;
  // Numbering starts at 2, and the base is shortened to make room for the suffix. With a base of
  // 64 bytes, " 2" leaves room for 62, so the result stays within the limit; from " 10" on the
  // room is 61.
  for (std::uint64_t n = 2;; ++n) {
    const auto suffix = " " + std::to_string(n);
    const auto room = host::kMaxAgentNameBytes - suffix.size();
    auto candidate = std::string(text::trim_end_white_space(text::cut_to(base, room))) + suffix;
    if (!taken(existing, candidate)) return candidate;
  }
}

}  // namespace tovrel::node

namespace tovrel::node::host {
namespace {

NodeError node_stopped() { return NodeError::make("node_stopped", "The node is not running."); }
NodeError vault_locked() { return NodeError::make("vault_locked", "The vault is locked."); }

// Compares position by position, so the same requests in another order count as a change.
bool same_connects(const std::vector<backend::PendingConnect>& a, const std::vector<backend::PendingConnect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.id != y.id || x.client_id != y.client_id || x.client_name != y.client_name || x.match_code != y.match_code ||
        x.redirect_uri != y.redirect_uri || x.created_at != y.created_at || x.expires_at != y.expires_at) {
      return false;
    }
  }
  return true;
}

}  // namespace

ProxyCounts ProxyCounts::of(const std::vector<backend::AuditRow>& rows) {
  ProxyCounts counts;
  for (const auto& row : rows) {
    if (row.action != "proxy_request") continue;
    // Counted before the detail is parsed. A row with unreadable detail or an unknown outcome
    // still adds to requests, so the three outcome counts may sum to less than the total.
    ++counts.requests;
    auto detail = json::parse_strict(row.detail);
    if (!detail || !detail->is_object()) continue;
    if (auto it = detail->find("outcome"); it != detail->end() && it->is_string()) {
      const auto& outcome = it->get_ref<const std::string&>();
      if (outcome == "forwarded") ++counts.forwarded;
      else if (outcome == "refused") ++counts.refused;
      else if (outcome == "upstream_failed") ++counts.failed;
    }
    if (auto it = detail->find("host"); it != detail->end() && it->is_string()) {
      counts.hosts.insert(std::string(text::cut_to(it->get_ref<const std::string&>(), kMaxProxyHostBytes)));
    }
  }
  return counts;
}

std::string ProxyCounts::text() const {
  if (requests == 0) return "No request went through the proxy of the node.";
  auto out = fmt::format("{} requests through the proxy of the node: {} forwarded, {} refused, {} failed upstream.",
                         requests, forwarded, refused, failed);
  if (hosts.empty()) return out;
  constexpr std::size_t kShownHosts = 8;
  out += " Hosts: ";
  std::size_t shown = 0;
  // The set is sorted and holds each host once, so with ten hosts the first eight in byte order
  // are shown, not the busiest or latest.
  for (const auto& host : hosts) {
    if (shown == kShownHosts) break;
    if (shown++ > 0) out += ", ";
    out += host;
  }
  return out + ".";
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Without the clamp, a negative count would wrap to a huge unsigned time and make every expiry
  // look passed.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

// Dropping the slot frees the agent on every way out of its holder's scope, early returns
// included.
AgentSlot::~AgentSlot() { shared_->release_agent(agent_); }

Shared::Shared(std::unique_ptr<backend::RunningNode> node, std::string team, vault::SharedVaultSlot slot,
               std::filesystem::path vault_path, broker::decide::BrokerContext broker, vault::Epoch epoch,
               std::string origin)
    : team_(std::move(team)),
      slot_(std::move(slot)),
      vault_path_(std::move(vault_path)),
      origin_(std::move(origin)),
      broker_(std::move(broker)),
      node_(std::move(node)),
      epoch_(epoch) {}

Shared::~Shared() {
  // The owner stops the node through `take_node`; a state dropped without it still stops it.
  if (auto node = take_node()) node->stop();
}

vault::Epoch Shared::epoch() const {
  std::lock_guard lock(epoch_mutex_);
  return epoch_;
}

// The caller must hold the slot's mutex, and the pointer is good only that long. An open vault
// with another epoch counts as closed until adopt takes its epoch over.
vault::Vault* Shared::usable(const vault::Epoch& served) {
  vault::Vault* vault = slot_->usable();
  if (!vault || !vault->connection() || vault->epoch() != served) return nullptr;
  return vault;
}

bool Shared::adopt(vault::Vault& vault) {
  if (!vault.connection() || vault.is_locked()) return false;
  // The comparison is by text only: "a/./b" equals "a/b", but links are not resolved.
  if (vault.path().lexically_normal() != vault_path_.lexically_normal()) return false;
  std::lock_guard lock(epoch_mutex_);
  epoch_ = vault.epoch();
  return true;
}

// The node's read lock keeps take_node waiting until the refresh is over. The catalogue lock lets
// one refresh at a time compare and update what was sent.
std::expected<catalog::Mirror, NodeError> Shared::refresh(const std::vector<std::int64_t>& extra) {
  std::shared_lock node_lock(node_mutex_);
  if (!node_) return std::unexpected(node_stopped());
  std::lock_guard catalog_lock(catalog_mutex_);
  return refresh_with(*node_, catalog_, extra);
}

// The caller holds the node's read lock and the catalogue lock. An error part way leaves the
// earlier steps in place, and the next refresh goes on from there.
std::expected<catalog::Mirror, NodeError> Shared::refresh_with(backend::RunningNode& node, CatalogState& state,
                                                               const std::vector<std::int64_t>& extra) {
  std::vector<std::pair<std::int64_t, std::int64_t>> revocations;
  std::optional<std::expected<catalog::Mirror, NodeError>> built;
  // Revocations and catalogue are read in one hold of the slot, so both describe the same state of
  // the vault. The calls that push them come after it is released.
  const bool ran = with_vault([&](vault::Vault& vault) {
    if (auto pending = vault.pending_cloud_revocations()) revocations = std::move(*pending);
    built = catalog::build(vault, node, state.accepted, extra);
  });
  if (!ran) return std::unexpected(vault_locked());
  if (!*built) return std::unexpected(built->error());
  auto mirror = std::move(**built);

  for (const auto& revocation : revocations) {
    const auto agent = revocation.first;
    const auto id = static_cast<backend::NodeAgentId>(revocation.second);
    // An agent the node no longer knows counts as revoked, so a revocation that reached the node
    // but was not cleared in the vault does not block later refreshes.
    if (auto revoked = node.revoke_agent(team_, id); !revoked && revoked.error().code != "not_found") {
      return std::unexpected(revoked.error());  // the rest stay pending for the next refresh
    }
    state.sent.erase(id);
    with_vault([&](vault::Vault& vault) { (void)vault.forget_cloud_agent(agent); });
  }
  if (auto synced = node.sync_items(team_, mirror.items); !synced) return std::unexpected(synced.error());
  for (const auto& entry : mirror.agents) {
    // Only lists that differ from the last accepted one are sent. The record is written after the
    // node agrees, so a failed call is repeated by the next refresh.
    if (auto it = state.sent.find(entry.agent); it != state.sent.end() && it->second == entry.uids) continue;
    if (auto set = node.set_agent_items(team_, entry.agent, entry.uids); !set) return std::unexpected(set.error());
    state.sent[entry.agent] = entry.uids;
  }
  {
    std::lock_guard lock(left_out_mutex_);
    left_out_ = mirror.left_out;
  }
  return mirror;
}

void Shared::poll_connects() {
  std::optional<std::vector<backend::PendingConnect>> listed;
  with_node([&](backend::RunningNode& node, const std::string&) {
    if (auto connects = node.pending_connects()) listed = std::move(*connects);
  });
  // A missing node or a failed listing keeps the last known requests instead of showing an empty
  // list.
  if (!listed) return;
  bool changed = false;
  {
    std::lock_guard lock(connects_mutex_);
    changed = !same_connects(connects_, *listed);
    connects_ = std::move(*listed);
  }
  if (!changed) return;
  // The callback is copied and then called with no lock held, so it may itself call
  // pending_connects or set_connects_callback without a deadlock.
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = connects_callback_;
  }
  if (callback) callback();
}

void Shared::drop_connect(std::string_view id) {
  std::lock_guard lock(connects_mutex_);
  // The callback is not called for this change. If the node has dropped the request too, the next
  // poll sees equal lists and stays quiet; if not, the request comes back as a change.
  std::erase_if(connects_, [&](const backend::PendingConnect& c) { return c.id == id; });
}

void Shared::set_connects_callback(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  connects_callback_ = std::move(callback);
}

std::vector<backend::PendingConnect> Shared::pending_connects() const {
  std::lock_guard lock(connects_mutex_);
  return connects_;
}

std::expected<AddedAgent, NodeError> Shared::add_agent(std::string_view name, bool token_later,
                                                       std::uint32_t lifetime_days,
                                                       std::optional<std::string> client_id) {
  std::shared_lock node_lock(node_mutex_);
  if (!node_) return std::unexpected(node_stopped());
  std::lock_guard catalog_lock(catalog_mutex_);
  // Uses refresh_with because refresh would lock the catalogue mutex a second time on this thread.
  // That mutex stays held to the end, so two calls at once cannot settle on the same name.
  if (auto refreshed = refresh_with(*node_, catalog_, {}); !refreshed) return std::unexpected(refreshed.error());

  std::vector<std::string> names;
  const bool listed = with_vault([&](vault::Vault& vault) {
    if (auto agents = vault.list_agents()) {
      for (const auto& agent : *agents) {
        // Names of revoked agents are free to be used again.
        if (!agent.revoked) names.push_back(agent.name);
      }
    }
  });
  if (!listed) return std::unexpected(vault_locked());
  AddedAgent added;
  added.name = unique_name(names, name);

  backend::NewCloudAgent wanted;
  wanted.name = added.name;
  // With token_later no lifetime is asked for, and the vault gets kNoTokenExpiry in place of the
  // node's expiry.
  if (!token_later) wanted.token_days = lifetime_days;
  auto created = node_->create_agent(team_, wanted);
  if (!created) return std::unexpected(created.error());
  added.agent = created->id;
  added.token = std::move(created->token);
  added.expires_at = token_later ? kNoTokenExpiry : created->token_expires_at;

  // Stays false both when the insert fails and when the vault was closed in the meantime, so
  // either case takes the undo path below.
  bool saved = false;
  with_vault([&](vault::Vault& vault) {
    const std::optional<std::string_view> client =
        client_id ? std::optional<std::string_view>(*client_id) : std::nullopt;
    saved = vault
                .insert_cloud_agent(added.name, {}, static_cast<std::int64_t>(added.agent), added.expires_at, client,
                                    !client_id.has_value())
                .has_value();
  });
  if (!saved) {
    // Nothing half-made stays: the node's agent goes again.
    (void)node_->revoke_agent(team_, added.agent);
    (void)refresh_with(*node_, catalog_, {});
    return std::unexpected(NodeError::make("agent_not_saved",
                                           "The remote agent cannot be saved in the vault. Nothing was made."));
  }
  // The new agent starts with an empty list on record, so the next refresh sends its items only if
  // there are some.
  catalog_.sent[added.agent] = {};
  return added;
}

std::unique_ptr<backend::RunningNode> Shared::take_node() {
  // The flag goes up before the wait for the lock, so the loop can see it while calls under the
  // read lock are still finishing. The caller then owns the node and has to stop it.
  stop_->store(true);
  std::unique_lock lock(node_mutex_);
  return std::move(node_);
}

std::vector<LiveSession> Shared::live_sessions() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_;
}

std::vector<std::pair<std::int64_t, std::string>> Shared::left_out() const {
  std::lock_guard lock(left_out_mutex_);
  return left_out_;
}

bool Shared::held_off(std::uint64_t run, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(hold_mutex_);
  auto it = hold_off_.find(run);
  // A hold is over at the very moment it names: one until second 10 no longer counts at second 10.
  return it != hold_off_.end() && it->second > now;
}

void Shared::hold_off(std::uint64_t run, std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(hold_mutex_);
  hold_off_[run] = until;
}

void Shared::clear_hold_off(std::uint64_t run) {
  std::lock_guard lock(hold_mutex_);
  hold_off_.erase(run);
}

void Shared::drop_hold_offs_before(std::chrono::steady_clock::time_point limit) {
  std::lock_guard lock(hold_mutex_);
  std::erase_if(hold_off_, [&](const auto& entry) { return entry.second <= limit; });
}

bool Shared::enter_flight(std::uint64_t run) {
  std::lock_guard lock(flight_mutex_);
  // Test and insert are one step under the lock, so of two callers with the same run just one gets
  // true.
  return in_flight_.insert(run).second;
}

void Shared::leave_flight(std::uint64_t run) {
  std::lock_guard lock(flight_mutex_);
  in_flight_.erase(run);
}

// Returns null at once instead of waiting for the other run. The slot shares ownership of this
// object, so it must itself be held by a shared_ptr, and it stays alive until the slot is gone.
std::unique_ptr<AgentSlot> Shared::claim_agent(std::int64_t agent) {
  {
    std::lock_guard lock(busy_mutex_);
    if (!busy_agents_.insert(agent).second) return nullptr;
  }
  return std::make_unique<AgentSlot>(shared_from_this(), agent);
}

void Shared::release_agent(std::int64_t agent) {
  std::lock_guard lock(busy_mutex_);
  busy_agents_.erase(agent);
}

void Shared::add_session(LiveSession session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.push_back(std::move(session));
}

void Shared::remove_sessions(std::uint64_t run) {
  std::lock_guard lock(sessions_mutex_);
  std::erase_if(sessions_, [&](const LiveSession& s) { return s.run == run; });
}

std::vector<LiveSession> Shared::take_sessions() {
  std::lock_guard lock(sessions_mutex_);
  // Copying and emptying happen under one lock, so two callers cannot both receive the same
  // session.
  return std::exchange(sessions_, {});
}

void Shared::add_run_thread(NamedThread thread, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lock(threads_mutex_);
  run_threads_.push_back({std::move(thread), std::move(done)});
}

void Shared::join_run_threads(bool all) {
  std::vector<RunThread> finished;
  {
    std::lock_guard lock(threads_mutex_);
    // Threads still running are moved to the front and kept; with `all` the test fails for each,
    // so the whole list is taken out. The acquire load pairs with the release store at the end of
    // the run thread.
    auto keep = std::partition(run_threads_.begin(), run_threads_.end(), [&](const RunThread& t) {
      return !all && !t.done->load(std::memory_order_acquire);
    });
    std::move(keep, run_threads_.end(), std::back_inserter(finished));
    run_threads_.erase(keep, run_threads_.end());
  }
  // Joined after the mutex is released, so a slow run does not block add_run_thread.
  for (auto& t : finished) t.thread.join();
}

}  // namespace tovrel::node::host
