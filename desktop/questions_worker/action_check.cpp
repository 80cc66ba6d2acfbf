/*
 * Applies a phone's removal of an agent's exception to the vault. The caller first resolves the
 * action's agent and item to a target, then passes that target to the final check, which reads the
 * exceptions again, compares them with what the phone saw, removes the row and logs it. Both steps
 * need the vault held by the caller, and the second repeats its tests because the list may have
 * changed in between.
 */
#include "desktop/questions_worker/action_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/items.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::feed {
namespace {

constexpr std::string_view kOperation = "action through the relay";
constexpr std::string_view kOwnerCheckDetail = "remove an exception of an agent";

bool needs_owner_check(ExceptionKind kind) { return kind != ExceptionKind::Only; }

// Called only after a row was really removed. The log is best effort: if the item's title cannot
// be found, the entry is written with an empty one.
void record_removal(vault::Vault& vault, const RemovalAction& action, const Target& target,
                    std::string_view sender_name) {
  std::string title;
  if (auto refs = vault.item_refs()) {
    if (const auto it = refs->find(target.item_id); it != refs->end()) title = it->second.title;
  }
  std::string reason = fmt::format("Removed on {}: {} for {} and {}", sender_name, kind_phrase(action.kind),
                                   target.agent_name, title);
  if (!action.names) reason += fmt::format(". {} did not sign the names; update Tovrel on it", sender_name);
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(target.agent_id);
  activity.item_id = target.item_id;
  activity.agent_name = target.agent_name;
  activity.operation = std::string(kOperation);
  activity.decision = vault::agents::ActivityDecision::Allow;
  activity.reason = std::move(reason);
  const std::array<std::int64_t, 1> items{target.item_id};
  (void)vault.record_activity_for_items(activity, items);
  // Removing “Not for this agent” or “Always ask for this agent” also counts as an owner check;
  // removing “Only these items” does not.
  if (needs_owner_check(action.kind)) {
    (void)vault.record_interaction(vault::usage::InteractionKind::OwnerCheck, kOwnerCheckDetail, {target.item_id});
  }
}

}  // namespace

vault::Result<std::optional<Target>> find_target(vault::Vault& vault, const RemovalAction& action) {
  auto agents = vault.list_agents();
  if (!agents) return std::unexpected(agents.error());
  const auto agent = std::ranges::find_if(*agents, [&](const auto& a) { return a.id == action.agent; });
  auto item = vault.item_by_uuid(action.item);
  if (!item) return std::unexpected(item.error());
  // A missing item, a missing agent and a revoked agent all give an empty target, not an error, so
  // the caller can tell an outdated action from a vault that could not be read.
  if (agent == agents->end() || agent->revoked || !*item) return std::optional<Target>{};
  return std::optional<Target>{Target{agent->id, agent->name, **item}};
}

std::string_view kind_phrase(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::Never: return "“Not for this agent”";
    case ExceptionKind::AlwaysAsk: return "“Always ask for this agent”";
    case ExceptionKind::Only: return "“Only these items”";
  }
  return "";
}

std::string update_phone_reason(std::string_view sender_name) {
  return fmt::format("update Tovrel on {} to remove this from it, or remove it on this computer", sender_name);
}

std::optional<Refusal> remove_checked(vault::Vault& vault, const RemovalAction& action, const Target& target,
                                      std::uint64_t landed_seq, std::string_view this_mac_uuid,
                                      std::string_view sender_name) {
  const Refusal changed{kStale, std::string(kListChanged)};
  // Agent ids start at 1 here; zero, the default of an unfilled target, is turned away before the
  // query.
  if (target.agent_id < 1) return changed;
  const auto agent_id = static_cast<std::int64_t>(target.agent_id);
  const auto rows = vault.query_exceptions(vault::exceptions::kExceptionsByAgent, agent_id);
  if (!rows) return changed;
  // The phone must not act on a feed this computer never published.
  if (landed_seq < action.feed_seq) return changed;
  // The creation time is compared too. An exception that was removed and added again with the same
  // kind is a new one, and an action made for the old row must not remove it.
  const bool still_there = std::ranges::any_of(*rows, [&](const vault::exceptions::AgentException& row) {
    return row.agent_id == agent_id && row.item_id == static_cast<std::uint64_t>(target.item_id) &&
           row.kind == action.kind && row.created_at == action.created_at;
  });
  if (!still_there) return changed;
  if (!names_hold(vault, action, target.agent_id, static_cast<std::uint64_t>(target.item_id), this_mac_uuid)) {
    return Refusal{kStale, std::string(kNamesDiffer)};
  }
  const auto removed = vault.remove_agent_exception(agent_id, target.item_id, action.kind);
  if (!removed) return Refusal{kRefused, std::string(kNotRemoved)};
  // False means that no row was removed, so this is reported as a changed list and nothing is
  // logged.
  if (!*removed) return changed;
  record_removal(vault, action, target, sender_name);
  return std::nullopt;
}

}  // namespace tovrel::questions::feed
