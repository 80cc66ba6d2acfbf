#include "relay/account_service/joins.hpp"

#include <limits>

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;
using tovrel::json::Json;

constexpr std::uint64_t kHour = 3600;

std::uint64_t saturating_later(std::uint64_t now, std::uint64_t seconds) {
  return now > std::numeric_limits<std::uint64_t>::max() - seconds ? std::numeric_limits<std::uint64_t>::max()
                                                                    : now + seconds;
}

RelayResult<api::AccountConfirmer> confirmer(Connection& conn, std::uint64_t link_id) {
  auto stmt = conn.prepare(
      "SELECT d.id, d.name, d.public_key FROM account_link l JOIN account_device d ON d.id = l.device_id "
      "WHERE l.id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(link_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such device.");
  return api::AccountConfirmer{stmt->column_text(0), stmt->column_text(1), device::encode_b64(stmt->column_blob(2))};
}

RelayResult<api::AccountJoined> joined_answer(Connection& conn, std::uint64_t join_id, std::string_view account_id,
                                              std::uint64_t link_id, std::uint64_t expires_at) {
  auto maker = confirmer(conn, link_id);
  if (!maker) return std::unexpected(maker.error());
  auto list = entries_of(conn, "account_list", account_id);
  if (!list) return std::unexpected(list.error());
  return api::AccountJoined{join_id, std::string(account_id), std::move(*maker), expires_at, std::move(*list)};
}

// The checks of a join or cancel that need no store, in the order their refusals are given.
struct SignedJoin {
  Bytes key;
  Bytes signature;
};
RelayResult<SignedJoin> checked_signed(std::string_view account_id, std::string_view link_hash,
                                       std::string_view public_key, std::string_view signature) {
  if (!secret::is_connect_id(account_id, secret::kAccountIdPrefix) || !valid_link_hash(link_hash)) {
    return tovrel::fail("invalid_request", "The account id or the link hash is not valid.");
  }
  auto key = public_key_of(public_key);
  if (!key) return std::unexpected(key.error());
  auto bytes = signature_of(signature);
  if (!bytes) return std::unexpected(bytes.error());
  return SignedJoin{std::move(*key), std::move(*bytes)};
}

struct OwnJoin {
  std::string name;
  api::Platform platform = api::Platform::mac;
  Bytes public_key;
  std::string link_hash;
};

RelayResult<OwnJoin> own_pending_join(Connection& conn, const AccountCaller& caller, std::uint64_t join_id,
                                      std::uint64_t now) {
  auto stmt = conn.prepare(
      "SELECT j.name, j.platform, j.public_key, l.link_hash, l.device_id, j.state, j.expires_at "
      "FROM account_join j JOIN account_link l ON l.id = j.link_id WHERE j.id = ?1 AND j.account_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(join_id)).bind(2, caller.account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such join.");
  if (stmt->column_text(4) != caller.device_id) {
    return tovrel::fail("forbidden", "Only the device that made the link confirms or refuses it.");
  }
  if (stmt->column_text(5) != "pending" || unsigned_of(stmt->column_int(6)) <= now) {
    return std::unexpected(conflict("The join is not pending any more."));
  }
  return OwnJoin{stmt->column_text(0), api::parse_platform(stmt->column_text(1)).value_or(api::Platform::mac),
                 stmt->column_blob(2), stmt->column_text(3)};
}

RelayResult<std::uint64_t> live_devices(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare("SELECT count(*) FROM account_device WHERE account_id = ?1 AND revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return unsigned_of(stmt->column_int(0));
}

RelayStatus decide(Connection& conn, std::uint64_t join_id, std::string_view state,
                   const std::optional<std::string>& device_id, std::uint64_t now) {
  auto stmt = conn.prepare("UPDATE account_join SET state = ?1, decided_at = ?2, device_id = ?3 WHERE id = ?4");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, state).bind(2, clamp_i64(now)).bind(3, device_id).bind(4, clamp_i64(join_id));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

}  // namespace

bool valid_link_hash(std::string_view text) {
  if (text.size() != 43) return false;
  const auto bytes = device::decode_b64(text);
  return bytes && bytes->size() == 32;
}

RelayResult<Bytes> public_key_of(std::string_view text) {
  auto key = device::decode_public_key(text);
  if (!key) return tovrel::fail("invalid_request", "The public key is not a P-256 key.");
  return std::move(*key);
}

