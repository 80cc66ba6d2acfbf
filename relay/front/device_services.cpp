/*
 * Enrols a member's first device, moves the key-holder flag between owner devices and decides who
 * may use the host endpoints. The handlers check the call before they open a transaction, then
 * read and write on that one connection and return the device's view as JSON. Enrolling an owner
 * device also ends the host bootstrap, and authorize_host_on looks for the traces that this
 * leaves. Roles, tokens and flags are read again from the store, because the principal in the call
 * is a copy that may be out of date.
 */
#include "relay/front/device_services.hpp"

#include <algorithm>
#include <cctype>

#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/device_sign_in/device_view.hpp"
#include "relay/front/auth.hpp"
#include "relay/front/bodies.hpp"
#include "relay/hub/core.hpp"
#include "relay/records_api/enrolment.hpp"

namespace tovrel_relay::server::http {
namespace {

using error::RelayResult;
using error::RelayStatus;
using store::db;
using tovrel::sql::Connection;

constexpr std::size_t kMaxLabelBytes = 64;

// Shared by both refusals of the host check, so a device without the flag and a token after the
// bootstrap get the same answer.
tovrel::Error not_key_holder() {
  return {"not_key_holder", "Only the key-holder device can use the host endpoints."};
}

// True when the query gives at least one row. Having no row is a plain false; only a failed
// prepare or step is an error.
RelayResult<bool> any_row(Connection& conn, const char* sql, std::optional<std::int64_t> value = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (value) stmt->bind(1, *value);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// The trimmed device name: 1 to 64 bytes without control characters.
RelayResult<std::string> checked_label(std::string_view text) {
  // The cast matters for bytes from 0x80 up: std::isspace is undefined for a negative char.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The limit counts bytes after trimming, so multi-byte characters use up more of it. Trimming
  // touches only the ends, so a tab inside the name still fails here.
  if (text.empty() || text.size() > kMaxLabelBytes || device::has_control(text)) {
    return tovrel::fail("invalid_request", "The device name is 1 to 64 bytes with no control character.");
  }
  return std::string(text);
}

// Must run in one transaction: the device row, the loss of the member token and the audit row
// belong together, or a member could end up with both a token and a device.
RelayResult<api::DeviceView> enroll_in(Core& core, Connection& conn, const auth::MemberAuth& member,
                                       const std::string& name, const device::Bytes& key, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, member, auth::Need::Member, now); !ok) return std::unexpected(ok.error());
  auto who = conn.prepare("SELECT role, token_hash IS NOT NULL FROM member WHERE id = ?1 AND revoked_at IS NULL");
  if (!who) return std::unexpected(db(who.error()));
  who->bind(1, clamp_i64(member.id));
  auto row = who->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(auth::unauthenticated());
  // Role and token come from the row just read, not from the caller's copy, because they decide
  // the key-holder flag and whether enrolment may go on.
  const bool owner = who->column_text(0) == "owner";
  const bool has_token = who->column_int(1) == 1;

  // Only live devices block. A revoked device frees both its member and its public key here, but
  // the member still needs a token to pass the check below.
  auto taken = conn.prepare(
      "SELECT 1 FROM device WHERE revoked_at IS NULL AND (member_id = ?1 OR public_key = ?2) LIMIT 1");
  if (!taken) return std::unexpected(db(taken.error()));
  taken->bind(1, clamp_i64(member.id)).bind_blob(2, key);
  auto in_use = taken->step();
  if (!in_use) return std::unexpected(db(in_use.error()));
  if (*in_use) return tovrel::fail("conflict", "The member has a device or the public key is in use.");
  if (!has_token) return std::unexpected(auth::unauthenticated());

