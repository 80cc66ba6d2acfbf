/*
 * Creates collections, replaces their policies and lists what a caller may see. A change first has
 * its text checked, normalised and masked and the team's limit tested, all outside the store; then
 * one transaction checks the caller's role, writes the row and adds the audit entry. Reads share
 * one column list and one row decoder, so a created, changed or listed collection has the same
 * shape.
 */
#include "relay/admin/collections.hpp"

#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/principal/auth.hpp"
#include "relay/store_teams/team_reads.hpp"
#include "vault/agent_records/exec_rule.hpp"

namespace tovrel_relay::server::admin {
namespace {

// collection_from_row reads these columns by position, so the two must change together. The count
// is a subquery and not a join, so a collection without live items still gives a row, with 0.
// There is no WHERE or ORDER BY here because each caller appends its own.
constexpr std::string_view kCollectionColumns =
    "SELECT c.id, c.name, c.policy, c.created_at, (SELECT count(*) FROM item i WHERE i.collection_id = c.id AND "
    "i.archived_at IS NULL) FROM collection c";

RelayError no_collection() { return no_such("collection"); }

// Turns the relay's rule into the vault's so that the vault's normalized() can check it. The
// values are set by position, so their order must follow the fields of the target type; relay_rule
// is the way back.
tovrel::vault::agents::ExecRule vault_rule(const api::ExecRule& rule) {
  return {rule.allowed_prefixes, rule.forbidden_words, rule.expires_at, rule.max_runs_per_hour, rule.instruction};
}

api::ExecRule relay_rule(const tovrel::vault::agents::ExecRule& rule) {
  return {rule.allowed_prefixes, rule.forbidden_words, rule.expires_at, rule.max_runs_per_hour, rule.instruction};
}

RelayResult<std::uint64_t> create_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                     const std::string& name, const api::Policy& policy, const std::string& text,
                                     std::uint64_t now) {
  // The role is checked on the connection that writes, inside the same transaction, so the check
  // and the change see the same state of the store.
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  auto inserted = unique_write(conn, "INSERT INTO collection (name, policy, created_at) VALUES (?1, ?2, ?3)", name,
                               text, now);
  if (!inserted) return std::unexpected(inserted.error());
  // A name already taken is told apart from a store failure, which returned above. The name is
  // masked by now, so two names that differ only in a masked secret can conflict here.
  if (!*inserted) return tovrel::fail("conflict", "A collection with this name exists.");
  // Must be read before the audit entry is written, since another insert on this connection would
  // replace the last row id.
  const auto id = unsigned_of(conn.last_insert_rowid());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "collection_created", std::nullopt,
                                       Json{{"collection_id", id}, {"name", name}, {"policy", api::to_value(policy)}});
  if (!audited) return std::unexpected(audited.error());
  return id;
}

RelayResult<api::CollectionView> put_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                        std::uint64_t collection, const api::Policy& policy, const std::string& text,
                                        std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  auto set = changed(conn, "UPDATE collection SET policy = ?2 WHERE id = ?1", collection, text);
  if (!set) return std::unexpected(set.error());
  // SQLite counts a matched row as changed even when the new text equals the old, so 0 means that
  // no row has this id. Returning here also keeps an unknown id out of the audit.
  if (*set == 0) return tovrel::fail(no_collection());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "policy_changed", std::nullopt,
                                       Json{{"collection_id", collection}, {"policy", api::to_value(policy)}});
  if (!audited) return std::unexpected(audited.error());
  // Read back inside the transaction, so the answer shows the policy as stored together with the
  // current item count.
  auto view = collection_view(conn, collection);
  if (!view) return std::unexpected(view.error());
  if (!*view) return tovrel::fail(no_collection());
  return std::move(**view);
}

}  // namespace

