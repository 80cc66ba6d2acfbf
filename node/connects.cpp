// Connect requests of MCP clients that went through the node's authorization flow: the
// owner allows one (a new cloud agent without a token) or denies it, here or on the phone,
// and each ended request is queued for the phone's card.
#include "node/node.hpp"

#include "common/text.hpp"

namespace tovrel::node {
namespace {

NodeError not_running() { return NodeError::make("node_stopped", "Remote access is not running."); }

constexpr std::string_view kUnnamedClient = "MCP client";

// The fallback covers a missing name and also one of which nothing is left after cleaning, so the
// result is never empty.
std::string client_name(const std::optional<std::string>& name) {
  std::string cleaned = name ? clean_name(*name) : std::string();
  return cleaned.empty() ? std::string(kUnnamedClient) : cleaned;
}

}  // namespace

std::string connect_name(const backend::PendingConnect& request) { return client_name(request.client_name); }

std::string redirect_host(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons, so it is cut after its bracket: "[::1]:80" gives "[::1]". If the
  // closing bracket is missing, find returns npos, adding 1 wraps to 0, and the result is empty.
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::vector<backend::PendingConnect> Node::pending_connects() const {
  const auto now = host::unix_now();
  const auto state = shared();
  if (!state) return {};
  auto listed = state->pending_connects();
  // A request whose expiry equals the current second already counts as ended.
  std::erase_if(listed, [&](const backend::PendingConnect& c) { return c.expires_at <= now; });
  return listed;
}

// Allows a waiting request in three steps: check the vault, create the agent, then let the node
// decide with a grant for that agent. The agent has to come first because the grant carries its
// id, which is why a refusal by the node must undo it.
std::expected<ConnectedAgent, NodeError> Node::allow_connect_on(const vault::SharedVaultSlot& slot, std::string_view id,
                                                               std::optional<std::string_view> device) {
  const auto state = shared();
  if (!state) return std::unexpected(not_running());
  {
    // The lock covers only this check and is released before the calls to the state below. A vault
    // of another epoch than the running node's is answered like a locked one.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault || !vault->connection() || vault->epoch() != state->epoch()) {
      return std::unexpected(NodeError::make("vault_locked", "The vault is locked."));
    }
  }
  // The list is brought up to date before the search, and pending_connects then leaves out expired
  // entries.
  state->poll_connects();
  std::optional<backend::PendingConnect> request;
  for (auto& waiting : pending_connects()) {
    if (waiting.id == id) request = std::move(waiting);
  }
  if (!request) {
    return std::unexpected(NodeError::make("connect_not_pending", "This connect request does not wait any more."));
  }
  const std::string approval = device ? "Allowed with Face ID on " +
                                            std::string(text::cut_to(*device, host::kMaxAgentNameBytes)) + "."
                                      : std::string("Allowed with the passphrase on this computer.");

  auto added = state->add_agent(client_name(request->client_name), true, 0, request->client_id);
  if (!added) {
    // The client must not wait for an agent that the vault could not keep.
    if (added.error().code == "agent_not_saved") (void)deny_connect(id);
    return std::unexpected(added.error());
  }
  added->token.reset();  // an OAuth agent gets its token from the flow, never from here

  // Two results are nested here: an empty optional means that with_node never ran the callback,
  // while a value holds the node's own yes or no.
  std::optional<backend::NodeResult<void>> decided;
  state->with_node([&](backend::RunningNode& node, const std::string& team) {
    decided = node.decide_connect(request->id, backend::ConnectGrant{team, added->agent});
  });
  if (!decided) return std::unexpected(not_running());
  // The vault numbers its agents apart from the node, so the id is looked up. 0 stands for not
  // found and skips the vault part of the undo below.
  std::int64_t vault_agent = 0;
  state->with_vault([&](vault::Vault& vault) {
    if (auto found = vault.cloud_agent_for_relay(static_cast<std::int64_t>(added->agent)); found && *found) {
      vault_agent = **found;
    }
  });
  if (!*decided) {
    // The node refused: the agent made for it goes again, on the node and in the vault.
    state->with_node([&](backend::RunningNode& node, const std::string& team) { (void)node.revoke_agent(team, added->agent); });
    state->with_vault([&](vault::Vault& vault) {
      if (vault_agent != 0 && vault.revoke_agent(vault_agent)) (void)vault.forget_cloud_agent(vault_agent);
    });
    (void)state->refresh();
    return std::unexpected(decided->error());
  }

  // The request is dropped and its end queued only after the node has agreed, so a refused
  // approval is never reported as approved.
  state->drop_connect(request->id);
  note_connect_end(request->id, ConnectEnd::approved);
  vault::agents::NewActivity row;
  row.agent_id = vault_agent;
  row.agent_name = added->name;
  row.operation = "remote agent connected";
  row.decision = vault::agents::ActivityDecision::Allow;
  row.reason = approval + " " + added->name + " connected with the MCP authorization flow (code " +
               std::string(text::cut_to(request->match_code, kMaxMatchCodeBytes)) +
               "). It sees no credential until you choose some, and every run asks you.";
  record(*state, std::move(row));
  return ConnectedAgent{added->name, vault_agent};
}

// Also used by allow_connect_on to release a client when the vault could not save its agent.
std::expected<void, NodeError> Node::deny_connect(std::string_view id) {
  const auto state = shared();
  if (!state) return std::unexpected(not_running());
  std::string name(kUnnamedClient);
  // This reads the state's own list without the expiry filter, and does so before drop_connect, so
  // that the activity row can still name the client.
  for (const auto& waiting : state->pending_connects()) {
    if (waiting.id == id) name = connect_name(waiting);
  }
  std::optional<backend::NodeResult<void>> decided;
  state->with_node([&](backend::RunningNode& node, const std::string&) {
    // An empty grant is what makes this decision a denial.
    decided = node.decide_connect(std::string(id), std::nullopt);
  });
  if (!decided) return std::unexpected(not_running());
  if (!*decided) return std::unexpected(decided->error());
  state->drop_connect(id);
  note_connect_end(id, ConnectEnd::denied);
  vault::agents::NewActivity row;
  row.agent_name = name;
  row.operation = "remote agent denied";
  row.decision = vault::agents::ActivityDecision::Deny;
  row.reason = "You denied the connection of " + name + ". Nothing was made.";
  record(*state, std::move(row));
  return {};
}

// The queue is bounded: once it holds kMaxConnectEnds entries, the oldest one is lost for each new
// one.
void Node::note_connect_end(std::string_view id, ConnectEnd end) {
  std::lock_guard lock(ends_mutex_);
  if (connect_ends_.size() >= kMaxConnectEnds) connect_ends_.pop_front();
  connect_ends_.emplace_back(std::string(id), end);
}

// Moving out and clearing happen under one lock, so each end is handed out once and an end noted
// meanwhile waits for the next call. The caller must keep what it gets.
std::vector<std::pair<std::string, ConnectEnd>> Node::take_connect_ends() {
  std::lock_guard lock(ends_mutex_);
  std::vector<std::pair<std::string, ConnectEnd>> ends(std::make_move_iterator(connect_ends_.begin()),
                                                       std::make_move_iterator(connect_ends_.end()));
  connect_ends_.clear();
  return ends;
}

void Node::set_on_connects_change(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  on_connects_ = std::move(callback);
}

}  // namespace tovrel::node
