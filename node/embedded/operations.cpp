/*
 * Carries out the owner's changes and reads on a team for the node. A method gets the team's core
 * from the hub, finds the owner to act for where a change needs one, calls the relay's own admin
 * code or a query, and turns a relay error into a node error on the way out. Catalogue and
 * agent-creation work starts at `owned`, which also makes the catalogue collection when it is
 * absent. OAuth grants lie in the hub's directory store and not in the team's, so ending or
 * reading an agent's access takes a step on each.
 */
#include "node/embedded/operations.hpp"

#include <set>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "node/embedded/embedded.hpp"
#include "relay/admin/agents.hpp"
#include "relay/admin/collections.hpp"
#include "relay/admin/items.hpp"
#include "relay/device/keys.hpp"
#include "relay/joins/team_devices.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/oauth/consent.hpp"
#include "relay/principal/auth.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::embedded {
namespace {

namespace backend = tovrel::node::backend;
namespace store = server::store;
using error::RelayResult;
using server::auth::MemberAuth;
using store::db;
using tovrel::json::Json;
using tovrel::sql::Connection;

// The token life, in days, used by `create_agent` when the caller wants no token yet.
// `insert_agent` needs some number, and the token it stores is replaced straight afterwards.
constexpr std::uint32_t kLaterChoiceDays = 1;

// Passes a relay result on as a node result. The value is moved out, so the argument must not be
// read again.
template <class T>
NodeResult<T> node_result(RelayResult<T> result) {
  if (!result) return std::unexpected(node_error(result.error()));
  return std::move(*result);
}

// The counterpart of `node_result` for calls that return no value.
NodeResult<void> node_status(const error::RelayStatus& status) {
  if (!status) return std::unexpected(node_error(status.error()));
  return {};
}

// The store's signed numbers as the node's records carry them: a negative one reads as 0.
std::uint64_t number(const tovrel::sql::Statement& stmt, int column) { return unsigned_of(stmt.column_int(column)); }

// Keeps a NULL apart from 0, so a device that was never seen does not look like one seen at time
// 0.
std::optional<std::uint64_t> optional_number(const tovrel::sql::Statement& stmt, int column) {
  auto value = stmt.column_optional_int(column);
  if (!value) return std::nullopt;
  return unsigned_of(*value);
}

// Runs a query that takes one text parameter and returns the first column of its first row. The
// outer result holds a store error, and the inner optional is empty when no row matches, so
// callers must check both in that order.
RelayResult<std::optional<std::uint64_t>> first_id(server::Core& core, const char* sql, std::string_view text) {
  return core.store()->with([&](Connection& conn) -> RelayResult<std::optional<std::uint64_t>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, text);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    // A step that succeeds without a row means nothing matched, which is an answer and not an
    // error.
    if (!*row) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(number(*stmt, 0));
  });
}

// The team's item with that uid, wherever it lies.
RelayResult<std::optional<store::ItemRow>> item_by_uid(server::Core& core, std::string_view uid) {
  // The lookup covers every collection and does not filter on archived items. Callers check both
  // for themselves.
  auto id = first_id(core, "SELECT id FROM item WHERE uid = ?1", uid);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<store::ItemRow>();
  return core.store()->with([&](Connection& conn) { return store::load_item(conn, ids::ItemId(**id)); });
}

// Puts a catalogue entry into the form the relay's item checks take. The entry names no
// collection, so the catalogue's id is filled in here. No secret value is set.
api::NewItem new_item(const backend::CatalogItem& entry, std::uint64_t catalog) {
  api::NewItem out;
  out.collection_id = ids::CollectionId(catalog);
  out.name = entry.name;
  out.env_name = entry.env_name;
  out.uid = entry.uid;
  out.provider = entry.provider;
  out.hosts = entry.hosts;
  out.environment = entry.environment;
  out.risk = entry.risk;
  out.scope = entry.scope;
  out.reversibility = entry.reversibility;
  out.allow_broad_host = entry.allow_broad_host;
  return out;
}