RelayResult<api::Policy> checked_policy(const Core& core, const api::Policy& policy) {
  auto rule = vault_rule(policy.rule).normalized();
  if (!rule) return tovrel::fail("invalid_request", "The rule of the policy is not valid.");
  api::Policy out{policy.mode, relay_rule(*rule)};
  // Masking follows normalising, so the masker works on the very text that will be stored. Both
  // steps come before policy_json, and the audit entry takes its policy from this result too.
  out.rule.instruction = core.audit().mask_text(out.rule.instruction);
  return out;
}

RelayResult<std::string> policy_json(const api::Policy& policy) { return api::stored_text(policy); }

// There are three outcomes: a store error, an empty optional for an unknown id, and the view. The
// caller decides whether a missing row is an error.
RelayResult<std::optional<api::CollectionView>> collection_view(Connection& conn, std::uint64_t id) {
  auto stmt = prepared(conn, std::string(kCollectionColumns) + " WHERE c.id = ?1", id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<api::CollectionView>{};
  return std::optional<api::CollectionView>(collection_from_row(*stmt));
}

// Column 4, the item count, is passed before column 3, created_at, because the values follow the
// field order of CollectionView. A policy text that cannot be read gives no error here; it reads
// as mode ask.
api::CollectionView collection_from_row(const tovrel::sql::Statement& row) {
  return {ids::CollectionId(unsigned_of(row.column_int(0))), row.column_text(1), api::stored_policy(row.column_text(2)),
          unsigned_of(row.column_int(4)), unsigned_of(row.column_int(3))};
}

RelayResult<Json> collection_create(Core& core, const auth::MemberAuth& caller, const api::CollectionCreate& body,
                                    std::uint64_t now) {
  auto label = checked_label(body.name, "collection");
  if (!label) return tovrel::fail(label.error());
  // The label is checked on the trimmed name as given, and masked after that. From here on only
  // the masked name is used, for the row and for the audit.
  const std::string name = core.audit().mask_text(*label);
  auto policy = checked_policy(core, body.policy);
  if (!policy) return tovrel::fail(policy.error());
  // Placed after the rule check, so a bad rule is reported even when the limit is reached, and
  // before the transaction, so a refusal writes nothing.
  if (auto room = refuse_unused(core, now, "items"); !room) return tovrel::fail(room.error());
  auto text = policy_json(*policy);
  if (!text) return tovrel::fail(text.error());
  auto id = core.store()->tx(
      [&](Connection& conn) { return create_in(core, conn, caller, name, *policy, *text, now); });
  if (!id) return tovrel::fail(id.error());
  return created(*id);
}

RelayResult<Json> policy_put(Core& core, const auth::MemberAuth& caller, std::uint64_t collection,
                             const api::Policy& body, std::uint64_t now) {
  auto policy = checked_policy(core, body);
  if (!policy) return tovrel::fail(policy.error());
  auto text = policy_json(*policy);
  if (!text) return tovrel::fail(text.error());
  // Replacing a policy adds no row, but it is still refused when the items limit check fails.
  if (auto room = refuse_unused(core, now, "items"); !room) return tovrel::fail(room.error());
  auto view = core.store()->tx(
      [&](Connection& conn) { return put_in(core, conn, caller, collection, *policy, *text, now); });
  if (!view) return tovrel::fail(view.error());
  return to_json(*view);
}

RelayResult<Json> collection_list(Core& core, const auth::MemberAuth& caller) {
  auto list = core.store()->with([&](Connection& conn) -> RelayResult<api::CollectionList> {
    auto stmt = prepared(conn, std::string(kCollectionColumns) + " ORDER BY c.id");
    if (!stmt) return std::unexpected(stmt.error());
    api::CollectionList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      auto view = collection_from_row(*stmt);
      // Only the Member role is filtered, with one grant lookup for each collection; owners and
      // managers get every row.
      if (caller.role == auth::Role::Member) {
        auto granted = store::has_grant(conn, ids::MemberId(caller.id), view.id);
        if (!granted) return std::unexpected(granted.error());
        if (!*granted) continue;
      }
      out.push_back(std::move(view));
    }
  });
  if (!list) return tovrel::fail(list.error());
  return to_json(*list);
}

}  // namespace tovrel_relay::server::admin
