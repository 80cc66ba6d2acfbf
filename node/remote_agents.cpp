// The node's cloud agents: listed with what the node says of them, added with a token,
// revoked in the vault first and on the node second, and forgotten all at once when the
// node lost the vault's team.
#include <fmt/format.h>

#include "node/node.hpp"
#include "vault/device_records/cloud_device_records.hpp"

namespace tovrel::node {
namespace {

// Falls back to the number, such as "Item 12", when the details cannot be read, so one unreadable
// item does not drop its agent from the list.
std::string item_title(vault::Vault& vault, std::int64_t item) {
  if (auto details = vault.details(item)) return details->title;
  return "Item " + std::to_string(item);
}

// Reads the vault without locking it, so the caller must hold the slot mutex. The access field is
// not set here: Node::agents fills it in later from the node's own answer.
CloudAgentView view_of(vault::Vault& vault, const vault::cloud::CloudAgent& agent,
                       const std::vector<host::LiveSession>& sessions, std::uint64_t now) {
  CloudAgentView view;
  view.id = agent.id;
  view.name = agent.name;
  view.created_at = agent.created_at;
  view.last_used_at = agent.last_used_at;
  const auto link = vault.cloud_agent_link(agent.id);
  // An unreadable or missing link counts as a token agent: the safer reading for the owner.
  view.uses_token = !link || !*link || (*link)->connected_with == vault::cloud::ConnectedWith::Token;
  // An expiry at or above kNoTokenExpiry means the token has no end, so the view's expiry field is
  // left as it was.
  if (view.uses_token && agent.token_expires_at < static_cast<std::int64_t>(host::kNoTokenExpiry)) {
    view.token_expires_at = agent.token_expires_at;
  }
  // A session without an end time counts as live. The end itself no longer does: with until at
  // 100, the agent is live at 99 and not at 100.
  view.live = std::any_of(sessions.begin(), sessions.end(), [&](const host::LiveSession& s) {
    return s.agent == agent.id && (!s.until || *s.until > now);
  });
  for (const auto item : agent.items) view.items.emplace_back(item, item_title(vault, item));
  return view;
}

}  // namespace

// Works in two steps: the vault's rows are copied under the slot mutex, then the node is asked for
// each agent's access with that mutex released. When the node is stopped or serves another opening
// of the vault, the list still comes back, with no access and no live sessions.
std::expected<std::vector<CloudAgentView>, NodeError> Node::agents(const vault::SharedVaultSlot& slot) const {
  const auto state = shared();
  const auto now = host::unix_now();
  std::vector<CloudAgentView> views;
  std::vector<std::int64_t> relay_ids;
  vault::Epoch seen{};
  bool serves_this = false;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    seen = vault->epoch();
    serves_this = state && state->epoch() == seen;
    const auto sessions = serves_this ? state->live_sessions() : std::vector<host::LiveSession>{};
    auto listed = vault->cloud_agents();
    if (!listed) return std::unexpected(NodeError::make("vault_error", "The cloud agents cannot be read."));
    for (const auto& agent : *listed) {
      views.push_back(view_of(*vault, agent, sessions, now));
      relay_ids.push_back(agent.relay_agent_id);
    }
  }
  // serves_this is true only when state is not null, so testing it first also guards the call to
  // epoch().
  if (serves_this && state->epoch() == seen) {
    state->with_node([&](backend::RunningNode& node, const std::string& team) {
      // relay_ids[i] belongs to views[i] because both were filled in the same pass. Sorting or
      // filtering one without the other would show an agent the access of another.
      for (std::size_t i = 0; i < views.size(); ++i) {
        if (auto access = node.agent_access(team, static_cast<backend::NodeAgentId>(relay_ids[i]))) {
          views[i].access = std::move(*access);
        }
      }
    });
  }
  return views;
}