// What a catalogue operation needs, gathered by `owned`. It keeps its own handle on the core, so
// the reference an operation takes from it is good for as long as this object lives.
struct Owned {
  server::CoreHandle core;
  MemberAuth owner;
  std::uint64_t catalog = 0;
};

}  // namespace

// Code and message go over unchanged, so callers on the node's side can still tell cases apart by
// codes such as "not_found".
tovrel::node::NodeError node_error(const error::RelayError& error) {
  return tovrel::node::NodeError::make(error.code, error.message);
}

// The member in whose name the node acts. With several owners the lowest id that is not revoked is
// taken, so the choice stays the same between calls: of owners 2 (revoked), 5 and 7 it is 5.
RelayResult<MemberAuth> owner(server::Core& core) {
  return core.store()->with([&](Connection& conn) -> RelayResult<MemberAuth> {
    auto stmt = conn.prepare("SELECT id, name FROM member WHERE role = 'owner' AND revoked_at IS NULL ORDER BY id LIMIT 1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("not_found", "No such owner.");
    return MemberAuth{number(*stmt, 0), stmt->column_text(1), server::auth::Role::Owner, std::nullopt};
  });
}

// Like `owner`, but the member as signed in on one of the owner's devices, which `revoke_device`
// acts as.
RelayResult<MemberAuth> owner_device(server::Core& core) {
  return core.store()->with([&](Connection& conn) -> RelayResult<MemberAuth> {
    // Key holders sort first, then the lowest id. Of devices 3 (no key), 4 and 6 (both key
    // holders) it picks 4. A revoked device or a device of a revoked member does not count.
    auto stmt = conn.prepare(
        "SELECT d.id FROM device d JOIN member m ON m.id = d.member_id WHERE m.role = 'owner' AND d.revoked_at IS NULL "
        "AND m.revoked_at IS NULL ORDER BY d.key_holder DESC, d.id LIMIT 1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("not_found", "No such owner device.");
    // Loaded on the same connection, inside the same `with` call as the lookup.
    return server::auth::device_member(conn, number(*stmt, 0));
  });
}

// Finds the catalogue collection by its name or creates it, so it can be called before every
// operation. Only a new collection gets the grant below; one that exists is returned as it is.
RelayResult<std::uint64_t> ensure_catalog(server::Core& core, const MemberAuth& owner, std::uint64_t now) {
  auto found = first_id(core, "SELECT id FROM collection WHERE name = ?1", kCatalogCollection);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  api::CollectionCreate body;
  body.name = std::string(kCatalogCollection);
  body.policy.mode = api::PolicyMode::ask;
  auto created = server::admin::collection_create(core, owner, body, now);
  if (!created) return std::unexpected(created.error());
  const auto id = created->find("id");
  // The answer is JSON, so the id is tested for presence and type before it is read as a number.
  if (id == created->end() || !id->is_number_unsigned()) {
    return tovrel::fail("relay_error", "The catalog collection has no id.");
  }
  const auto catalog = id->get<std::uint64_t>();
  // The owner's member gets an explicit grant on the new collection, in addition to having created
  // it.
  auto granted = server::admin::grant_create(core, owner, {ids::CollectionId(catalog), ids::MemberId(owner.id)}, now);
  if (!granted) return std::unexpected(granted.error());
  return catalog;
}

// Turns item uids into the ids the admin calls take, in the order given. One bad uid fails the
// whole list, a repeated uid gives its id twice, and an empty list gives an empty result.
RelayResult<std::vector<std::uint64_t>> live_ids(server::Core& core, const std::vector<std::string>& uids,
                                                 std::uint64_t catalog) {
  std::vector<std::uint64_t> out;
  for (const auto& uid : uids) {
    auto item = item_by_uid(core, uid);
    if (!item) return std::unexpected(item.error());
    // The test for a missing item has to come first, because the other two read the item. All
    // three cases give the same message, so the caller does not learn which one applied.
    if (!*item || (*item)->archived || (*item)->collection_id != catalog) {
      return tovrel::fail("invalid_request", "An item of the agent's list is not in the catalog.");
    }
    out.push_back((*item)->id);
  }
  return out;
}

RelayResult<std::vector<backend::NodeDevice>> team_devices(server::Core& core) {
  return core.store()->with([&](Connection& conn) -> RelayResult<std::vector<backend::NodeDevice>> {
    // Columns are matched to the fields of `NodeDevice` by position, so this list and the
    // `push_back` below must change together. The `EXISTS` column is 1 when the device has at
    // least one push handle with no recorded failure.
    auto stmt = conn.prepare(
        "SELECT d.id, d.name, m.id, m.name, m.role, d.key_holder, d.created_at, d.last_seen_at, "
        "EXISTS(SELECT 1 FROM push_handle h WHERE h.device_id = d.id AND h.failed_at IS NULL) FROM device d "
        "JOIN member m ON m.id = d.member_id WHERE d.revoked_at IS NULL AND m.revoked_at IS NULL ORDER BY d.id");
    if (!stmt) return std::unexpected(db(stmt.error()));
    std::vector<backend::NodeDevice> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      // The end of the rows is the normal way out, and a team without live devices gives an empty
      // list.
      if (!*row) return out;
      out.push_back({number(*stmt, 0), stmt->column_text(1), number(*stmt, 2), stmt->column_text(3),
                     stmt->column_text(4), stmt->column_int(5) != 0, number(*stmt, 6), optional_number(*stmt, 7),
                     stmt->column_int(8) != 0});
    }
  });
}

// The newest entries first, for one run or for all. With entries 1 to 9, no run and a limit of 3
// it returns 9, 8 and 7. The limit is used as given; `recent_audit` checks its range.
RelayResult<std::vector<backend::AuditRow>> audit_tail(server::Core& core, std::optional<std::uint64_t> run,
                                                       std::uint32_t limit) {
  return core.store()->with([&](Connection& conn) -> RelayResult<std::vector<backend::AuditRow>> {
    // Parameter 1 appears twice but is bound once. Bound to NULL, it switches the run filter off.
    auto stmt = conn.prepare(
        "SELECT id, at, actor, action, run_id, detail FROM audit WHERE (?1 IS NULL OR run_id = ?1) "
        "ORDER BY id DESC LIMIT ?2");
    if (!stmt) return std::unexpected(db(stmt.error()));
    if (run) {
      // The store's numbers are signed, so a run id too large for them is clamped and cannot turn
      // negative.
      stmt->bind(1, clamp_i64(*run));
    } else {
      stmt->bind_null(1);
    }
    stmt->bind(2, static_cast<std::int64_t>(limit));
    std::vector<backend::AuditRow> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) return out;
      // An entry that belongs to no run keeps an empty run id here, not 0.
      out.push_back({number(*stmt, 0), number(*stmt, 1), stmt->column_text(2), stmt->column_text(3),
                     optional_number(*stmt, 4), stmt->column_text(5)});
    }
  });
}