RelayResult<api::AccountLinkCreated> link(Accounts& accounts, const AccountCaller& caller, std::string_view link_hash,
                                          std::uint64_t now) {
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountLinkCreated> {
    auto open = conn.prepare(
        "SELECT count(*) FROM account_link WHERE device_id = ?1 AND used_at IS NULL AND expires_at > ?2");
    if (!open) return std::unexpected(db(open.error()));
    open->bind(1, caller.device_id).bind(2, clamp_i64(now));
    auto counted = open->step();
    if (!counted) return std::unexpected(db(counted.error()));
    if (unsigned_of(open->column_int(0)) >= kOpenLinksPerDevice) {
      return tovrel::fail("account_limit", "This device has 3 open links. Wait until one ends.");
    }
    auto seen = conn.prepare("SELECT 1 FROM account_link WHERE link_hash = ?1");
    if (!seen) return std::unexpected(db(seen.error()));
    seen->bind(1, link_hash);
    auto before = seen->step();
    if (!before) return std::unexpected(db(before.error()));
    if (*before) return std::unexpected(conflict("This link was made before. Make a new code."));

    const std::uint64_t expires_at = saturating_later(now, kLinkSeconds);
    auto insert = conn.prepare(
        "INSERT INTO account_link (account_id, device_id, link_hash, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(db(insert.error()));
    insert->bind(1, caller.account_id).bind(2, caller.device_id).bind(3, link_hash);
    insert->bind(4, clamp_i64(now)).bind(5, clamp_i64(expires_at));
    if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
    const auto link_id = unsigned_of(conn.last_insert_rowid());
    if (auto ok = audit_action(accounts, conn, caller.account_id, "account_link_created",
                        Json{{"link_id", link_id}, {"device_id", caller.device_id}}, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return api::AccountLinkCreated{link_id, expires_at};
  });
}

RelayResult<api::AccountJoined> join(Accounts& accounts, std::string_view body, std::uint64_t now) {
  auto request = strict<api::AccountJoin>(body);
  if (!request) return std::unexpected(request.error());
  auto name = device::canonical_name(request->device_name);
  if (!name) return tovrel::fail("invalid_request", device::name_format_sentence("device name"));
  auto signed_join = checked_signed(request->account_id, request->link_hash, request->public_key, request->signature);
  if (!signed_join) return std::unexpected(signed_join.error());
  const auto message =
      device::account_join_message(accounts.origin(), request->account_id, request->link_hash, request->public_key, *name);
  if (!device::verify(signed_join->key, message, signed_join->signature)) {
    return std::unexpected(not_signed_for_origin(accounts, "join message"));
  }
  const KeyHash hash = body_hash(*request);

  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountJoined> {
    auto repeat = conn.prepare("SELECT id, link_id, expires_at FROM account_join WHERE body_hash = ?1");
    if (!repeat) return std::unexpected(db(repeat.error()));
    repeat->bind_blob(1, hash);
    auto again = repeat->step();
    if (!again) return std::unexpected(db(again.error()));
    if (*again) {
      return joined_answer(conn, unsigned_of(repeat->column_int(0)), request->account_id,
                           unsigned_of(repeat->column_int(1)), unsigned_of(repeat->column_int(2)));
    }
    auto open = conn.prepare(
        "SELECT l.id, l.expires_at FROM account_link l JOIN account_device d ON d.id = l.device_id "
        "WHERE l.account_id = ?1 AND l.link_hash = ?2 AND l.used_at IS NULL AND l.expires_at > ?3 "
        "AND d.revoked_at IS NULL");
    if (!open) return std::unexpected(db(open.error()));
    open->bind(1, request->account_id).bind(2, request->link_hash).bind(3, clamp_i64(now));
    auto found = open->step();
    if (!found) return std::unexpected(db(found.error()));
    if (!*found) return tovrel::fail("forbidden", "The link is not valid, was used, or expired.");
    const auto link_id = unsigned_of(open->column_int(0));
    const auto expires_at = unsigned_of(open->column_int(1));

    auto used = key_used(conn, key_hash_of(signed_join->key));
    if (!used) return std::unexpected(used.error());
    if (*used) return std::unexpected(conflict("This key is or was a device of an account. Make a new key."));

    auto mark = conn.prepare("UPDATE account_link SET used_at = ?1 WHERE id = ?2");
    if (!mark) return std::unexpected(db(mark.error()));
    mark->bind(1, clamp_i64(now)).bind(2, clamp_i64(link_id));
    if (auto ok = mark->run(); !ok) return std::unexpected(db(ok.error()));
    auto insert = conn.prepare(
        "INSERT INTO account_join (link_id, account_id, name, platform, public_key, signature, body_hash, state, "
        "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?9)");
    if (!insert) return std::unexpected(db(insert.error()));
    insert->bind(1, clamp_i64(link_id)).bind(2, request->account_id).bind(3, *name);
    insert->bind(4, api::kPlatformWords[static_cast<std::size_t>(request->platform)]);
    insert->bind_blob(5, signed_join->key).bind_blob(6, signed_join->signature).bind_blob(7, hash);
    insert->bind(8, clamp_i64(now)).bind(9, clamp_i64(expires_at));
    if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
    const auto join_id = unsigned_of(conn.last_insert_rowid());
    if (auto ok = audit_action(accounts, conn, request->account_id, "account_join_requested",
                        Json{{"join_id", join_id}, {"link_id", link_id}}, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return joined_answer(conn, join_id, request->account_id, link_id, expires_at);
  });
}

RelayResult<api::AccountJoinId> join_cancel(Accounts& accounts, std::string_view body, std::uint64_t now) {
  auto request = strict<api::AccountJoinCancel>(body);
  if (!request) return std::unexpected(request.error());
  auto signed_join = checked_signed(request->account_id, request->link_hash, request->public_key, request->signature);
  if (!signed_join) return std::unexpected(signed_join.error());
  const auto message = device::account_join_cancel_message(accounts.origin(), request->account_id, request->link_hash,
                                                           request->public_key);
  if (!device::verify(signed_join->key, message, signed_join->signature)) {
    return std::unexpected(not_signed_for_origin(accounts, "join-cancel message"));
  }
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountJoinId> {
    auto stmt = conn.prepare(
        "SELECT j.id FROM account_join j JOIN account_link l ON l.id = j.link_id WHERE j.account_id = ?1 "
        "AND l.link_hash = ?2 AND j.public_key = ?3 AND j.state = 'pending'");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, request->account_id).bind(2, request->link_hash).bind_blob(3, signed_join->key);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("forbidden", "There is no such pending join.");
    const auto join_id = unsigned_of(stmt->column_int(0));
    if (auto ok = decide(conn, join_id, "cancelled", std::nullopt, now); !ok) return std::unexpected(ok.error());
    return api::AccountJoinId{join_id};
  });
}

RelayResult<api::AccountPendingJoins> pending(Accounts& accounts, const AccountCaller& caller, std::uint64_t now) {
  return accounts.directory().with([&](Connection& conn) -> RelayResult<api::AccountPendingJoins> {
    auto stmt = conn.prepare(
        "SELECT j.id, j.link_id, j.name, j.platform, j.public_key, j.signature, j.created_at, j.expires_at "
        "FROM account_join j JOIN account_link l ON l.id = j.link_id WHERE l.device_id = ?1 "
        "AND j.state = 'pending' AND j.expires_at > ?2 ORDER BY j.id");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, caller.device_id).bind(2, clamp_i64(now));
    api::AccountPendingJoins out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      out.push_back({unsigned_of(stmt->column_int(0)), unsigned_of(stmt->column_int(1)), stmt->column_text(2),
                     std::string(api::platform_word(api::parse_platform(stmt->column_text(3)).value_or(api::Platform::mac))),
                     device::encode_b64(stmt->column_blob(4)), device::encode_b64(stmt->column_blob(5)),
                     unsigned_of(stmt->column_int(6)), unsigned_of(stmt->column_int(7))});
    }
    return out;
  });
}

