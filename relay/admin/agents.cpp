/*
 * Makes, changes, revokes and lists the agents of a team and the grants that open a collection to
 * a member, and shows an agent what it can use. A change runs in two layers: the exported function
 * opens a store transaction, and a function ending in "_in" checks the caller, writes the rows and
 * adds the audit entry inside it, so these stand or fall together. Where access is taken away, the
 * affected runs are denied in that same transaction and handed back as DeniedRuns; the outer
 * function then drops their release keys and wakes the notifier. What an agent sees is its
 * member's grants, narrowed by the agent's own item list if it has one.
 */
#include "relay/admin/agents.hpp"

#include <algorithm>
#include <set>

#include "broker/proxy_per_run/base_env.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "relay/admin/collections.hpp"
#include "relay/admin/revocations.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/principal/auth.hpp"
#include "relay/records_api/audit_access.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::admin {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86400;
using hub::kLimitAuditSeconds;

// The refusal in checked_agent_items spells this number out, so the two change together.
constexpr std::size_t kMaxAgentItems = 500;

// What insert_agent has ready before the transaction starts, so that the transaction holds just
// the checks and writes that need the database.
struct NewAgent {
  std::string name;
  // The row keeps this hash. The token itself goes back to the caller in IssuedAgent and is not
  // written here.
  secret::TokenHash hash;
  std::uint64_t expires_at = 0;
  // No value means no narrowing: the agent can use what its member is granted. A list, even an
  // empty one, limits it to the items named.
  std::optional<std::vector<std::uint64_t>> items;
};

// The agent's member, when the caller may change that live agent; "No such agent." for
// an agent that is not there or, to a member, one of another member.
RelayStatus changeable_agent(Connection& conn, const auth::MemberAuth& caller, std::uint64_t agent, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  // The result holds an optional that is empty when no live row matches. A revoked agent is
  // therefore not found, and revoking the same agent twice answers "No such agent." the second
  // time.
  auto owner = first_int(conn, "SELECT member_id FROM agent WHERE id = ?1 AND revoked_at IS NULL", agent);
  if (!owner) return std::unexpected(owner.error());
  // A member learns nothing of other members' agents: theirs are as unknown as none.
  if (!*owner || (caller.role == auth::Role::Member && unsigned_of(**owner) != caller.id)) {
    return tovrel::fail(no_such("agent"));
  }
  return {};
}

// The new agent's id; a refusal for the agents limit commits its "limit_reached" row.
RelayResult<RelayResult<std::uint64_t>> insert_agent_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                                        const NewAgent& agent, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  if (!caller.device) {
    // A member token serves only while its member has no live device.
    auto usable = any_row(conn,
                          "SELECT 1 FROM member m WHERE m.id = ?1 AND m.revoked_at IS NULL AND m.token_hash IS NOT NULL "
                          "AND NOT EXISTS (SELECT 1 FROM device d WHERE d.member_id = m.id AND d.revoked_at IS NULL)",
                          caller.id);
    if (!usable) return std::unexpected(usable.error());
    // Asked again inside the transaction, so a device that joined after the token was accepted
    // already stops it from making agents.
    if (!*usable) return tovrel::fail(auth::unauthenticated());
  }
  // With mcp_authorization set, expired agents that were not revoked still take up room; otherwise
  // they do not. With a limit of 5, four unexpired agents and one expired, a new agent fits
  // without the setting (4) and is refused with it (5). The count is for the whole team, not for
  // the caller.
  const bool every_agent = core.config().mcp_authorization.has_value();
  auto agents = count(conn,
                      "SELECT count(*) FROM agent a JOIN member m ON m.id = a.member_id WHERE a.revoked_at IS NULL AND "
                      "m.revoked_at IS NULL AND (?1 OR a.expires_at > ?2)",
                      every_agent, now);
  if (!agents) return std::unexpected(agents.error());
  if (*agents >= core.limits().agents) {
    // The refusal is wrapped as the value of the outer result, so the transaction sees a success
    // and commits the audit row. Returned as an outer error, it would be rolled back together with
    // that row.
    return RelayResult<std::uint64_t>(tovrel::fail(core.limit_error_every(conn, now, "agents", kLimitAuditSeconds)));
  }
  std::optional<std::string> items;
  if (agent.items) {
    // Checked in the same transaction as the insert, so the list is held against the items as they
    // are when the agent is written. Without a list the column stays null.
    auto text = checked_agent_items(conn, *agent.items);
    if (!text) return std::unexpected(text.error());
    items = std::move(*text);
  }
  // Null when the agent is made with a member token, since no device stands behind it.
  std::optional<std::uint64_t> device;
  if (caller.device) device = caller.device->id;
  auto inserted = changed(conn,
                          "INSERT INTO agent (member_id, name, token_hash, created_at, expires_at, device_id, items) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          caller.id, agent.name, std::span<const std::uint8_t>(agent.hash), now, agent.expires_at,
                          device, items);
  if (!inserted) return std::unexpected(inserted.error());
  // Read before the audit entry is written: the value belongs to the connection, and another
  // insert on it would replace it.
  const auto id = unsigned_of(conn.last_insert_rowid());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "agent_created", std::nullopt,
                                       Json{{"agent_id", id}, {"name", agent.name}, {"expires_at", agent.expires_at}});
  if (!audited) return std::unexpected(audited.error());
  return RelayResult<std::uint64_t>(id);
}