// Checks the input and the owner's route setting before it touches the node, so a refused call
// starts nothing. Then it brings the node up on its public route, lets the node's state add the
// agent, looks up the vault's id for it and writes the activity row.
std::expected<CreatedRemoteAgent, NodeError> Node::add_remote_agent(const vault::SharedVaultSlot& slot,
                                                                   const broker::decide::BrokerContext& broker,
                                                                   std::string_view name, std::uint32_t days) {
  if (days < 1 || days > kMaxTokenDays) {
    return std::unexpected(NodeError::make("invalid_request", "The token lifetime is 1 to 365 days."));
  }
  // The cleaned name is only tested for being empty. The agent gets the name that add_agent
  // settles on, so a second "CI" can come back as "CI 2".
  if (clean_name(name).empty()) return std::unexpected(NodeError::make("invalid_request", "Name the remote agent."));
  {
    // The guard ends with this block, because the start further down can wait for Tailscale and
    // must not keep the vault locked meanwhile.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    auto setting = vault->cloud_node_setting();
    if (!setting || !setting->route_on) {
      return std::unexpected(NodeError::make("route_off", "Remote access is off (Bouncer > Agents)."));
    }
  }
  bool without_funnel = false;
  {
    // Only the flag is read under state_mutex_; the stop comes after its release. With no node
    // running the flag stays false and the code goes straight on to the start.
    std::lock_guard lock(state_mutex_);
    without_funnel = running_ && !running_->funnel_on;
  }
  // A token agent reaches the node through its public route, so that route must be up.
  if (without_funnel) stop_running();
  if (!is_running()) {
    if (auto started = start(slot, broker); !started) return std::unexpected(started.error());
  }
  // Fetched after the start, since that may have created the state. It is null if the node was
  // stopped in between.
  const auto state = shared();
  if (!state) return std::unexpected(node_stopped());
  auto added = state->add_agent(name, false, days, std::nullopt);
  if (!added) return std::unexpected(added.error());
  if (!added->token) return std::unexpected(NodeError::make("relay_error", "The node made no token for the agent."));

  CreatedRemoteAgent created;
  created.name = added->name;
  created.token = std::move(*added->token);
  created.expires_at = added->expires_at;
  created.mcp_url = state->origin() + "/mcp";
  // If the lookup finds nothing, created.id keeps its default and the row below carries that id.
  state->with_vault([&](vault::Vault& vault) {
    if (auto id = vault.cloud_agent_for_relay(static_cast<std::int64_t>(added->agent)); id && *id) created.id = **id;
  });
  vault::agents::NewActivity row;
  row.agent_id = created.id;
  row.agent_name = created.name;
  row.operation = "remote agent connected";
  row.decision = vault::agents::ActivityDecision::Allow;
  // Built from the lifetime and the name alone. The token must stay out of this text, because it
  // leaves only through the return value.
  row.reason = fmt::format(
      "Added with tovrel agents add-remote: a token for {} days. {} sees no credential until you choose some, and "
      "every run asks you.",
      days, created.name);
  record(*state, std::move(row));
  return created;
}

// Revokes in the vault first, so the decision holds even when the node is stopped or does not
// answer. The agent's record is forgotten only after the node has confirmed; until then the
// revocation stays pending for a later refresh.
std::expected<void, NodeError> Node::revoke_agent(const vault::SharedVaultSlot& slot, std::int64_t agent) {
  const auto state = shared();
  vault::Epoch epoch{};
  std::int64_t relay_agent = 0;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    auto listed = vault->cloud_agents();
    // Points into listed, so it is valid only inside this block. The relay id is copied out for
    // the call to the node.
    const vault::cloud::CloudAgent* found = nullptr;
    if (listed) {
      for (const auto& a : *listed) {
        if (a.id == agent) found = &a;
      }
    }
    if (!found) return std::unexpected(NodeError::make("not_found", "No such cloud agent."));
    relay_agent = found->relay_agent_id;
    if (!vault->revoke_agent(agent)) {
      return std::unexpected(NodeError::make("vault_error", "The agent cannot be revoked."));
    }
    vault::agents::NewActivity row;
    row.agent_id = agent;
    row.agent_name = found->name;
    row.operation = "agent disconnected";
    row.decision = vault::agents::ActivityDecision::Allow;
    row.reason = "You disconnected " + found->name + ". Its token stops working, and it must connect again and be allowed.";
    (void)vault->record_activity_for_items(row, {});
    // Kept to recognise the same opening of the vault once the mutex has been released.
    epoch = vault->epoch();
  }
  if (!state || state->epoch() != epoch) return {};  // a later refresh of a running node sends the revocation

  // Stays false when the callback does not run or the node answers with another error, and then
  // the record is kept.
  bool gone = false;
  state->with_node([&](backend::RunningNode& node, const std::string& team) {
    auto revoked = node.revoke_agent(team, static_cast<backend::NodeAgentId>(relay_agent));
    gone = revoked || revoked.error().code == "not_found";  // a node that lost it counts as done
  });
  if (gone) {
    // The vault may have been locked or replaced while the node was asked, so it is looked up
    // again and its epoch compared before the record goes.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (vault && vault->epoch() == epoch) (void)vault->forget_cloud_agent(agent);
  }
  (void)state->refresh();
  return {};
}

// Takes the slot mutex itself and does nothing unless the vault is still in the opening the caller
// names, so a late call cannot reset a different one.
void Node::forget_agents(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch) const {
  std::lock_guard lock(slot->mutex);
  vault::Vault* vault = open_vault(*slot);
  if (!vault || vault->epoch() != epoch) return;
  // The reset turns the public route off; the owner's choice of it stays.
  const auto setting = vault->cloud_node_setting();
  (void)vault->reset_cloud_node();
  if (setting && setting->route_on) (void)vault->update_cloud_node(vault::cloud::NodeInt::RouteOn, 1);
}

// Expects the caller to hold the vault's guard. The epoch it returns ties the permission to this
// opening of the vault.
std::optional<vault::Epoch> Node::may_run_here(vault::Vault& vault) const {
  if (!vault.connection() || vault.is_locked()) return std::nullopt;
  auto setting = vault.cloud_node_setting();
  // A setting that cannot be read counts as not wanted, even if connect_wanted() is true.
  const bool wanted = setting && (setting->route_on || setting->tailnet_on || connect_wanted());
  if (!wanted) return std::nullopt;
  return vault.epoch();
}

}  // namespace tovrel::node
