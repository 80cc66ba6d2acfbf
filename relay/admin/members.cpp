/*
 * Lists the members of a team, changes their roles and revokes them. The public functions open a
 * store transaction and pass its connection to change_role_in or revoke_in, which check the caller
 * again, run the guards, write the rows and add the audit entry on that same connection. The
 * guards last_owner and owner_can_sign_in_after ask what would remain without the target, so they
 * have to run before the write. What lies outside the database, such as access tokens, release
 * keys and waiting requests, is handled only after the transaction has succeeded.
 */
#include "relay/admin/members.hpp"

#include <vector>

#include "relay/admin/revocations.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/principal/auth.hpp"

namespace tovrel_relay::server::admin {
namespace {


// Has three outcomes: an error when the database fails, an empty optional when no row has the id,
// and the view otherwise. Revoked members are found too, since the query does not filter them.
RelayResult<std::optional<api::MemberView>> member_by_id(Connection& conn, std::uint64_t member) {
  auto stmt = prepared(conn, std::string(kMemberQuery) + " WHERE m.id = ?1", member);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<api::MemberView>{};
  return std::optional<api::MemberView>(member_from_row(*stmt));
}

// Runs the guards from the most specific refusal to the general ones, then writes. When the stored
// role already equals the wanted one, the guards and writes inside the block are skipped and the
// member is simply returned.
RelayResult<api::MemberView> change_role_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                            std::uint64_t member, api::Role role, std::uint64_t now) {
  // role_change has looked at the caller's role already, but outside the transaction. This check
  // runs on the transaction's connection, so it covers a caller whose standing changed in between.
  if (auto ok = auth::require_member(conn, caller, auth::Need::Owner, now); !ok) return tovrel::fail(ok.error());
  auto stmt = prepared(conn, "SELECT role, kind FROM member WHERE id = ?1 AND revoked_at IS NULL", member);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail(no_such("member"));
  const std::string from = stmt->column_text(0);
  const bool shared = stmt->column_text(1) == "shared";
  // Comes before the comparison of roles, so a shared member can be asked to become a member again
  // without a refusal.
  if (shared && role != api::Role::member) {
    return tovrel::fail("conflict", "A shared member must keep the member role.");
  }
  if (stored_role(from) != role) {
    // Only a move away from owner can cost the team its last one. For a target that is no owner,
    // last_owner answers false and the change goes on.
    if (role != api::Role::owner) {
      auto last = last_owner(conn, member);
      if (!last) return std::unexpected(last.error());
      if (*last) return tovrel::fail("conflict", "The last live owner must keep the owner role.");
    }
    // The roles differ here, so an owner in this branch is being demoted. Another owner may exist
    // and still have no device or accepted token, which last_owner does not see.
    if (stored_role(from) == api::Role::owner) {
      auto can = owner_can_sign_in_after(conn, now, member, std::nullopt);
      if (!can) return std::unexpected(can.error());
      if (!*can) return tovrel::fail(no_owner_left());
    }
    // Applies to promotions as well as demotions: while a live device of the member holds the
    // keys, its role stays as it is.
    auto holder = any_row(conn,
                          "SELECT 1 FROM device WHERE member_id = ?1 AND revoked_at IS NULL AND key_holder = 1", member);
    if (!holder) return std::unexpected(holder.error());
    if (*holder) return tovrel::fail("conflict", "Move the key-holder flag before you change this member role.");
    auto set = changed(conn, "UPDATE member SET role = ?2 WHERE id = ?1", member, role_text(role));
    if (!set) return std::unexpected(set.error());
    // A new owner with a live device ends the host bootstrap in the same transaction. Without such
    // a device the bootstrap is left alone here.
    if (role == api::Role::owner) {
      auto devices = any_row(conn, "SELECT 1 FROM device WHERE member_id = ?1 AND revoked_at IS NULL", member);
      if (!devices) return std::unexpected(devices.error());
      if (*devices) {
        if (auto ended = hub::end_host_bootstrap_on(conn, core.audit(), now); !ended) return tovrel::fail(ended.error());
      }
    }
    auto audited = core.audit().write_on(conn, now, actor(caller.id), "member_role_changed", std::nullopt,
                                         Json{{"member_id", member}, {"from", from}, {"role", role_text(role)}});
    if (!audited) return std::unexpected(audited.error());
  }
  // Read again after the update, so the answer carries the new role and the current count of
  // devices.
  auto view = member_by_id(conn, member);
  if (!view) return std::unexpected(view.error());
  if (!*view) return tovrel::fail(no_such("member"));
  return std::move(**view);
}

// Carries out of the transaction what revoke_member needs once it is committed: the answer, the
// devices whose tokens must go and the runs whose release keys must go.
struct Revoked {
  Json answer;
  std::vector<ids::DeviceId> devices;
  DeniedRuns runs;
};

// Ends a member and what hangs on it. The guards come first, then the member row, then the rows
// that depend on it, and the audit entry last, all on one connection.
RelayResult<Revoked> revoke_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t target,
                               std::uint64_t now) {
  // Asks only for a member, because a member who leaves comes through here too. The next check
  // keeps everyone but an owner from naming somebody else.
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  if (target != caller.id && caller.role != auth::Role::Owner) {
    return tovrel::fail("forbidden", "Only an owner revokes a member.");
  }
  auto last = last_owner(conn, target);
  if (!last) return std::unexpected(last.error());
  if (*last) return tovrel::fail("conflict", "The last live owner cannot leave or be revoked.");
  // Runs for any target, not just for owners: a plain member cannot leave either while no owner is
  // able to sign in.
  auto can = owner_can_sign_in_after(conn, now, target, std::nullopt);
  if (!can) return std::unexpected(can.error());
  if (!*can) return tovrel::fail(no_owner_left());
  auto set = changed(conn, "UPDATE member SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL", target, now);
  if (!set) return std::unexpected(set.error());
  // No changed row means that the id is unknown or the member was revoked before; both get the
  // same answer.
  if (*set == 0) return tovrel::fail(no_such("member"));
  // This query and the next select live devices, so they must run before the statements below set
  // revoked_at on them. Afterwards both would find nothing.
  auto held = any_row(conn, "SELECT 1 FROM device WHERE member_id = ?1 AND revoked_at IS NULL AND key_holder = 1",
                      target);
  if (!held) return std::unexpected(held.error());
  auto devices = ids_of(conn, "SELECT id FROM device WHERE member_id = ?1 AND revoked_at IS NULL ORDER BY id", target);
  if (!devices) return std::unexpected(devices.error());
  const std::string by = actor(caller.id);
  // These go by member and not by the list of live devices, so leftovers of devices revoked
  // earlier are removed as well.
  for (const char* sql : {"DELETE FROM push_token WHERE device_id IN (SELECT id FROM device WHERE member_id = ?1)",
                          "DELETE FROM push_handle WHERE device_id IN (SELECT id FROM device WHERE member_id = ?1)"}) {
    if (auto gone = changed(conn, sql, target); !gone) return std::unexpected(gone.error());
  }
  if (auto dropped = drop_device_feeds(core, conn, *devices, by, "member_revoked", now); !dropped) {
    return tovrel::fail(dropped.error());
  }
  // Each statement touches only rows that are still open, so earlier end times and decisions stay
  // as they were. An invite already past its expiry is not marked, but pending joins are refused
  // for any invite the member created.
  const std::initializer_list<const char*> ends = {
      "UPDATE device SET revoked_at = ?2 WHERE member_id = ?1 AND revoked_at IS NULL",
      "UPDATE invite SET revoked_at = ?2 WHERE created_by = ?1 AND used_at IS NULL AND revoked_at IS NULL AND "
      "expires_at > ?2",
      "UPDATE join_request SET state = 'refused', decided_by = ?3, decided_at = ?2 WHERE state = 'pending' AND "
      "invite_id IN (SELECT id FROM invite WHERE created_by = ?1)",
      "UPDATE device_link SET state = 'expired', decided_at = ?2 WHERE member_id = ?1 AND state IN ('open','pending')",
      "UPDATE agent SET revoked_at = ?2 WHERE member_id = ?1 AND revoked_at IS NULL",
      "UPDATE access_grant SET revoked_at = ?2 WHERE member_id = ?1 AND revoked_at IS NULL",
  };
  for (const char* sql : ends) {
    // Only the join_request statement has a ?3. SQLite reports a range error when a value is bound
    // to a parameter that the statement lacks, so the caller's id is passed just where it is used.
    const bool with_caller = std::string_view(sql).find("?3") != std::string_view::npos;
    auto done = with_caller ? changed(conn, sql, target, now, caller.id) : changed(conn, sql, target, now);
    if (!done) return std::unexpected(done.error());
  }
  RunPick pick;
  pick.member = target;
  auto runs = revoke_runs(core, conn, now, by, "member_revoked", pick);
  if (!runs) return std::unexpected(runs.error());
  auto audited = core.audit().write_on(conn, now, by, "member_revoked", std::nullopt, Json{{"member_id", target}});
  if (!audited) return std::unexpected(audited.error());
  Revoked out;
  out.answer = Json{{"id", target}};
  // Set from the value read before the devices were revoked; the key is absent when the member
  // held no keys.
  if (*held) out.answer["message"] = kNoKeyHolder;
  for (const auto device : *devices) out.devices.push_back(ids::DeviceId(device));
  out.runs = std::move(*runs);
  return out;
}

}  // namespace