namespace {

// The team, its owner and its catalogue collection: where every catalogue operation starts.
RelayResult<Owned> owned(const EmbeddedNode& node, const std::string& team, std::uint64_t now) {
  // The order is fixed: the owner is read from the core, and the catalogue is created in the
  // owner's name. As this step may write, a call that is refused later can still have created the
  // collection.
  auto core = node.core(team);
  if (!core) return std::unexpected(core.error());
  auto member = owner(**core);
  if (!member) return std::unexpected(member.error());
  auto catalog = ensure_catalog(**core, *member, now);
  if (!catalog) return std::unexpected(catalog.error());
  return Owned{std::move(*core), std::move(*member), *catalog};
}

}  // namespace

NodeResult<std::string> EmbeddedNode::create_team(const std::string& name) {
  const std::uint64_t now = now_unix();
  // One `now` serves both the team and its catalogue collection, so their times agree.
  auto id = hub_->create_personal_team(name, now);
  if (!id) return std::unexpected(node_error(id.error()));
  // A new team always has its catalogue collection.
  auto team = owned(*this, id->str(), now);
  if (!team) return std::unexpected(node_error(team.error()));
  return id->str();
}

// Tells the owner whether the relay could use a value, without storing it. The two refusals share
// a code and differ only in the message, because the owner has to mend them in different ways.
NodeResult<void> EmbeddedNode::check_value(std::string_view value) const {
  switch (hostkeys::check_value(tovrel::crypto::view(value))) {
    case hostkeys::ValueCheck::Usable:
      return {};
    case hostkeys::ValueCheck::Invalid:
      return std::unexpected(tovrel::node::NodeError::make(
          "invalid_request",
          "The value is 1 to 4096 bytes of printable ASCII, with no quote (\") and no backslash."));
    // Leaves the switch for the return below it, which gives the message on placeholders.
    case hostkeys::ValueCheck::NoPlaceholder:
      break;
  }
  return std::unexpected(tovrel::node::NodeError::make(
      "invalid_request",
      "This value cannot get a placeholder: it is too short or has too little variety. The relay cannot use an item "
      "that has none."));
}

