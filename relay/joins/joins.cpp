/*
 * Admits new members to a team in two steps. A device presents an invite code, which uses up the
 * invite and leaves a pending join with safety words; an owner or manager then confirms the join,
 * which creates the member, device and grants, or refuses it. Each step runs in one store
 * transaction and reads the state again, since roles, names, keys and limits may change between
 * the two. Inside a transaction, an outer error abandons the work, while a refusal wrapped in
 * Answer lets earlier writes stay. The device helpers after the join steps keep the key and
 * device-count rules in one place.
 */
#include "relay/joins/joins.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json_bounded.hpp"
#include "relay/admin/members.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/device/safety_words.hpp"
#include "relay/device_sign_in/device_view.hpp"
#include "relay/device_sign_in/sign_in.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/principal/auth.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::joins {
namespace {

using admin::any_row;
using admin::changed;
using admin::count;
using admin::prepared;

using hub::kLimitAuditSeconds;

// A refusal that commits: what the transaction wrote before it (a "limit_reached" row) stays.
using Answer = RelayResult<Json>;

// Reads one invite together with its maker's present name, role and revocation. The where text is
// spliced into the SQL, so it must be a fixed condition on ?1; the key alone is bound. Used,
// revoked and expired invites are returned as well, with their flags, and the caller decides what
// they mean. No matching row gives an empty optional, not an error.
RelayResult<std::optional<Invite>> read_invite(Connection& conn, std::string_view where, const auto& key) {
  auto stmt = prepared(conn,
                       std::string("SELECT i.id, i.role, coalesce(i.name, ''), i.grants, i.shared, i.created_by, "
                                   "m.name, m.role, m.revoked_at IS NOT NULL, i.expires_at, i.used_at IS NOT NULL, "
                                   "i.revoked_at IS NOT NULL FROM invite i JOIN member m ON m.id = i.created_by WHERE ") +
                           std::string(where),
                       key);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<Invite>{};
  // The column numbers below follow the order of the SELECT list, so a column added in the middle
  // shifts each one after it.
  Invite invite;
  invite.id = unsigned_of(stmt->column_int(0));
  invite.role = stmt->column_text(1);
  invite.name = stmt->column_text(2);
  invite.grants = stmt->column_text(3);
  invite.shared = stmt->column_int(4) != 0;
  invite.created_by = unsigned_of(stmt->column_int(5));
  invite.maker_name = stmt->column_text(6);
  invite.maker_role = stmt->column_text(7);
  invite.maker_revoked = stmt->column_int(8) != 0;
  invite.expires_at = unsigned_of(stmt->column_int(9));
  invite.used = stmt->column_int(10) != 0;
  invite.revoked = stmt->column_int(11) != 0;
  return std::optional<Invite>(std::move(invite));
}

// Pending joins are not counted, so several can wait for the last free place; confirm_in therefore
// checks the limit again.
RelayResult<std::uint64_t> live_members(Connection& conn) {
  return count(conn, "SELECT count(*) FROM member WHERE revoked_at IS NULL");
}

// Carries facts out of the transaction, so that join can report them once it has ended, whatever
// its outcome.
struct JoinNotes {
  std::optional<std::uint64_t> reused_invite;
  bool limit_reached = false;
};

// The answer to a device that presents an invite already taken: its own waiting join again,
// or the refusal (noting a reuse by another key).
RelayResult<Answer> taken_invite(const Core& core, Connection& conn, const Invite& invite, device::ByteView key,
                                 std::uint64_t now, JoinNotes& notes) {
  auto stmt = prepared(conn,
                       "SELECT id, public_key, safety, expires_at, state FROM join_request WHERE invite_id = ?1 "
                       "ORDER BY id LIMIT 1",
                       invite.id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  // The row is tested first, because the key column can be read only when the step found one.
  const bool same_key = *row && stmt->column_blob(1) == device::Bytes(key.begin(), key.end());
  // A used invite without any join row is treated like a reuse by another key.
  if (!*row || !same_key) {
    notes.reused_invite = invite.id;
    return Answer(tovrel::fail(invite_invalid()));
  }
  const auto expires_at = unsigned_of(stmt->column_int(3));
  // The same device gets its first join back, with the stored words and the original expiry. A
  // repeated request thus neither extends the wait nor adds a row. A join that expires at 1000 is
  // already over when now is 1000.
  if (stmt->column_text(4) == "pending" && expires_at > now && maker_valid(invite)) {
    auto again = pending(core, conn, unsigned_of(stmt->column_int(0)), stmt->column_text(2), expires_at,
                         invite.maker_name);
    if (!again) return std::unexpected(again.error());
    return Answer(std::move(*again));
  }
  // The right key, but the join was decided or has expired, or the invite no longer holds: refused
  // without noting a reuse.
  return Answer(tovrel::fail(invite_invalid()));
}

// Runs inside join's transaction. The checks come before the insert, and refusals are wrapped in
// Answer, while database failures are returned as outer errors.
RelayResult<Answer> join_in(Core& core, Connection& conn, const api::JoinRequest& body, const std::string& device_name,
                            const device::Bytes& key, std::uint64_t now, JoinNotes& notes) {
  // Invites are found by the hash of the code, not by the code itself.
  const auto hash = secret::token_hash(body.code.view());
  auto found = read_invite(conn, "i.code_hash = ?1", std::span<const std::uint8_t>(hash));
  if (!found) return std::unexpected(found.error());
  if (!*found) return Answer(tovrel::fail(invite_invalid()));
  const Invite& invite = **found;
  // Tested before the invite's expiry, so a device that already joined can ask again after the
  // invite has run out; from then on the join's own expiry counts.
  if (invite.used) return taken_invite(core, conn, invite, key, now, notes);
  if (invite.expires_at <= now || !maker_valid(invite)) return Answer(tovrel::fail(invite_invalid()));
  // A name set on the invite wins over the one the device sends. With neither, the empty text goes
  // to the name check.
  std::string name = !invite.name.empty() ? invite.name : body.name.value_or("");
  if (auto ok = admin::checked_member_name(name); !ok) return Answer(tovrel::fail(ok.error()));
  // A pending join reserves its name until it is decided or expires, so two waiting joins cannot
  // claim the same one.
  auto taken = any_row(conn,
                       "SELECT 1 FROM member WHERE name = ?1 AND revoked_at IS NULL UNION ALL SELECT 1 FROM "
                       "join_request WHERE name = ?1 AND state = 'pending' AND expires_at > ?2",
                       name, now);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return Answer(tovrel::fail(conflict("A live member or a pending join has this name.")));
  if (auto free = key_free(conn, key); !free) return Answer(tovrel::fail(free.error()));
  auto members = live_members(conn);
  if (!members) return std::unexpected(members.error());
  if (*members >= core.limits().members) {
    // For a connect team the limit is only noted here, and join reports it after the transaction.
    // Other kinds go through limit_error_every on this connection, and the Answer wrapper keeps
    // what that writes.
    if (core.kind() == directory::TeamKind::connect) {
      notes.limit_reached = true;
      return Answer(tovrel::fail("team_limit", "The team's members limit is reached."));
    }
    return Answer(tovrel::fail(core.limit_error_every(conn, now, "members", kLimitAuditSeconds)));
  }
  // Computed now and stored, because the plain code is at hand here but not when the join is
  // confirmed or asked for again.
  const std::string safety = device::safety_words(core.id().str(), tovrel::codec::as_bytes(body.code.view()), key);
  const std::uint64_t expires_at = now + kJoinSeconds;
  auto inserted = changed(conn,
                          "INSERT INTO join_request (invite_id, name, device_name, public_key, safety, created_at, "
                          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          invite.id, name, device_name, device::ByteView(key), safety, now, expires_at);
  if (!inserted) return std::unexpected(inserted.error());
  // Must be read before any other insert on this connection, which would replace the value.
  const auto join_id = unsigned_of(conn.last_insert_rowid());
  // Set in the same transaction as the join row, so an invite is used up exactly when its join
  // exists. used_by stays unset until confirm_in knows the member.
  if (auto used = changed(conn, "UPDATE invite SET used_at = ?2 WHERE id = ?1", invite.id, now); !used) {
    return std::unexpected(used.error());
  }
  auto answer = pending(core, conn, join_id, safety, expires_at, invite.maker_name);
  if (!answer) return std::unexpected(answer.error());
  return Answer(std::move(*answer));
}

struct WaitingJoin {
  std::uint64_t invite = 0;
  std::string name;
  std::string device_name;
  device::Bytes key;
  std::string safety;
};

// Loads a join that can still be decided. An unknown id and a join that is no longer waiting give
// different errors.
RelayResult<WaitingJoin> waiting_join(Connection& conn, std::uint64_t join, std::uint64_t now) {
  auto stmt = prepared(conn,
                       "SELECT invite_id, name, device_name, public_key, safety, state, expires_at FROM join_request "
                       "WHERE id = ?1",
                       join);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail(admin::no_such("join"));
  // The state alone is not enough: a row can still say pending after its time has passed.
  if (stmt->column_text(5) != "pending" || unsigned_of(stmt->column_int(6)) <= now) {
    return tovrel::fail(conflict("The join does not wait for confirmation."));
  }
  return WaitingJoin{unsigned_of(stmt->column_int(0)), stmt->column_text(1), stmt->column_text(2),
                     stmt->column_blob(3), stmt->column_text(4)};
}

// Checks everything again before the first member row is written, because the team may have
// changed since the join was made. Most refusals are outer errors; the limit refusal is wrapped in
// Answer so that its audit row can stay.
RelayResult<Answer> confirm_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t join,
                               const api::ConfirmRequest& body, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  auto manager = approver(conn, caller, now);
  if (!manager) return std::unexpected(manager.error());
  auto waiting = waiting_join(conn, join, now);
  if (!waiting) return std::unexpected(waiting.error());
  auto found = read_invite(conn, "i.id = ?1", waiting->invite);
  if (!found) return std::unexpected(found.error());
  if (!*found) return tovrel::fail(invite_invalid());
  const Invite& invite = **found;
  // The flag is true when the caller is a manager. A manager can therefore confirm an invite for a
  // plain member, but not one for another manager or an owner.
  if (*manager && invite.role != "member") {
    return tovrel::fail("forbidden", "Only an owner can confirm an owner or manager join.");
  }
  // The maker may have been revoked or lost the needed role since the device joined. The invite's
  // own expiry is not tested again, as waiting_join has already tested the join's.
  if (!maker_valid(invite)) return tovrel::fail(invite_invalid());
  if (!device::same_safety(body.safety, waiting->safety)) return tovrel::fail(conflict("The safety words do not match."));
  // Looks at live members and leaves pending joins out, since this join itself is pending under
  // the same name.
  auto named = any_row(conn, "SELECT 1 FROM member WHERE name = ?1 AND revoked_at IS NULL", waiting->name);
  if (!named) return std::unexpected(named.error());
  if (*named) return tovrel::fail(conflict("A live member has this name."));
  if (auto free = key_free(conn, waiting->key); !free) return tovrel::fail(free.error());
  auto members = live_members(conn);
  if (!members) return std::unexpected(members.error());
  if (*members >= core.limits().members) {
    return Answer(tovrel::fail(core.limit_error_every(conn, now, "members", kLimitAuditSeconds)));
  }
  const std::string_view kind = invite.shared ? "shared" : "person";
  if (auto made = changed(conn, "INSERT INTO member (name, role, kind, created_at) VALUES (?1, ?2, ?3, ?4)",
                          waiting->name, invite.role, kind, now);
      !made) {
    return std::unexpected(made.error());
  }
  // Kept now, because add_device inserts a row of its own and moves the last row id.
  const auto member = unsigned_of(conn.last_insert_rowid());
  auto device = add_device(conn, member, waiting->device_name, waiting->key, now);
  if (!device) return std::unexpected(device.error());
  auto grants = grant_ids(invite.grants);
  if (!grants) return std::unexpected(grants.error());
  for (const auto collection : *grants) {
    // Selecting from collection makes a grant vanish quietly when its collection no longer exists.
    // With grants [3,7] and collection 7 deleted, one row is inserted and the join still succeeds.
    auto granted = changed(conn,
                           "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) SELECT id, ?2, "
                           "?3, ?4 FROM collection WHERE id = ?1",
                           collection, member, caller.id, now);
    if (!granted) return std::unexpected(granted.error());
  }
  if (auto used = changed(conn, "UPDATE invite SET used_by = ?2 WHERE id = ?1", invite.id, member); !used) {
    return std::unexpected(used.error());
  }
  auto decided = changed(conn,
                         "UPDATE join_request SET state = 'confirmed', decided_by = ?2, decided_at = ?3, member_id = ?4, "
                         "device_id = ?5 WHERE id = ?1",
                         join, caller.id, now, member, *device);
  if (!decided) return std::unexpected(decided.error());
  auto audited = core.audit().write_on(conn, now, admin::actor(caller.id), "member_joined", std::nullopt,
                                       Json{{"member_id", member},
                                            {"name", waiting->name},
                                            {"role", invite.role},
                                            {"invite_id", invite.id},
                                            {"shared", invite.shared}});
  if (!audited) return std::unexpected(audited.error());
  if (invite.role == "owner") {
    // Runs on the same connection, so a failure here also undoes the new owner's membership.
    if (auto ended = hub::end_host_bootstrap_on(conn, core.audit(), now); !ended) return tovrel::fail(ended.error());
  }
  // The view is not needed for the answer; the call is made for its audit row, and a failure
  // abandons the whole confirmation.
  if (auto view = audit_device(core, conn, caller, *device, false, now); !view) return std::unexpected(view.error());
  return Answer(admin::to_json(api::JoinConfirmed{ids::MemberId(member), ids::DeviceId(*device)}));
}

// Closes a waiting join without touching its invite, whose used_at stays set: after a refusal the
// person needs a new invite.
RelayResult<std::uint64_t> refuse_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t join,
                                     std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  // The manager flag is ignored on purpose of the rule here: a manager may refuse an owner or
  // manager join, though not confirm one.
  if (auto manager = approver(conn, caller, now); !manager) return std::unexpected(manager.error());
  // Looked up separately so that zero rows changed by the update below can only mean a join that
  // was decided or has expired.
  auto known = any_row(conn, "SELECT 1 FROM join_request WHERE id = ?1", join);
  if (!known) return std::unexpected(known.error());
  if (!*known) return tovrel::fail(admin::no_such("join"));
  auto set = changed(conn,
                     "UPDATE join_request SET state = 'refused', decided_by = ?2, decided_at = ?3 WHERE id = ?1 AND "
                     "state = 'pending' AND expires_at > ?3",
                     join, caller.id, now);
  if (!set) return std::unexpected(set.error());
  if (*set == 0) return tovrel::fail(conflict("The join does not wait for confirmation."));
  auto audited = core.audit().write_on(conn, now, admin::actor(caller.id), "join_refused", std::nullopt,
                                       Json{{"join_id", join}});
  if (!audited) return std::unexpected(audited.error());
  return join;
}