// Marks the agent and denies its runs in one transaction. The runs are returned because their
// release keys must not be dropped until it has committed.
RelayResult<DeniedRuns> agent_revoke_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                        std::uint64_t agent, std::uint64_t now) {
  if (auto ok = changeable_agent(conn, caller, agent, now); !ok) return std::unexpected(ok.error());
  if (auto set = changed(conn, "UPDATE agent SET revoked_at = ?2 WHERE id = ?1", agent, now); !set) {
    return std::unexpected(set.error());
  }
  // Naming the agent and setting no condition on items picks its runs whatever they use, unlike
  // the pick in set_items_in.
  RunPick pick;
  pick.agent = agent;
  auto runs = revoke_runs(core, conn, now, actor(caller.id), "agent_revoked", pick);
  if (!runs) return runs;
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "agent_revoked", std::nullopt,
                                       Json{{"agent_id", agent}});
  if (!audited) return std::unexpected(audited.error());
  return runs;
}

RelayResult<DeniedRuns> set_items_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t agent,
                                     const std::optional<std::vector<std::uint64_t>>& items, std::uint64_t now) {
  if (auto ok = changeable_agent(conn, caller, agent, now); !ok) return std::unexpected(ok.error());
  std::optional<std::string> text;
  if (items) {
    auto checked = checked_agent_items(conn, *items);
    if (!checked) return std::unexpected(checked.error());
    text = std::move(*checked);
  }
  // A null text clears the column, which lifts the narrowing.
  if (auto set = changed(conn, "UPDATE agent SET items = ?2 WHERE id = ?1", agent, text); !set) {
    return std::unexpected(set.error());
  }
  // Stays empty when the list is taken away: that widens the agent's access, so no run has to be
  // denied.
  DeniedRuns runs;
  if (items) {
    // Only runs that use an item outside the new list lose their access.
    RunPick pick;
    pick.agent = agent;
    // With a new list of 4 and 7, a run that uses item 4 goes on, while a run that uses 4 and 9 is
    // denied.
    pick.uses_outside = std::set<std::uint64_t>(items->begin(), items->end());
    auto denied = revoke_runs(core, conn, now, actor(caller.id), "agent_items_changed", pick);
    if (!denied) return denied;
    runs = std::move(*denied);
  }
  // A lifted list is recorded as null and an empty one as [], so the audit keeps the two apart.
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "agent_items_changed", std::nullopt,
                                       Json{{"agent_id", agent}, {"items", items ? Json(*items) : Json(nullptr)}});
  if (!audited) return std::unexpected(audited.error());
  return runs;
}

