/*
 * Lets a member add another device of their own by a link code. A signed-in device creates the
 * code, the new device presents it with its name and key, and the member then confirms or refuses
 * on a live device after comparing safety words; the new device can also cancel. All steps meet in
 * one device_link row, which goes from open to pending and then to confirmed, refused or expired.
 * The public functions check the input and open the transaction, and the helpers ending in _in do
 * the reads, checks and writes inside it, so state is judged and changed together.
 */
#include "relay/joins/links.hpp"

#include "common/codec.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/device/safety_words.hpp"
#include "relay/device_sign_in/device_view.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/joins/joins.hpp"
#include "relay/principal/auth.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::joins {
namespace {

using admin::changed;
using admin::prepared;

// A link is seen only while its member and the device that made it are live.
constexpr std::string_view kLiveLink =
    "SELECT l.id, l.member_id, m.name, l.state, l.expires_at, l.public_key, l.safety, l.device_name, m.role FROM "
    "device_link l JOIN member m ON m.id = l.member_id AND m.revoked_at IS NULL JOIN device d ON d.id = "
    "l.made_by_device AND d.revoked_at IS NULL AND d.member_id = l.member_id WHERE ";

// The key, safety words and device name are empty while a link is open; link_in sets all three in
// the same update that makes it pending. The fields before `key` and after it are filled by
// position in live_link, so their order has to follow the SELECT.
struct Link {
  std::uint64_t id = 0;
  std::uint64_t member = 0;
  std::string member_name;
  std::string state;
  std::uint64_t expires_at = 0;
  std::optional<device::Bytes> key;
  std::optional<std::string> safety;
  std::optional<std::string> device_name;
  std::string member_role;
};

// The condition is pasted into the SQL text, so callers pass fixed fragments and hand over the
// values separately to be bound. A database failure comes back as an error and a missing row as an
// empty optional, which lets each caller choose its own refusal.
template <class... Values>
RelayResult<std::optional<Link>> live_link(Connection& conn, std::string_view where, const Values&... values) {
  auto stmt = prepared(conn, std::string(kLiveLink) + std::string(where), values...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<Link>{};
  Link link{unsigned_of(stmt->column_int(0)), unsigned_of(stmt->column_int(1)), stmt->column_text(2),
            stmt->column_text(3), unsigned_of(stmt->column_int(4)), std::nullopt, stmt->column_optional_text(6),
            stmt->column_optional_text(7), stmt->column_text(8)};
  // The key is read apart from the rest because a NULL column must stay an empty optional and not
  // turn into an empty key.
  if (!stmt->column_is_null(5)) link.key = stmt->column_blob(5);
  return std::optional<Link>(std::move(link));
}

// The caller member's link that waits for confirmation.
RelayResult<Link> own_link(Connection& conn, const auth::MemberAuth& caller, std::uint64_t id, std::uint64_t now) {
  // The caller's own device must still be live before anything about the link is told.
  if (auto own = own_device(conn, caller); !own) return std::unexpected(own.error());
  // Matching on the member as well makes another member's link look the same as an id that does
  // not exist.
  auto link = live_link(conn, "l.id = ?1 AND l.member_id = ?2", id, caller.id);
  if (!link) return std::unexpected(link.error());
  if (!*link) return tovrel::fail(admin::no_such("link"));
  // The deadline itself is too late: a link with expires_at 1000 can be decided at 999 but not at
  // 1000. An open link is turned away here too, as no device has asked with it yet.
  if ((*link)->state != "pending" || (*link)->expires_at <= now) {
    return tovrel::fail(conflict("The link does not wait for confirmation."));
  }
  return std::move(**link);
}

RelayResult<Json> create_in(Connection& conn, const auth::MemberAuth& caller, const secret::TokenHash& hash,
                            std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  // The device id goes into made_by_device, and kLiveLink joins on it, so revoking this device
  // later also stops the link from being redeemed or confirmed.
  auto own = own_device(conn, caller);
  if (!own) return std::unexpected(own.error());
  if (own->member_kind != "person") return tovrel::fail("forbidden", "A shared member cannot make a device link.");
  // Checked now so that a full member gets no code at all, and again in link_in because devices
  // may have been added in the meantime.
  if (auto ok = check_device_count(conn, caller.id); !ok) return tovrel::fail(ok.error());
  // Only the hash of the code is stored. No state is named, so the row takes the table's default,
  // and link_in fills in a row only when its state is 'open'.
  auto inserted = changed(conn,
                          "INSERT INTO device_link (member_id, code_hash, made_by_device, created_at, expires_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          caller.id, std::span<const std::uint8_t>(hash), own->device, now, now + kLinkSeconds);
  if (!inserted) return std::unexpected(inserted.error());
  return Json::object();
}

RelayResult<Json> link_in(const Core& core, Connection& conn, const api::LinkRequest& body, const std::string& name,
                          const device::Bytes& key, std::uint64_t now) {
  const auto hash = secret::token_hash(body.code.view());
  auto found = live_link(conn, "l.code_hash = ?1", std::span<const std::uint8_t>(hash));
  if (!found) return std::unexpected(found.error());
  // An unknown code and an expired one get the same answer.
  if (!*found || (*found)->expires_at <= now) return tovrel::fail(link_invalid());
  const Link& link = **found;
  if (link.state == "open") {
    if (auto ok = key_free(conn, key); !ok) return tovrel::fail(ok.error());
    if (auto ok = check_device_count(conn, link.member); !ok) return tovrel::fail(ok.error());
    const std::string safety = device::safety_words(core.id().str(), tovrel::codec::as_bytes(body.code.view()), key);
    // Asking starts a new period. A link made at 0 and redeemed at time t ends at t +
    // kLinkSeconds, which leaves the member the full time to compare the words.
    const std::uint64_t expires_at = now + kLinkSeconds;
    auto set = changed(conn,
                       "UPDATE device_link SET device_name = ?2, public_key = ?3, safety = ?4, requested_at = ?5, "
                       "expires_at = ?6, state = 'pending' WHERE id = ?1",
                       link.id, name, device::ByteView(key), safety, now, expires_at);
    if (!set) return std::unexpected(set.error());
    return pending(core, conn, link.id, safety, expires_at, link.member_name);
  }
  // A device that repeats its request, for example after a lost answer, gets the stored words and
  // the unchanged deadline. Nothing is written, so repeating does not prolong the link, and a
  // changed device name is ignored.
  if (link.state == "pending" && link.key == key && link.safety) {
    return pending(core, conn, link.id, *link.safety, link.expires_at, link.member_name);
  }
  // A pending link asked for with a different key ends here, as does a link that was already
  // decided.
  return tovrel::fail(link_invalid());
}

RelayResult<std::uint64_t> cancel_in(Core& core, Connection& conn, const api::LinkCancel& body, const device::Bytes& key,
                                     std::uint64_t now) {
  const auto hash = secret::token_hash(body.code.view());
  // Reads the table directly and not through live_link, so the new device can still cancel after
  // the member or the device that made the link was revoked.
  auto stmt = prepared(conn, "SELECT id, state, public_key, expires_at FROM device_link WHERE code_hash = ?1",
                       std::span<const std::uint8_t>(hash));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  // The code alone is not enough: the key must be the one that asked. An open link has no key yet
  // and so cannot be cancelled.
  if (!*row || stmt->column_is_null(2) || stmt->column_blob(2) != key) return tovrel::fail(link_invalid());
  const auto id = unsigned_of(stmt->column_int(0));
  const auto state = stmt->column_text(1);
  const bool waiting = unsigned_of(stmt->column_int(3)) > now;
  // By now the device exists under the member, and changing the link would not remove it, so the
  // caller is told to do that after signing in.
  if (state == "confirmed") {
    return tovrel::fail(conflict("The other device confirmed this link. Sign in and remove this device."));
  }
  if (state == "pending" && waiting) {
    if (auto set = changed(conn, "UPDATE device_link SET state = 'refused', decided_at = ?2 WHERE id = ?1", id, now);
        !set) {
      return std::unexpected(set.error());
    }
    // The new device has no signed-in member behind it, so the entry names "edge" as the actor.
    auto audited = core.audit().write_on(conn, now, "edge", "device_link_cancelled", std::nullopt, Json{{"link_id", id}});
    if (!audited) return std::unexpected(audited.error());
    return id;
  }
  // Nothing is left to stop in these states, so cancelling succeeds without a write and can be
  // repeated. A pending link past its deadline is left as it is.
  if (state == "pending" || state == "refused" || state == "expired") return id;
  return tovrel::fail(link_invalid());
}

RelayResult<api::DeviceView> confirm_link_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                        std::uint64_t id, const api::ConfirmRequest& body, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  auto link = own_link(conn, caller, id, now);
  if (!link) return std::unexpected(link.error());
  // Missing words count as a mismatch, so a link can never be confirmed without a comparison.
  if (!link->safety || !device::same_safety(body.safety, *link->safety)) {
    return tovrel::fail(conflict("The safety words do not match."));
  }
  // link_in stores both values when it makes a link pending. These guards keep a row that lacks
  // one from reaching add_device, where the optionals are dereferenced.
  if (!link->device_name) return tovrel::fail("relay_error", "The link has no device name.");
  if (!link->key) return tovrel::fail("relay_error", "The link has no public key.");
  // The device has to be added first because the link row records its id.
  auto device = add_device(conn, link->member, *link->device_name, *link->key, now);
  if (!device) return std::unexpected(device.error());
  auto set = changed(conn, "UPDATE device_link SET state = 'confirmed', decided_at = ?2, device_id = ?3 WHERE id = ?1",
                     id, now, *device);
  if (!set) return std::unexpected(set.error());
  // The flag is taken from the member's role as read in this transaction, and adds the separate
  // audit entry for a new device of an owner.
  return audit_device(core, conn, caller, *device, link->member_role == "owner", now);
}

RelayResult<std::uint64_t> refuse_link_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t id,
                                     std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  // No safety words are needed to refuse. The check that the link still waits also keeps a second
  // decision from overwriting decided_at.
  if (auto link = own_link(conn, caller, id, now); !link) return std::unexpected(link.error());
  if (auto set = changed(conn, "UPDATE device_link SET state = 'refused', decided_at = ?2 WHERE id = ?1", id, now);
      !set) {
    return std::unexpected(set.error());
  }
  auto audited = core.audit().write_on(conn, now, admin::actor(caller.id), "device_link_refused", std::nullopt,
                                       Json{{"link_id", id}});
  if (!audited) return std::unexpected(audited.error());
  return id;
}

}  // namespace