  // The flag is given without asking only when no live device of a live member holds it and this
  // member is the only live owner. With two owners, neither gets it by enrolling; one must claim
  // it through set_key_holder.
  bool key_holder = false;
  if (owner) {
    auto held = any_row(conn,
                        "SELECT 1 FROM device d JOIN member m ON m.id = d.member_id WHERE d.key_holder = 1 AND "
                        "d.revoked_at IS NULL AND m.revoked_at IS NULL");
    if (!held) return std::unexpected(held.error());
    auto owners = conn.prepare("SELECT count(*) FROM member WHERE role = 'owner' AND revoked_at IS NULL");
    if (!owners) return std::unexpected(db(owners.error()));
    auto counted = owners->step();
    if (!counted) return std::unexpected(db(counted.error()));
    key_holder = !*held && owners->column_int(0) == 1;
  }
  auto insert = conn.prepare(
      "INSERT INTO device (member_id, name, public_key, key_holder, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(db(insert.error()));
  insert->bind(1, clamp_i64(member.id)).bind(2, name).bind_blob(3, key).bind(4, key_holder).bind(5, clamp_i64(now));
  if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
  const auto device_id = unsigned_of(conn.last_insert_rowid());
  // Any owner device ends the bootstrap, even one that did not get the flag. From then on the host
  // endpoints need a key-holder device.
  if (owner) {
    if (auto ok = end_host_bootstrap_on(conn, core.audit(), now); !ok) return std::unexpected(ok.error());
  }
  // Clearing the hash makes the member token single-use for enrolment. Agents that the member made
  // before having a device are tied to this one; agents that already have a device keep it.
  for (const char* sql : {"UPDATE member SET token_hash = NULL WHERE id = ?1",
                          "UPDATE agent SET device_id = ?2 WHERE member_id = ?1 AND device_id IS NULL"}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(member.id));
    // The first statement has no second parameter, so the device id is bound only where the text
    // names one.
    if (std::string_view(sql).find("?2") != std::string_view::npos) stmt->bind(2, clamp_i64(device_id));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  }
  auto audited = core.audit().write_on(conn, now, "member:" + std::to_string(member.id), "member_enrolled",
                                       std::nullopt,
                                       Json{{"device_id", device_id}, {"member_id", member.id}, {"name", name}});
  if (!audited) return std::unexpected(audited.error());
  return devices::view(conn, device_id);
}

// The live device of a live owner that holds the keys, or none.
RelayResult<std::optional<std::uint64_t>> key_holder_device(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT d.id FROM device d JOIN member m ON m.id = d.member_id WHERE d.key_holder = 1 AND d.revoked_at IS NULL "
      "AND m.revoked_at IS NULL AND m.role = 'owner'");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(unsigned_of(stmt->column_int(0)));
}

// Reads the holder, checks the caller and the target, and rewrites the flag on one connection, so
// that no other move can slip in between when run in a transaction. The member must be signed in
// with a device, as its id is read without a check.
RelayResult<api::DeviceView> move_key_holder(Core& core, Connection& conn, const auth::MemberAuth& member,
                                             std::uint64_t target, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, member, auth::Need::Owner, now); !ok) return std::unexpected(ok.error());
  auto holder = key_holder_device(conn);
  if (!holder) return std::unexpected(holder.error());
  const std::uint64_t caller = member.device->id;
  // With a holder, the caller must be that device; without one, the target must be the caller. If
  // device 4 holds the flag, caller 7 is refused for every target. If none holds it, caller 7 may
  // name 7 but not 9.
  if (*holder ? **holder != caller : target != caller) {
    return tovrel::fail("not_key_holder",
                        "Only the key holder can move the keys. Without a key holder, an owner device can claim only "
                        "its own flag.");
  }
  auto owner = auth::device_member(conn, target);
  // Here unauthenticated is about the target, not the caller, so it is turned into not_found.
  // Other errors pass through as they are.
  if (!owner) return tovrel::fail(owner.error().code == "unauthenticated" ? tovrel::Error{"not_found", "No such device."}
                                                                          : owner.error());
  if (owner->role != auth::Role::Owner) return tovrel::fail("forbidden", "The key holder must be an owner device.");
  // Clearing must come first: it matches each flagged row, so run second it would wipe the flag
  // just set. It also clears flags left on revoked devices, which key_holder_device does not see.
  for (const char* sql : {"UPDATE device SET key_holder = 0 WHERE key_holder = 1",
                          "UPDATE device SET key_holder = 1 WHERE id = ?1"}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    if (std::string_view(sql).find("?1") != std::string_view::npos) stmt->bind(1, clamp_i64(target));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  }
  // Null marks a claim with no earlier holder. A holder that names itself is recorded as a move
  // whose two ids are equal.
  const Json previous = *holder ? Json(**holder) : Json(nullptr);
  auto audited = core.audit().write_on(conn, now, "member:" + std::to_string(member.id),
                                       *holder ? "key_holder_moved" : "key_holder_claimed", std::nullopt,
                                       Json{{"device_id", target}, {"previous_device_id", previous}});
  if (!audited) return std::unexpected(audited.error());
  auto view = devices::view(conn, target);
  // Set here by comparing ids, as the view is built from the target alone. Moving the flag to
  // another device therefore gives false.
  if (view) view->current = target == caller;
  return view;
}

}  // namespace