RelayResult<std::uint64_t> grant_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                    const api::GrantCreate& body, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  const auto collection = body.collection_id.value;
  const auto member = body.member_id.value;
  auto found = collection_view(conn, collection);
  if (!found) return std::unexpected(found.error());
  if (!*found) return tovrel::fail(no_such("collection"));
  // A revoked member cannot be given a grant and is answered like one that does not exist.
  auto live = any_row(conn, "SELECT 1 FROM member WHERE id = ?1 AND revoked_at IS NULL", member);
  if (!live) return std::unexpected(live.error());
  if (!*live) return tovrel::fail(no_such("member"));
  // A second live grant for the same pair breaks the table's unique rule. unique_write reports
  // that as false and not as an error, which lets it become a "conflict" without a separate
  // lookup.
  auto inserted = unique_write(conn,
                               "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (?1, "
                               "?2, ?3, ?4)",
                               collection, member, caller.id, now);
  if (!inserted) return std::unexpected(inserted.error());
  if (!*inserted) return tovrel::fail("conflict", "The member already has a grant for this collection.");
  const auto id = unsigned_of(conn.last_insert_rowid());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "grant_created", std::nullopt,
                                       Json{{"grant_id", id}, {"collection_id", collection}, {"member_id", member}});
  if (!audited) return std::unexpected(audited.error());
  return id;
}

RelayResult<DeniedRuns> grant_revoke_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                        std::uint64_t grant, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  // The collection and the member are read from the grant because the choice of runs and the audit
  // entry below need both. A grant already revoked is not found.
  auto stmt = prepared(conn, "SELECT collection_id, member_id FROM access_grant WHERE id = ?1 AND revoked_at IS NULL",
                       grant);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail(no_such("grant"));
  const auto collection = unsigned_of(stmt->column_int(0));
  const auto member = unsigned_of(stmt->column_int(1));
  if (auto set = changed(conn, "UPDATE access_grant SET revoked_at = ?2 WHERE id = ?1", grant, now); !set) {
    return std::unexpected(set.error());
  }
  // Archived items are not filtered out, so a run that still uses one loses its access with the
  // rest of the collection.
  auto items = prepared(conn, "SELECT id FROM item WHERE collection_id = ?1", collection);
  if (!items) return std::unexpected(items.error());
  RunPick pick;
  pick.member = member;
  // Set before the loop, even if the loop adds nothing: the inserts need a set to write to, and a
  // collection without items must give an empty set, not a pick with no condition on items.
  pick.uses_any.emplace();
  while (true) {
    auto next = items->step();
    if (!next) return std::unexpected(store::db(next.error()));
    if (!*next) break;
    pick.uses_any->insert(unsigned_of(items->column_int(0)));
  }
  auto runs = revoke_runs(core, conn, now, actor(caller.id), "grant_revoked", pick);
  if (!runs) return runs;
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "grant_revoked", std::nullopt,
                                       Json{{"grant_id", grant}, {"collection_id", collection}, {"member_id", member}});
  if (!audited) return std::unexpected(audited.error());
  return runs;
}

// The order of the tests matters: production comes before the policy, so a production item whose
// policy is "ask" gets the first text. The last text is left for items that are neither.
std::string approval_text(const store::ItemRow& item) {
  if (item.environment == "production") {
    return "Every run with this production credential waits for the owner's host, which asks the owner.";
  }
  if (item.policy.mode == api::PolicyMode::ask) {
    return "Every run waits for the owner's host, which asks the owner (the policy of the collection).";
  }
  return "A known safe command is released by the owner's host when the run has the user's request. Any other "
         "command waits for the owner at the host.";
}

std::vector<std::string> base_url_vars(const store::ItemRow& item) {
  namespace proxy = tovrel::broker::proxy;
  // The variable derived from the item's own env_name comes first, so the result has at least one
  // name even if no host matches a provider.
  std::vector<std::string> vars{proxy::base_env::base_var(item.env_name)};
  std::vector<proxy::HostRule> rules;
  for (const auto& host : item.hosts) {
    // A host that does not parse as a rule is left out and the others still count.
    if (auto rule = proxy::HostRule::parse(host)) rules.push_back(std::move(*rule));
  }
  for (const auto& var : proxy::base_env::provider_vars(rules)) vars.emplace_back(var.name);
  return vars;
}

}  // namespace

// Passes no item list, so an agent made this way starts with all that its member is granted.
RelayResult<Json> agent_create(Core& core, const auth::MemberAuth& caller, const api::AgentCreate& body,
                               std::uint64_t now) {
  auto issued = insert_agent(core, caller, body, std::nullopt, now);
  if (!issued) return std::unexpected(issued.error());
  // The reference borrows the token's text from issued, so the JSON has to be built while issued
  // is still alive.
  return secret_json(api::IssuedRef{issued->id, issued->token.view(), issued->expires_at});
}

