#include "owner/store_session/agents.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "owner/store_session/item_reading.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/exceptions.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;

constexpr std::string_view kRevokedAgent = "A revoked agent cannot get a new token. Register the agent again.";

ModelResult<SecretText> new_token(VaultGuard& guard, std::int64_t agent, bool sees_all) {
  auto token = guard->connect_agent(agent, sees_all);
  if (!token) {
    if (token.error() == vault::VaultErrorKind::InvalidInput) return std::unexpected(fail("invalid_input", kRevokedAgent));
    return std::unexpected(map_err(token.error()));
  }
  return std::move(*token);
}

}  // namespace

ModelResult<std::uint32_t> parse_lifetime_days(std::string_view text) {
  const auto bad = [] {
    return std::unexpected(fail(
        "invalid_input",
        fmt::format("The token lifetime must be a whole number of days from 1 to {}.", kMaxTokenLifetimeDays)));
  };
  std::string_view t = text::trim_white_space(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !(t.front() >= '0' && t.front() <= '9')) return bad();
  std::uint32_t days = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
  if (ec != std::errc() || end != t.data() + t.size()) return bad();
  if (days < 1 || days > kMaxTokenLifetimeDays) return bad();
  return days;
}

ModelResult<std::vector<vault::agents::AgentSummary>> OwnerSession::agents() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto list = (*guard)->list_agents();
  if (!list) return std::unexpected(map_err(list.error()));
  return std::move(*list);
}

ModelResult<vault::agents::RegisteredAgent> OwnerSession::register_agent(std::string_view name) {
  if (text::trim_white_space(name).empty()) return std::unexpected(fail("invalid_input", "Type a name for the agent."));
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto added = (*guard)->register_agent(name);
  if (!added) return std::unexpected(map_err(added.error()));
  return std::move(*added);
}

ModelResult<SecretText> OwnerSession::connect_agent(std::int64_t agent, bool sees_all, OwnerProof proof) {
  auto guard = unlocked_for(std::move(proof), act::ConnectAgent{static_cast<std::uint64_t>(agent), sees_all});
  if (!guard) return std::unexpected(guard.error());
  return new_token(*guard, agent, sees_all);
}

ModelResult<vault::agents::RegisteredAgent> OwnerSession::connect_new_agent(std::string_view name, bool sees_all,
                                                                           OwnerProof proof) {
  if (text::trim_white_space(name).empty()) return std::unexpected(fail("invalid_input", "Type a name for the agent."));
  auto guard = unlocked_for(std::move(proof), act::ConnectAgent{0, sees_all});
  if (!guard) return std::unexpected(guard.error());
  auto added = (*guard)->register_agent(name);
  if (!added) return std::unexpected(map_err(added.error()));
  added->token.clear();  // nobody received the registration's token; the owner gets this one
  const auto id = static_cast<std::int64_t>(added->agent.id);
  auto token = new_token(*guard, id, sees_all);
  if (!token) {
    (void)(*guard)->revoke_agent(id);  // no agent stays behind whose token nobody holds
    return std::unexpected(token.error());
  }
  added->token = std::move(*token);
  return std::move(*added);
}

ModelResult<SecretText> OwnerSession::rotate_agent_token(std::int64_t agent, OwnerProof proof) {
  auto guard = unlocked_for(std::move(proof), act::NewAgentToken{static_cast<std::uint64_t>(agent)});
  if (!guard) return std::unexpected(guard.error());
  return new_token(*guard, agent, false);
}

ModelStatus OwnerSession::revoke_agent(std::int64_t agent) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->revoke_agent(agent); !r) return std::unexpected(map_err(r.error()));
  return {};
}

ModelStatus OwnerSession::set_agent_sees_all(std::int64_t agent, bool sees_all, std::optional<OwnerProof> proof) {
  auto guard = [&]() -> ModelResult<VaultGuard> {
    if (!sees_all) return unlocked();
    if (!proof) {
      return std::unexpected(
          fail("owner_check_required", "Confirm that it is you to let an agent see all credentials."));
    }
    return unlocked_for(std::move(*proof), act::SeeAllCredentials{static_cast<std::uint64_t>(agent)});
  }();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->set_agent_sees_all(agent, sees_all); !r) return std::unexpected(map_err(r.error()));
  return {};
}

ModelResult<bool> OwnerSession::agent_sees_all(std::int64_t agent) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto on = (*guard)->agent_sees_all(agent);
  if (!on) return std::unexpected(map_err(on.error()));
  return *on;
}