// Makes the catalogue collection match the given list. With u1, u2 and u3 live and a list of u2 as
// it was, u3 changed and u4 new, the counts are one each of archived, unchanged, updated and
// created. The list is the whole catalogue, not an addition to it: an empty list archives every
// live item.
NodeResult<backend::CatalogSyncCounts> EmbeddedNode::sync_items(const std::string& team,
                                                                const std::vector<backend::CatalogItem>& catalog) {
  const std::uint64_t now = now_unix();
  auto found = owned(*this, team, now);
  if (!found) return std::unexpected(node_error(found.error()));
  server::Core& core = *found->core;

  // Every entry is checked before anything is written.
  std::vector<server::admin::CheckedItem> checked;
  std::set<std::string> uids;
  for (const auto& entry : catalog) {
    auto item = server::admin::checked_item(new_item(entry, found->catalog));
    if (!item) return std::unexpected(node_error(item.error()));
    // The uid is taken before the next line moves the item away. It is the uid as checked, the
    // same one the later steps compare with.
    uids.insert(item->uid);
    checked.push_back(std::move(*item));
  }
  // A set keeps a repeated uid once: u1, u2, u1 gives two uids for three items. Without this check
  // the second entry would overwrite the first.
  if (uids.size() < checked.size()) {
    return std::unexpected(tovrel::node::NodeError::make("invalid_request", "Two catalog items have the same uid."));
  }

  backend::CatalogSyncCounts counts;
  // The list is read in full first, and the `with` call ends before the loop, where each archive
  // call works on the core by itself.
  auto live = core.store()->with(
      [&](Connection& conn) { return store::load_live_items(conn, ids::CollectionId(found->catalog)); });
  if (!live) return std::unexpected(node_error(live.error()));
  for (const auto& item : *live) {
    if (uids.contains(item.uid)) continue;
    auto archived = server::admin::item_archive(core, found->owner, item.id, now);
    if (!archived) return std::unexpected(node_error(archived.error()));
    ++counts.archived;
  }
  for (const auto& item : checked) {
    // The uid is looked up in the whole team, so a match may be an archived item or lie outside
    // the catalogue. An archived one goes on to the comparison and is not inserted a second time.
    auto stored = item_by_uid(core, item.uid);
    if (!stored) return std::unexpected(node_error(stored.error()));
    if (!*stored) {
      auto id = server::admin::insert_item(core, found->owner, found->catalog, item, now);
      if (!id) return std::unexpected(node_error(id.error()));
      ++counts.created;
    } else if ((*stored)->collection_id != found->catalog) {
      // An item of another collection is not taken over or moved, even when the rest of the entry
      // would match.
      return std::unexpected(tovrel::node::NodeError::make("conflict", "An item with this uid exists."));
    } else if (server::admin::item_matches(core, **stored, item)) {
      ++counts.unchanged;
    } else {
      // The stored item keeps its id, so whatever refers to it by id goes on referring to the same
      // item.
      auto updated = server::admin::item_update(core, found->owner, (*stored)->id, item, now);
      if (!updated) return std::unexpected(node_error(updated.error()));
      ++counts.updated;
    }
  }
  return counts;
}