RelayResult<std::string> checked_member_name(std::string_view name) {
  if (auto ok = hub::check_member_name(name); !ok) return tovrel::fail(ok.error());
  return std::string(name);
}

// False for an unknown id, a revoked member or one who is no owner, so callers can ask about any
// target without looking it up first.
RelayResult<bool> last_owner(Connection& conn, std::uint64_t member) {
  return any_row(conn,
                 "SELECT 1 FROM member WHERE id = ?1 AND revoked_at IS NULL AND role = 'owner' AND NOT EXISTS "
                 "(SELECT 1 FROM member o WHERE o.id != ?1 AND o.revoked_at IS NULL AND o.role = 'owner')",
                 member);
}

// An owner counts by a live device, or by a member token if it has no live device at all. The
// token must also fall in the team's window: a null member_tokens_until sets no end, and the
// comparison is strict, so a window that ends at 100 is closed when now is 100.
RelayResult<bool> owner_can_sign_in_after(Connection& conn, std::uint64_t now,
                                          std::optional<std::uint64_t> excluded_member,
                                          std::optional<std::uint64_t> excluded_device) {
  // An absent exclusion is -1, which no row has.
  const std::int64_t member = excluded_member ? clamp_i64(*excluded_member) : -1;
  const std::int64_t device = excluded_device ? clamp_i64(*excluded_device) : -1;
  return any_row(conn,
                 "SELECT 1 FROM member m WHERE m.revoked_at IS NULL AND m.role = 'owner' AND m.id != ?1 AND ("
                 "EXISTS (SELECT 1 FROM device d WHERE d.member_id = m.id AND d.revoked_at IS NULL AND d.id != ?2) OR "
                 "(m.token_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM device d WHERE d.member_id = m.id AND "
                 "d.revoked_at IS NULL) AND (SELECT member_tokens_until IS NULL OR member_tokens_until > ?3 FROM team "
                 "WHERE id = 1)))",
                 member, device, now);
}