// The answer of a transaction whose refusals may commit.
RelayResult<Json> settled(RelayResult<Answer> outcome) {
  // The outer error means the transaction failed. Otherwise the inner answer is passed on as it
  // is, whether a success or a refusal that was committed.
  if (!outcome) return tovrel::fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace

// Unknown, used, expired and revoked invites share this one answer, so the device does not learn
// which case applied.
RelayError invite_invalid() {
  return {"invite_invalid",
          "The invite code is not valid, was used, or expired. If you did not use it, tell the person who invited "
          "you."};
}

RelayError conflict(std::string_view text) { return {"conflict", std::string(text)}; }

// Tests the token's form, kind and team without reading the store, so a code for another team is
// turned away before a transaction begins. The caller supplies the refusal to return.
RelayStatus check_code(const Core& core, std::string_view code, secret::TokenKind kind, const RelayError& refusal) {
  const auto parsed = secret::parse_token(code);
  if (!parsed || parsed->kind != kind || !parsed->team || *parsed->team != core.id()) return tovrel::fail(refusal);
  return {};
}

RelayResult<device::Bytes> checked_key(std::string_view text) {
  auto key = device::decode_public_key(text);
  if (!key) return tovrel::fail("invalid_request", "The device public key is not valid.");
  return std::move(*key);
}

// Revoked devices do not block a key, so it can be enrolled again after its old device is revoked.
RelayStatus key_free(Connection& conn, device::ByteView key) {
  auto live = any_row(conn, "SELECT 1 FROM device WHERE public_key = ?1 AND revoked_at IS NULL", key);
  if (!live) return tovrel::fail(live.error());
  if (*live) return tovrel::fail(conflict("This public key belongs to a live device."));
  return {};
}

// Call this before inserting: a member who already has the maximum is refused, so the new device
// would be the first one over it.
RelayStatus check_device_count(Connection& conn, std::uint64_t member) {
  auto devices = count(conn, "SELECT count(*) FROM device WHERE member_id = ?1 AND revoked_at IS NULL", member);
  if (!devices) return tovrel::fail(devices.error());
  if (*devices >= kMaxLiveDevices) return tovrel::fail(conflict("A member can have at most 10 live devices."));
  return {};
}

// Needs the caller's transaction, so that the count, the key check and the insert see the same
// state. Returns the new row's id.
RelayResult<std::uint64_t> add_device(Connection& conn, std::uint64_t member, std::string_view name,
                                      device::ByteView key, std::uint64_t now) {
  if (auto ok = check_device_count(conn, member); !ok) return tovrel::fail(ok.error());
  if (auto ok = key_free(conn, key); !ok) return tovrel::fail(ok.error());
  auto inserted = changed(conn,
                          "INSERT INTO device (member_id, name, public_key, key_holder, created_at) VALUES (?1, ?2, ?3, "
                          "0, ?4)",
                          member, name, key, now);
  if (!inserted) return std::unexpected(inserted.error());
  return unsigned_of(conn.last_insert_rowid());
}

// Call after the device row exists, since the audit detail is read back from it.
RelayResult<api::DeviceView> audit_device(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                          std::uint64_t device, bool owner_device, std::uint64_t now) {
  auto view = devices::view(conn, device);
  if (!view) return view;
  const Json detail{{"member_id", view->member_id}, {"device_id", device}, {"name", view->name}};
  for (const char* action : {"device_added", "owner_device_added"}) {
    // device_added is written in either case; owner_device_added follows it, with the same detail,
    // only when the flag is set.
    if (std::string_view(action) == "owner_device_added" && !owner_device) break;
    auto audited = core.audit().write_on(conn, now, admin::actor(caller.id), action, std::nullopt, detail);
    if (!audited) return std::unexpected(audited.error());
  }
  return view;
}

// Confirms that the signed-in device still belongs to the caller and that neither has been
// revoked. A caller without a device gets the same answer as one whose device is gone.
RelayResult<OwnDevice> own_device(Connection& conn, const auth::MemberAuth& caller) {
  if (!caller.device) return tovrel::fail(auth::unauthenticated());
  auto stmt = prepared(conn,
                       "SELECT m.kind FROM device d JOIN member m ON m.id = d.member_id WHERE d.id = ?1 AND "
                       "d.member_id = ?2 AND d.revoked_at IS NULL AND m.revoked_at IS NULL",
                       caller.device->id, caller.id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail(auth::unauthenticated());
  return OwnDevice{caller.device->id, stmt->column_text(0)};
}

// The result tells a manager (true) from an owner (false); it does not mean allowed or not.
// Callers without either role get an error. The role is read from the store, not taken from the
// caller's sign-in data.
RelayResult<bool> approver(Connection& conn, const auth::MemberAuth& caller, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  auto stmt = prepared(conn, "SELECT role FROM member WHERE id = ?1 AND revoked_at IS NULL", caller.id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail(auth::unauthenticated());
  const auto role = stmt->column_text(0);
  if (role == "manager") return true;
  if (role == "owner") return false;
  return tovrel::fail("forbidden", "Only the owner or a manager can do this.");
}

// Judges an invite by its maker's role today. A manager's invite for a plain member holds, but one
// for a manager needs an owner as maker, so it stops holding if that owner is demoted. Expiry and
// use are left to the callers.
bool maker_valid(const Invite& invite) {
  if (invite.revoked || invite.maker_revoked) return false;
  const bool high = invite.role == "owner" || invite.role == "manager";
  if (high && invite.maker_role != "owner") return false;
  if (!high && invite.maker_role != "owner" && invite.maker_role != "manager") return false;
  // A shared member can have neither the owner nor the manager role.
  return !(invite.shared && high);
}

RelayResult<Json> pending(const Core& core, Connection& conn, std::uint64_t join, const std::string& safety,
                          std::uint64_t expires_at, const std::string& maker) {
  auto team = store::team_name(conn);
  if (!team) return tovrel::fail(team.error());
  return admin::to_json(api::Pending{join, core.id(), std::move(*team), safety, expires_at, maker});
}

// Reads the invite's stored JSON list: "[3,7]" gives 3 and 7, and "[]" gives an empty list. One
// negative number or string fails the whole list, so a partly readable one is not applied in part.
RelayResult<std::vector<std::uint64_t>> grant_ids(const std::string& grants) {
  const auto parsed = tovrel::json::parse_or_discarded(grants);
  if (!parsed.is_array()) return tovrel::fail("relay_error", "The invite grants cannot be read.");
  std::vector<std::uint64_t> out;
  for (const auto& id : parsed) {
    if (!id.is_number_unsigned()) return tovrel::fail("relay_error", "The invite grants cannot be read.");
    out.push_back(id.get<std::uint64_t>());
  }
  return out;
}

// Takes no signed-in caller; the invite code is what admits the device. Form checks come first and
// need no transaction.
RelayResult<Json> join(Core& core, const api::JoinRequest& body, std::uint64_t now) {
  if (!body.device_name || !body.public_key) {
    return tovrel::fail("invalid_request", fmt::format("This tovrel-team is too old: update it (curl -fsSL {}/install.sh ...)",
                                                       core.config().public_url));
  }
  auto device_name = hub::checked_label(*body.device_name, "device");
  if (!device_name) return tovrel::fail(device_name.error());
  auto key = checked_key(*body.public_key);
  if (!key) return tovrel::fail(key.error());
  if (auto ok = check_code(core, body.code.view(), secret::TokenKind::invite, invite_invalid()); !ok) {
    return tovrel::fail(ok.error());
  }
  JoinNotes notes;
  auto outcome = core.store()->tx(
      [&](Connection& conn) { return join_in(core, conn, body, *device_name, *key, now, notes); });
  // Reported after the transaction has ended, so these records do not depend on whether it was
  // kept.
  if (notes.reused_invite) {
    core.outside_refusal(now, "invite_reused", "invite_reused", Json{{"invite_id", *notes.reused_invite}});
  }
  if (notes.limit_reached) (void)core.outside_limit(now, "members");
  return settled(std::move(outcome));
}

RelayResult<Json> list(Core& core, std::uint64_t now) {
  // A read without a transaction of its own; overdue joins are filtered out by time, not changed.
  auto joins = core.store()->with([&](Connection& conn) -> RelayResult<api::JoinList> {
    auto stmt = prepared(conn,
                         "SELECT j.id, j.name, j.device_name, i.role, i.shared, i.grants, m.name, j.created_at, "
                         "j.expires_at FROM join_request j JOIN invite i ON i.id = j.invite_id JOIN member m ON m.id = "
                         "i.created_by WHERE j.state = 'pending' AND j.expires_at > ?1 ORDER BY j.created_at, j.id",
                         now);
    if (!stmt) return std::unexpected(stmt.error());
    api::JoinList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      api::JoinView view;
      view.id = unsigned_of(stmt->column_int(0));
      view.name = stmt->column_text(1);
      view.device_name = stmt->column_text(2);
      view.role = admin::stored_role(stmt->column_text(3));
      view.shared = stmt->column_int(4) != 0;
      auto grants = grant_ids(stmt->column_text(5));
      // Unreadable grants on one join fail the whole list.
      if (!grants) return std::unexpected(grants.error());
      for (const auto collection : *grants) {
        auto name = prepared(conn, "SELECT name FROM collection WHERE id = ?1", collection);
        if (!name) return std::unexpected(name.error());
        auto found = name->step();
        if (!found) return std::unexpected(store::db(found.error()));
        // A collection deleted since the invite was made is left out, just as confirm_in makes no
        // grant for it.
        if (*found) view.grants.push_back(name->column_text(0));
      }
      view.invited_by = stmt->column_text(6);
      view.created_at = unsigned_of(stmt->column_int(7));
      view.expires_at = unsigned_of(stmt->column_int(8));
      out.push_back(std::move(view));
    }
  });
  if (!joins) return tovrel::fail(joins.error());
  return admin::to_json(*joins);
}

RelayResult<Json> confirm(Core& core, const auth::MemberAuth& caller, std::uint64_t join,
                          const api::ConfirmRequest& body, std::uint64_t now) {
  return settled(core.store()->tx([&](Connection& conn) { return confirm_in(core, conn, caller, join, body, now); }));
}

RelayResult<Json> refuse(Core& core, const auth::MemberAuth& caller, std::uint64_t join, std::uint64_t now) {
  auto refused = core.store()->tx([&](Connection& conn) { return refuse_in(core, conn, caller, join, now); });
  if (!refused) return tovrel::fail(refused.error());
  return admin::created(*refused);
}

RelayStatus expire(Core& core, std::uint64_t now) {
  // The subtraction is unsigned, so a clock below the keeping time would wrap to a huge value and
  // match every decided link; zero is used instead.
  const std::uint64_t kept_after = now > kDecidedLinkSeconds ? now - kDecidedLinkSeconds : 0;
  return core.store()->tx([&](Connection& conn) -> RelayStatus {
    // Runs before the pruning, so links it marks as expired are already seen by the delete below.
    if (auto expired = devices::expire_waits(conn, now); !expired) return expired;
    // A decided link stays only if it is both recent enough and among the newest kKeptDecidedLinks
    // by id; failing either test removes it.
    auto pruned = changed(conn,
                          "DELETE FROM device_link WHERE state IN ('expired','refused') AND (decided_at <= ?1 OR id NOT "
                          "IN (SELECT id FROM device_link WHERE state IN ('expired','refused') ORDER BY id DESC LIMIT "
                          "?2))",
                          kept_after, kKeptDecidedLinks);
    if (!pruned) return tovrel::fail(pruned.error());
    return {};
  });
}

}  // namespace tovrel_relay::server::joins