RelayResult<IssuedAgent> insert_agent(Core& core, const auth::MemberAuth& caller, const api::AgentCreate& body,
                                      const std::optional<std::vector<std::uint64_t>>& items, std::uint64_t now) {
  auto label = checked_label(body.name, "agent");
  if (!label) return tovrel::fail(label.error());
  NewAgent agent;
  // Masked once here, so the row and the audit entry carry the same text.
  agent.name = core.audit().mask_text(*label);
  const std::uint32_t days = body.days.value_or(kAgentDays);
  // The default goes through the same check as a given number; 0 and 366 are both refused.
  if (days < 1 || days > kMaxAgentDays) return tovrel::fail("invalid_request", "An agent token lives 1 to 365 days.");
  auto token = secret::new_token(secret::TokenKind::agent, core.id());
  if (!token) return tovrel::fail(token.error());
  agent.hash = secret::token_hash(token->view());
  // The 64-bit constant makes the product 64-bit. 30 days add 2,592,000 seconds, and the longest
  // life of 365 days adds 31,536,000.
  agent.expires_at = now + days * kSecondsPerDay;
  agent.items = items;
  auto id = core.store()->tx([&](Connection& conn) { return insert_agent_in(core, conn, caller, agent, now); });
  if (!id) return tovrel::fail(id.error());
  // The outer error above means the transaction was rolled back. This inner one is the refusal for
  // the agents limit, whose audit row has been committed.
  if (!*id) return tovrel::fail(id->error());
  return IssuedAgent{**id, std::move(*token), agent.expires_at};
}

RelayResult<std::string> checked_agent_items(Connection& conn, const std::vector<std::uint64_t>& items) {
  // Duplicates are refused and not merged: 4, 7, 4 has three entries but two distinct ones. A list
  // of exactly 500 passes.
  const std::set<std::uint64_t> distinct(items.begin(), items.end());
  if (items.size() > kMaxAgentItems || distinct.size() != items.size()) {
    return tovrel::fail("invalid_request", "The item list of an agent has at most 500 distinct items.");
  }
  std::vector<ids::ItemId> listed;
  for (const std::uint64_t item : items) {
    // Checked when the list is saved. An item archived later can remain in the saved list, but
    // access_view starts from the live items and so does not show it.
    auto live = any_row(conn, "SELECT 1 FROM item WHERE id = ?1 AND archived_at IS NULL", item);
    if (!live) return std::unexpected(live.error());
    if (!*live) return tovrel::fail("invalid_request", "An item of the agent's list is unknown or archived.");
    listed.emplace_back(item);
  }
  return store::items_text(listed);
}

RelayStatus agent_set_items(Core& core, const auth::MemberAuth& caller, std::uint64_t agent,
                            const std::optional<std::vector<std::uint64_t>>& items, std::uint64_t now) {
  auto runs = core.store()->tx([&](Connection& conn) { return set_items_in(core, conn, caller, agent, items, now); });
  if (!runs) return tovrel::fail(runs.error());
  // Done after the transaction has succeeded: if it were rolled back, the runs would keep their
  // access and still need their keys.
  drop_release_keys(core, *runs);
  // Called even when no run was denied, since the agent's list has changed all the same.
  core.notifier().notify();
  return {};
}

RelayResult<Json> agent_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t agent, std::uint64_t now) {
  auto runs = core.store()->tx([&](Connection& conn) { return agent_revoke_in(core, conn, caller, agent, now); });
  if (!runs) return tovrel::fail(runs.error());
  drop_release_keys(core, *runs);
  core.notifier().notify();
  // Answers with the id in the same form that grant_create uses for a new grant.
  return created(agent);
}

RelayResult<Json> agent_list(Core& core, const auth::MemberAuth& caller) {
  auto list = core.store()->with([&](Connection& conn) -> RelayResult<api::AgentList> {
    // For a plain member this is true and the query keeps that member's own agents; for other
    // roles "NOT ?1" holds for each row. Revoked agents are listed too, marked by the last column.
    const bool own = caller.role == auth::Role::Member;
    auto stmt = prepared(conn,
                         "SELECT id, member_id, name, created_at, expires_at, revoked_at IS NOT NULL FROM agent WHERE "
                         "NOT ?1 OR member_id = ?2 ORDER BY id",
                         own, caller.id);
    if (!stmt) return std::unexpected(stmt.error());
    api::AgentList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      out.push_back({ids::AgentId(unsigned_of(stmt->column_int(0))), ids::MemberId(unsigned_of(stmt->column_int(1))),
                     stmt->column_text(2), unsigned_of(stmt->column_int(3)), unsigned_of(stmt->column_int(4)),
                     stmt->column_int(5) != 0});
    }
  });
  if (!list) return tovrel::fail(list.error());
  return to_json(*list);
}