// Creates an agent with its items and hands out its token once, or gives no token when the caller
// left `token_days` empty.
NodeResult<backend::CreatedAgent> EmbeddedNode::create_agent(const std::string& team,
                                                             const backend::NewCloudAgent& agent) {
  const std::uint64_t now = now_unix();
  auto found = owned(*this, team, now);
  if (!found) return std::unexpected(node_error(found.error()));
  // Resolved before the agent is inserted, so a wrong uid leaves no agent behind.
  auto items = live_ids(*found->core, agent.item_uids, found->catalog);
  if (!items) return std::unexpected(node_error(items.error()));
  // With `token_days` of 30 the token lives 30 days; left empty, it falls back to the single day
  // above.
  const api::AgentCreate body{agent.name, agent.token_days.value_or(kLaterChoiceDays)};
  auto issued = server::admin::insert_agent(*found->core, found->owner, body, *items, now);
  if (!issued) return std::unexpected(node_error(issued.error()));
  if (agent.token_days) return backend::CreatedAgent{issued->id, std::move(issued->token), issued->expires_at};

  // The later choice: nobody keeps a token, and the one stored is replaced by a token
  // nobody ever saw, whose expiry is now.
  issued->token = tovrel::SecretText();
  if (auto dropped = server::oauth::drop_access(*found->core, issued->id, "token_later", now); !dropped) {
    return std::unexpected(node_error(dropped.error()));
  }
  // The expiry returned is the same `now` that was passed to `drop_access`, so the caller sees the
  // agent's access as already ended.
  return backend::CreatedAgent{issued->id, std::nullopt, now};
}

NodeResult<void> EmbeddedNode::set_agent_items(const std::string& team, backend::NodeAgentId agent,
                                               const std::vector<std::string>& item_uids) {
  const std::uint64_t now = now_unix();
  auto found = owned(*this, team, now);
  if (!found) return std::unexpected(node_error(found.error()));
  // The whole list is resolved first, so one unknown or archived item leaves the agent's present
  // items as they were.
  auto items = live_ids(*found->core, item_uids, found->catalog);
  if (!items) return std::unexpected(node_error(items.error()));
  return node_status(server::admin::agent_set_items(*found->core, found->owner, agent, *items, now));
}

// Works from the core and its owner directly. It needs no catalogue, so unlike the calls that go
// through `owned` it never creates one.
NodeResult<void> EmbeddedNode::revoke_agent(const std::string& team, backend::NodeAgentId agent) {
  const std::uint64_t now = now_unix();
  auto core = this->core(team);
  if (!core) return std::unexpected(node_error(core.error()));
  auto member = owner(**core);
  if (!member) return std::unexpected(node_error(member.error()));
  // agent_revoke wakes the team's waiters itself; the OAuth waits of every team wake after
  // the agent's OAuth grants end.
  auto revoked = server::admin::agent_revoke(**core, *member, agent, now);
  if (!revoked) return std::unexpected(node_error(revoked.error()));
  // The agent is revoked in the team's store before its grants end in the hub's directory. If this
  // second step fails, the caller gets the error but the agent is already revoked.
  if (auto forgot = server::oauth::forget_agent(hub_->directory(), team, agent, now); !forgot) {
    return std::unexpected(node_error(forgot.error()));
  }
  server::oauth::wake_hosts(*hub_);
  return {};
}