RelayError link_invalid() { return {"forbidden", "The link code is not valid, was used, or expired."}; }

RelayResult<Json> links_create(Core& core, const auth::MemberAuth& caller, std::uint64_t now) {
  // The code exists in readable form only in this call and its answer; it cannot be recovered
  // later from the stored hash.
  auto code = secret::new_token(secret::TokenKind::link, core.id());
  if (!code) return tovrel::fail(code.error());
  const auto hash = secret::token_hash(code->view());
  auto made = core.store()->tx([&](Connection& conn) { return create_in(conn, caller, hash, now); });
  if (!made) return tovrel::fail(made.error());
  // Uses the same `now` as the insert, so the deadline shown to the member equals the one in the
  // row.
  return admin::secret_json(api::LinkCreatedRef{code->view(), now + kLinkSeconds});
}

RelayResult<Json> links_list(Core& core, const auth::MemberAuth& caller, std::uint64_t now) {
  auto list = core.store()->with([&](Connection& conn) -> RelayResult<api::LinkList> {
    if (auto own = own_device(conn, caller); !own) return std::unexpected(own.error());
    // Open links are left out because there is no device to decide on yet. Expired ones are
    // filtered by time, so the list is right even before the maintenance pass has marked them.
    auto stmt = prepared(conn,
                         "SELECT id, coalesce(device_name, ''), requested_at, expires_at, public_key FROM device_link "
                         "WHERE member_id = ?1 AND state = 'pending' AND expires_at > ?2 ORDER BY requested_at, id",
                         caller.id, now);
    if (!stmt) return std::unexpected(stmt.error());
    api::LinkList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      out.push_back({unsigned_of(stmt->column_int(0)), stmt->column_text(1), unsigned_of(stmt->column_int(2)),
                     unsigned_of(stmt->column_int(3)),
                     stmt->column_is_null(4) ? std::string() : device::encode_b64(stmt->column_blob(4))});
    }
  });
  if (!list) return tovrel::fail(list.error());
  return admin::to_json(*list);
}