ModelResult<std::vector<AgentActivityRow>> OwnerSession::agent_activity(std::int64_t agent, std::uint32_t limit) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (agent < 1) return std::unexpected(invalid_input());
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  const std::int64_t params[] = {agent, std::min(limit, kActivityRowsRead)};
  auto records = vault::agents::query_activity(**conn, vault::agents::kAgentActivity, params);
  if (!records) return std::unexpected(map_err(records.error()));
  std::vector<AgentActivityRow> rows;
  for (const auto& record : *records) rows.push_back(activity_row(**guard, record));
  return rows;
}

namespace {

constexpr std::int64_t kWeekSeconds = 604'800;

decisions::AgentActivity week_of(vault::agents::AgentSummary agent, const std::vector<vault::usage::ItemUse>& uses,
                                 std::int64_t week_start, std::uint32_t recent,
                                 const std::map<std::int64_t, std::string>& titles) {
  decisions::AgentActivity a;
  a.agent = std::move(agent);
  std::map<std::string, std::uint64_t> per_project;
  for (const auto& use : uses) {
    if (use.at >= week_start) ++a.uses_this_week;
    if (!use.project_label.empty()) ++per_project[use.project_label];
  }
  std::vector<std::pair<std::string, std::uint64_t>> ranked(per_project.begin(), per_project.end());
  // The map gives labels in byte order, which a stable sort keeps for equal counts.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (auto& [label, count] : ranked) a.projects.push_back(std::move(label));
  for (std::size_t i = 0; i < uses.size() && i < recent; ++i) {
    const auto title = titles.find(uses[i].item_id);
    a.recent.push_back({uses[i], title != titles.end() ? title->second : fmt::format("Credential {}", uses[i].item_id)});
  }
  return a;
}

}  // namespace

ModelResult<std::vector<decisions::AgentActivity>> OwnerSession::agents_activity(std::uint32_t recent) {
  const auto now = static_cast<std::int64_t>(unix_now());
  const std::int64_t week_start = std::max<std::int64_t>(now - kWeekSeconds, 0);
  std::vector<std::pair<vault::agents::AgentSummary, std::vector<vault::usage::ItemUse>>> read;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto agents = (*guard)->list_agents();
    if (!agents) return std::unexpected(map_err(agents.error()));
    for (auto& agent : *agents) {
      if (agent.id < 1) return std::unexpected(invalid_input());
      auto uses = (*guard)->query_uses(vault::usage::UseFilter::AgentId, agent.id, kAgentUsesRead);
      if (!uses) return std::unexpected(map_err(uses.error()));
      read.emplace_back(std::move(agent), std::move(*uses));
    }
  }  // the search below takes the vault again
  if (read.empty()) return std::vector<decisions::AgentActivity>{};
  auto items = search("");
  if (!items) return std::unexpected(items.error());
  std::map<std::int64_t, std::string> titles;
  for (auto& item : *items) titles.emplace(item.id, std::move(item.name));
  std::vector<decisions::AgentActivity> out;
  for (auto& [agent, uses] : read) out.push_back(week_of(std::move(agent), uses, week_start, recent, titles));
  return out;
}

ModelStatus OwnerSession::set_agent_note(std::int64_t agent, std::string_view note) {
  if (text::trim_white_space(note).size() > vault::exceptions::kMaxNoteBytes) {
    return std::unexpected(
        fail("invalid_input", fmt::format("The note is too long: at most {} bytes.", vault::exceptions::kMaxNoteBytes)));
  }
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->set_agent_note(agent, note); !r) return std::unexpected(map_err(r.error()));
  return {};
}

ModelResult<std::uint32_t> OwnerSession::token_lifetime_days() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto days = (*guard)->token_lifetime_days();
  if (!days) return std::unexpected(map_err(days.error()));
  return *days;
}

ModelResult<std::uint32_t> OwnerSession::set_token_lifetime_days(std::string_view typed, OwnerProof proof) {
  auto days = parse_lifetime_days(typed);
  if (!days) return std::unexpected(days.error());
  auto guard = unlocked_for(std::move(proof), act::ChangeTokenLifetime{});
  if (!guard) return std::unexpected(guard.error());
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  const auto storage = [] { return std::unexpected(fail("storage", "The vault storage operation failed.")); };
  auto update = (*conn)->prepare("UPDATE vault_meta SET token_lifetime_days = ?1 WHERE id = 1");
  if (!update) return storage();
  update->bind(1, static_cast<std::int64_t>(*days));
  if (!update->run()) return storage();
  return *days;
}

}  // namespace tovrel::owner::owner_store