RelayResult<api::AccountDevice> confirm(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                        const Bytes& public_key, const Bytes& statement, std::uint64_t version,
                                        std::uint64_t now) {
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountDevice> {
    auto own = own_pending_join(conn, caller, join_id, now);
    if (!own) return std::unexpected(own.error());
    if (own->public_key != public_key) {
      return std::unexpected(conflict("The pending join has another key. Nothing was added."));
    }
    auto live = live_devices(conn, caller.account_id);
    if (!live) return std::unexpected(live.error());
    if (*live >= kMaxAccountDevices) return tovrel::fail("account_limit", "This account has 10 devices.");
    const DeviceEntry entry{api::ListOp::add, own->public_key, caller.public_key, statement, own->link_hash, own->name};
    if (auto ok = append_signed(conn, accounts.origin(), {caller.account_id, caller.public_key}, version, entry, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    auto device_id =
        insert_device(conn, caller.account_id, own->name, own->platform, own->public_key, caller.device_id, now);
    if (!device_id) return std::unexpected(device_id.error());
    if (auto ok = decide(conn, join_id, "confirmed", *device_id, now); !ok) return std::unexpected(ok.error());
    if (auto ok = audit_action(accounts, conn, caller.account_id, "account_device_added",
                        Json{{"join_id", join_id}, {"device_id", *device_id}, {"by", caller.device_id},
                             {"list_version", version}},
                        now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return device_view(conn, *device_id);
  });
}

RelayResult<api::AccountJoinId> refuse(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                       std::uint64_t now) {
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<api::AccountJoinId> {
    auto own = own_pending_join(conn, caller, join_id, now);
    if (!own) return std::unexpected(own.error());
    if (auto ok = decide(conn, join_id, "refused", std::nullopt, now); !ok) return std::unexpected(ok.error());
    if (auto ok = audit_action(accounts, conn, caller.account_id, "account_join_refused",
                        Json{{"join_id", join_id}, {"by", caller.device_id}}, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return api::AccountJoinId{join_id};
  });
}

RelayResult<api::AccountDevice> device_view(Connection& conn, std::string_view device_id) {
  auto stmt = conn.prepare(
      "SELECT id, name, platform, public_key, created_at, last_seen_at FROM account_device WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, device_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such device.");
  std::optional<std::uint64_t> seen;
  if (const auto at = stmt->column_optional_int(5)) seen = unsigned_of(*at) - unsigned_of(*at) % kHour;
  return api::AccountDevice{stmt->column_text(0), stmt->column_text(1),
                            std::string(api::platform_word(api::parse_platform(stmt->column_text(2)).value_or(api::Platform::mac))),
                            device::encode_b64(stmt->column_blob(3)), unsigned_of(stmt->column_int(4)), seen};
}

}  // namespace tovrel_relay::server::account