RelayResult<Json> link(Core& core, const api::LinkRequest& body, std::uint64_t now) {
  // The name, key and form of the code are checked before the transaction opens, so a malformed
  // request never reaches the store. The first failing check decides the answer.
  auto name = hub::checked_label(body.device_name, "device");
  if (!name) return tovrel::fail(name.error());
  auto key = checked_key(body.public_key);
  if (!key) return tovrel::fail(key.error());
  if (auto ok = check_code(core, body.code.view(), secret::TokenKind::link, link_invalid()); !ok) {
    return tovrel::fail(ok.error());
  }
  return core.store()->tx([&](Connection& conn) { return link_in(core, conn, body, *name, *key, now); });
}

RelayResult<Json> link_cancel(Core& core, const api::LinkCancel& body, std::uint64_t now) {
  auto key = checked_key(body.public_key);
  if (!key) return tovrel::fail(key.error());
  if (auto ok = check_code(core, body.code.view(), secret::TokenKind::link, link_invalid()); !ok) {
    return tovrel::fail(ok.error());
  }
  auto id = core.store()->tx([&](Connection& conn) { return cancel_in(core, conn, body, *key, now); });
  if (!id) return tovrel::fail(id.error());
  return admin::created(*id);
}

RelayResult<Json> links_confirm(Core& core, const auth::MemberAuth& caller, std::uint64_t link,
                                const api::ConfirmRequest& body, std::uint64_t now) {
  // The link is looked up by id and caller inside the transaction, so of two confirmations in a
  // row the second finds it decided and adds no second device.
  auto view = core.store()->tx([&](Connection& conn) { return confirm_link_in(core, conn, caller, link, body, now); });
  if (!view) return tovrel::fail(view.error());
  return admin::to_json(*view);
}

RelayResult<Json> links_refuse(Core& core, const auth::MemberAuth& caller, std::uint64_t link, std::uint64_t now) {
  auto id = core.store()->tx([&](Connection& conn) { return refuse_link_in(core, conn, caller, link, now); });
  if (!id) return tovrel::fail(id.error());
  return admin::created(*id);
}

}  // namespace tovrel_relay::server::joins