RelayError no_owner_left() {
  return {"conflict", "This would leave no owner who can sign in. Add or enroll another owner device first."};
}

// Reads by position, so the indexes must follow the column order of kMemberQuery. Column 4 is
// revoked_at, where null means live, and column 6 counts live devices only. The statement must
// stand on a row.
api::MemberView member_from_row(const tovrel::sql::Statement& row) {
  api::MemberView view;
  view.id = ids::MemberId(unsigned_of(row.column_int(0)));
  view.name = row.column_text(1);
  view.role = stored_role(row.column_text(2));
  view.created_at = unsigned_of(row.column_int(3));
  view.revoked = !row.column_is_null(4);
  view.shared = row.column_text(5) == "shared";
  view.devices = unsigned_of(row.column_int(6));
  return view;
}

RelayResult<Json> member_list(Core& core) {
  // The return type is written out because the lambda returns both errors and the list, from which
  // no single type could be deduced.
  auto members = core.store()->with([](Connection& conn) -> RelayResult<api::MemberList> {
    auto stmt = prepared(conn, std::string(kMemberQuery) + " ORDER BY m.id");
    if (!stmt) return std::unexpected(stmt.error());
    api::MemberList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      out.push_back(member_from_row(*stmt));
    }
  });
  if (!members) return tovrel::fail(members.error());
  return to_json(*members);
}

RelayResult<Json> role_change(Core& core, const auth::MemberAuth& caller, std::uint64_t member, api::Role role,
                              std::uint64_t now) {
  if (caller.role != auth::Role::Owner) return tovrel::fail("forbidden", "Only an owner changes a member role.");
  auto view = core.store()->tx([&](Connection& conn) { return change_role_in(core, conn, caller, member, role, now); });
  if (!view) return tovrel::fail(view.error());
  return to_json(*view);
}

RelayResult<Json> member_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t member, std::uint64_t now) {
  // Refuses a non-owner even for its own id; a member who leaves has to go through revoke_member.
  if (caller.role != auth::Role::Owner) return tovrel::fail("forbidden", "Only an owner revokes a member.");
  return revoke_member(core, caller, member, now);
}

RelayResult<Json> revoke_member(Core& core, const auth::MemberAuth& caller, std::uint64_t member, std::uint64_t now) {
  auto revoked = core.store()->tx([&](Connection& conn) { return revoke_in(core, conn, caller, member, now); });
  if (!revoked) return tovrel::fail(revoked.error());
  // These steps follow the commit on purpose: done earlier, a refused revocation would still have
  // cut off the devices. The notification is last, so woken requests find the finished state.
  core.device_auth().drop_tokens(revoked->devices);
  drop_release_keys(core, revoked->runs);
  core.notifier().notify();
  return std::move(revoked->answer);
}

}  // namespace tovrel_relay::server::admin