RelayResult<Json> grant_create(Core& core, const auth::MemberAuth& caller, const api::GrantCreate& body,
                               std::uint64_t now) {
  // Comes before the transaction, so a refusal here ends the call with no grant written.
  if (auto room = refuse_unused(core, now, "items"); !room) return tovrel::fail(room.error());
  auto id = core.store()->tx([&](Connection& conn) { return grant_in(core, conn, caller, body, now); });
  if (!id) return tovrel::fail(id.error());
  // A new grant adds access and denies no run, so there are no release keys to drop here, unlike
  // in grant_revoke.
  return created(*id);
}

RelayResult<Json> grant_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t grant, std::uint64_t now) {
  auto runs = core.store()->tx([&](Connection& conn) { return grant_revoke_in(core, conn, caller, grant, now); });
  if (!runs) return tovrel::fail(runs.error());
  drop_release_keys(core, *runs);
  core.notifier().notify();
  return created(grant);
}

// Takes no caller and gives the same list whoever asks, unlike agent_list. Revoked grants are left
// out.
RelayResult<Json> grant_list(Core& core) {
  auto list = core.store()->with([](Connection& conn) -> RelayResult<api::GrantList> {
    auto stmt = prepared(conn,
                         "SELECT g.id, g.collection_id, c.name, g.member_id, m.name, g.created_at FROM access_grant g "
                         "JOIN collection c ON c.id = g.collection_id JOIN member m ON m.id = g.member_id WHERE "
                         "g.revoked_at IS NULL ORDER BY g.id");
    if (!stmt) return std::unexpected(stmt.error());
    api::GrantList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      out.push_back({ids::GrantId(unsigned_of(stmt->column_int(0))), ids::CollectionId(unsigned_of(stmt->column_int(1))),
                     stmt->column_text(2), ids::MemberId(unsigned_of(stmt->column_int(3))), stmt->column_text(4),
                     unsigned_of(stmt->column_int(5))});
    }
  });
  if (!list) return tovrel::fail(list.error());
  return to_json(*list);
}

// The agent's list, the live items and the grants are read in one call on the store, and each item
// has to pass both filters to be shown.
RelayResult<Json> access_view(Core& core, const auth::AgentAuth& agent) {
  auto view = core.store()->with([&](Connection& conn) -> RelayResult<api::AccessView> {
    auto listed = store::agent_items(conn, ids::AgentId(agent.id));
    if (!listed) return std::unexpected(listed.error());
    auto items = store::load_live_items(conn, std::nullopt);
    if (!items) return std::unexpected(items.error());
    api::AccessView out{ids::AgentId(agent.id), agent.name, agent.member_name, {}, {}};
    for (const auto& item : *items) {
      auto granted = store::has_grant(conn, ids::MemberId(agent.member_id), ids::CollectionId(item.collection_id));
      if (!granted) return std::unexpected(granted.error());
      if (!*granted) continue;
      // An agent without a list skips this test. With a list of 4 and 7 and grants that cover 4
      // and 9, item 4 alone is shown.
      if (*listed && std::ranges::find(**listed, ids::ItemId(item.id)) == (*listed)->end()) continue;
      out.items.push_back({ids::ItemId(item.id), item.name, item.collection, item.env_name, item.hosts,
                           item.environment, base_url_vars(item), approval_text(item), item.policy.rule});
    }
    // Chosen by what is left after both filters, so an agent whose list shuts out every granted
    // item gets the same note as one whose member has no grant.
    out.note = std::string(out.items.empty() ? api::kAccessNoteNoGrant : api::kAccessNote);
    return out;
  });
  if (!view) return tovrel::fail(view.error());
  return to_json(*view);
}

}  // namespace tovrel_relay::server::admin