RelayResult<Json> set_key_holder(const ServiceCall& call) {
  // move_key_holder reads the device id without a check, so calls by member token have to stop
  // here.
  if (!call.member || !call.member->device) {
    return tovrel::fail("not_key_holder", "Use an owner device to move or claim the keys.");
  }
  auto view = call.core.store()->tx(
      [&](Connection& conn) { return move_key_holder(call.core, conn, *call.member, call.endpoint.id, call.now); });
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

RelayResult<Json> enroll_device(const ServiceCall& call) {
  auto record = parse_body<api::DeviceEnroll>(call.body);
  if (!record) return tovrel::fail(record.error());
  // Only a member signed in by token can enrol; one that comes with a device is refused before its
  // name and key are looked at.
  if (!call.member || call.member->device) return tovrel::fail(auth::unauthenticated());
  auto name = checked_label(record->name);
  if (!name) return tovrel::fail(name.error());
  auto key = device::decode_public_key(record->public_key);
  if (!key) return tovrel::fail("invalid_request", "The device public key is not valid.");
  auto view = call.core.store()->tx(
      [&](Connection& conn) { return enroll_in(call.core, conn, *call.member, *name, *key, call.now); });
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

RelayStatus authorize_host_on(Connection& conn, const auth::MemberAuth& member, std::uint64_t now) {
  // Tests the role before the device or the bootstrap, so a manager gets forbidden even while the
  // window is open.
  if (auto ok = auth::require_member(conn, member, auth::Need::Owner, now); !ok) return ok;
  if (member.device) {
    // The flag is read from the store again, since it may have moved after the caller's principal
    // was made.
    auto fresh = auth::device_member(conn, member.device->id);
    if (!fresh) return tovrel::fail(fresh.error());
    if (!fresh->device || !fresh->device->key_holder) return tovrel::fail(not_key_holder());
    return {};
  }
  // Two separate traces close the window, and either one is enough. The device query does not
  // filter on revoked_at, so a revoked owner device keeps the window shut even without the audit
  // row.
  auto ended = any_row(conn, "SELECT 1 FROM audit WHERE action = 'host_bootstrap_ended' LIMIT 1");
  if (!ended) return tovrel::fail(ended.error());
  auto owner_device = any_row(conn,
                              "SELECT 1 FROM device d JOIN member m ON m.id = d.member_id WHERE m.role = 'owner' LIMIT 1");
  if (!owner_device) return tovrel::fail(owner_device.error());
  if (*ended || *owner_device) return tovrel::fail(not_key_holder());
  return {};
}

// Repeating the call is harmless: once the row exists, nothing is written. The check and the write
// need the caller's transaction around them to keep the row unique.
RelayStatus end_host_bootstrap_on(Connection& conn, const audit::Audit& audit, std::uint64_t now) {
  auto ended = any_row(conn, "SELECT 1 FROM audit WHERE action = 'host_bootstrap_ended' LIMIT 1");
  if (!ended) return tovrel::fail(ended.error());
  if (*ended) return {};
  auto written = audit.write_on(conn, now, "relay", "host_bootstrap_ended", std::nullopt, Json::object());
  if (!written) return tovrel::fail(written.error());
  return {};
}

error::RelayStatus authorize_host(Core& core, const auth::MemberAuth& member) {
  const std::uint64_t now = now_unix();
  return core.store()->with([&](Connection& conn) { return authorize_host_on(conn, member, now); });
}

}  // namespace tovrel_relay::server::http