// Joins two sources: the token's state from the team's store, then the OAuth connection from the
// hub's directory. A revoked agent is reported from the first alone.
NodeResult<backend::AgentAccess> EmbeddedNode::agent_access(const std::string& team, backend::NodeAgentId agent) const {
  const std::uint64_t now = now_unix();
  auto core = this->core(team);
  if (!core) return std::unexpected(node_error(core.error()));
  auto access = (*core)->store()->with([&](Connection& conn) -> RelayResult<backend::AgentAccess> {
    auto stmt = conn.prepare("SELECT expires_at, revoked_at IS NOT NULL FROM agent WHERE id = ?1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(agent));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("not_found", "No such agent.");
    backend::AgentAccess out;
    out.token_expires_at = stmt->column_int(0);
    out.revoked = stmt->column_int(1) != 0;
    // The sign is tested before the cast, because a negative expiry would turn into a huge
    // unsigned number and look live. The expiry second itself no longer counts: with an expiry of
    // 1000 the token is live at 999 and not at 1000.
    out.token_live = !out.revoked && out.token_expires_at >= 0 && now < static_cast<std::uint64_t>(out.token_expires_at);
    return out;
  });
  // Returns early on an error, which `node_result` passes on, and for a revoked agent, whose
  // connection fields keep their initial values.
  if (!access || access->revoked) return node_result(std::move(access));
  auto connection = server::oauth::connection_of(*hub_->directory().store(), team, agent, now);
  if (!connection) return std::unexpected(node_error(connection.error()));
  // A missing or negative time stays empty here, where `number` would make it 0 and so a real
  // date.
  const auto since = [](std::optional<std::int64_t> at) -> std::optional<std::uint64_t> {
    if (!at || *at < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*at);
  };
  access->connected_since = since(connection->started_at);
  access->connection_expires_at = since(connection->expires_at);
  access->client_id = std::move(connection->client_id);
  return node_result(std::move(access));
}

NodeResult<std::vector<backend::AuditRow>> EmbeddedNode::recent_audit(const std::string& team,
                                                                      std::optional<std::uint64_t> run,
                                                                      std::uint32_t limit) const {
  // Checked before the team is looked up, so a bad limit is reported even for an unknown team. The
  // message spells out the upper bound, so it must change along with `kMaxAuditRows`.
  if (limit < 1 || limit > kMaxAuditRows) {
    return std::unexpected(tovrel::node::NodeError::make("invalid_request", "The limit is from 1 to 500."));
  }
  auto core = this->core(team);
  if (!core) return std::unexpected(node_error(core.error()));
  return node_result(audit_tail(**core, run, limit));
}

NodeResult<std::string> EmbeddedNode::create_device_team(const std::string& name, const std::string& device_name,
                                                         const std::vector<std::uint8_t>& public_key) {
  // The key travels as base64 text. Only the team's id is returned from the pair. The catalogue
  // collection is not made here; the first operation that goes through `owned` adds it.
  auto made = hub_->create_device_team(name, device_name, device::encode_b64(public_key), now_unix());
  if (!made) return std::unexpected(node_error(made.error()));
  return made->first.str();
}

NodeResult<std::vector<backend::NodeDevice>> EmbeddedNode::devices(const std::string& team) const {
  auto core = this->core(team);
  if (!core) return std::unexpected(node_error(core.error()));
  return node_result(team_devices(**core));
}

NodeResult<void> EmbeddedNode::revoke_device(const std::string& team, std::uint64_t device) {
  auto core = this->core(team);
  if (!core) return std::unexpected(node_error(core.error()));
  // Acts as an owner's device and not just as the owner, so a team whose owner has no live device
  // gets "No such owner device." and nothing is revoked.
  auto member = owner_device(**core);
  if (!member) return std::unexpected(node_error(member.error()));
  auto revoked = server::devices::revoke(**core, *member, device, now_unix());
  if (!revoked) return std::unexpected(node_error(revoked.error()));
  return {};
}

NodeResult<tovrel::SecretText> EmbeddedNode::make_node_code(std::uint32_t minutes) {
  // The route is checked before the minutes, so a node without a tailnet listener gives this
  // answer whatever number was asked for.
  if (!hub_->config().tailnet_listener) {
    return std::unexpected(
        tovrel::node::NodeError::make("not_supported", "A node pairing code needs the tailnet route of the node."));
  }
  // Both ends are allowed. Zero is refused because such a code would expire the moment it was
  // made.
  if (minutes < 1 || minutes > kMaxNodeCodeMinutes) {
    return std::unexpected(tovrel::node::NodeError::make("invalid_request", "A node pairing code lives 1 to 10 minutes."));
  }
  const std::uint64_t now = now_unix();
  // The life is turned into an absolute time in seconds, counted in 64 bits: 10 minutes gives
  // `now` + 600.
  return node_result(hub_->directory().insert_code(true, now + std::uint64_t{minutes} * 60, now));
}

}  // namespace tovrel_relay::embedded
