/*
 * Answers questions about shared vault stores from the signed account lists and appends sharing
 * entries to them. Whether a share stands is not kept as a flag: it is worked out in SQL from
 * entry versions, the void marks and the pinned root. For writing, signed_entry checks the entry
 * against the list's next place and gives the signed message, whose hash write_entry then stores;
 * store_entry runs both with its own checks in between. A group change writes void marks instead
 * of list entries, and the live-share condition compares versions with them.
 */
#include "relay/account_service/shares.hpp"

#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/store_teams/bound.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// The search goes on behind the inserted text, so a replacement that holds the mark itself is not
// replaced again and the loop ends. The mark must not be empty, since an empty one matches at
// every position.
std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

// A share entry S of the owner is live while no later unshare ends it, it lies above the
// owner's void mark for the member, the owner's list named the store, and the owner's
// latest pin of the member is the member's root.
constexpr std::string_view kLiveShare =
    "EXISTS (SELECT 1 FROM account_list s WHERE s.account_id = <owner> AND s.op = 'share' AND s.team_id = <team> "
    "AND s.peer_account = <member> "
    "AND NOT EXISTS (SELECT 1 FROM account_list u WHERE u.account_id = s.account_id AND u.op = 'unshare' "
    "AND u.team_id = s.team_id AND u.peer_account = s.peer_account AND u.version > s.version) "
    "AND s.version > coalesce((SELECT v.version FROM account_share_void v WHERE v.account_id = s.account_id "
    "AND v.peer_account = s.peer_account), 0) "
    "AND EXISTS (SELECT 1 FROM account_list st WHERE st.account_id = s.account_id AND st.op = 'store' "
    "AND st.team_id = s.team_id) "
    "AND (SELECT p.peer_root FROM account_list p WHERE p.account_id = s.account_id AND p.op = 'peer' "
    "AND p.peer_account = s.peer_account ORDER BY p.version DESC LIMIT 1) "
    "= (SELECT r.key FROM account_list r WHERE r.account_id = s.peer_account AND r.version = 1)"
    "<join>)";

// ... and the member's latest join or leave of the store is a join that answered this share.
constexpr std::string_view kJoinClause =
    " AND EXISTS (SELECT 1 FROM account_list j WHERE j.account_id = s.peer_account AND j.op = 'join' "
    "AND j.team_id = s.team_id AND j.peer_account = s.account_id AND j.peer_root IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM account_join_share js WHERE js.account_id = j.account_id AND js.team_id = j.team_id "
    "AND js.share_version = s.version) "
    "AND NOT EXISTS (SELECT 1 FROM account_list k WHERE k.account_id = j.account_id AND k.team_id = j.team_id "
    "AND k.peer_account = j.peer_account AND k.op IN ('join', 'leave') AND k.version > j.version))";

// Binds the parameters in order from ?1 and tells whether the query gives at least one row; the
// row's content is not read. A false result means no row, while a database failure comes back as
// an error.
RelayResult<bool> any_row(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  int at = 1;
  for (const auto param : params) stmt->bind(at++, param);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

}  // namespace

// The three arguments are pasted in as SQL text, so they must be expressions such as ?1 or a
// column, not values. They land inside the subquery, where the aliases s, u, v, st, p and r, and
// with the join j, js and k, hide outer ones of the same name. The join clause goes inside the
// EXISTS, so it is tested against the same share entry s that passed the other conditions.
std::string active_share_sql(std::string_view owner, std::string_view team, std::string_view member, bool with_join) {
  std::string sql = replaced(std::string(kLiveShare), "<join>", with_join ? kJoinClause : "");
  sql = replaced(std::move(sql), "<owner>", owner);
  sql = replaced(std::move(sql), "<team>", team);
  return replaced(std::move(sql), "<member>", member);
}

// Say the owner shared at version 5 and unshared at 7: nothing stands. A new share at 9 stands
// with a void mark of 8, but not with a mark of 9, since its version must lie above the mark. A
// missing pin or a missing first entry of the member compares as NULL, which also gives false.
RelayResult<bool> share_active(Connection& conn, std::string_view owner, std::string_view team,
                               std::string_view member) {
  return any_row(conn, "SELECT 1 WHERE " + active_share_sql("?1", "?2", "?3", false), {owner, team, member});
}

RelayResult<std::string> store_owner(Connection& conn, const ids::TeamId& store) {
  auto row = directory::team_by_id(conn, store);
  if (!row) return std::unexpected(row.error());
  // An unknown id, a team of another kind and a store without an account get the same answer, so a
  // caller cannot tell them apart.
  if (!*row || (*row)->kind != TeamKind::account || !(*row)->account_id) {
    return tovrel::fail("not_found", "No such vault store.");
  }
  return *(*row)->account_id;
}

// Takes the newest join or leave and, if it is a join, looks for the share it answered. With a
// join at version 4 and a leave at 6 the answer is false; a further join at 8 counts again.
// Whether that share still stands is not asked here; share_active tells that.
RelayResult<bool> has_store_join(Connection& conn, std::string_view joining, std::string_view team,
                                 std::string_view owner) {
  auto stmt = conn.prepare(
      "SELECT op, peer_root FROM account_list WHERE account_id = ?1 AND team_id = ?2 AND peer_account = ?3 "
      "AND op IN ('join', 'leave') ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, joining).bind(2, team).bind(3, owner);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row || stmt->column_text(0) != "join" || stmt->column_is_null(1)) return false;
  // In a join entry the peer_root column holds the hash of the share entry it answers, as raw
  // bytes. The hash column holds text, so the bytes are encoded before the two are compared.
  const std::string answered = device::encode_b64(stmt->column_blob(1));
  return any_row(conn,
                 "SELECT 1 FROM account_list WHERE account_id = ?1 AND op = 'share' AND team_id = ?2 "
                 "AND peer_account = ?3 AND hash = ?4",
                 {owner, team, joining, answered});
}

// Lists an account when its newest share or unshare entry for the store is a share at or below the
// void mark. A share at 3 with a mark of 5 is listed; once the owner shares again at 6, neither
// entry qualifies, because 3 is no longer the newest and 6 lies above the mark.
RelayResult<std::vector<std::string>> void_accounts(Connection& conn, std::string_view owner, std::string_view team) {
  return store::texts(
      conn,
      "SELECT s.peer_account FROM account_list s JOIN account_share_void v ON v.account_id = s.account_id "
      "AND v.peer_account = s.peer_account WHERE s.account_id = ?1 AND s.op = 'share' AND s.team_id = ?2 "
      "AND s.version <= v.version AND NOT EXISTS (SELECT 1 FROM account_list l WHERE l.account_id = s.account_id "
      "AND l.team_id = s.team_id AND l.peer_account = s.peer_account AND l.op IN ('share', 'unshare') "
      "AND l.version > s.version) ORDER BY s.version",
      owner, team);
}

// Each mark is the head of the sharing account's own list. With a head of 12, shares up to 12 are
// void and a share signed later, at 13 or above, can stand. A second group change moves an
// existing mark up to the new head instead of adding a row. It must share a transaction with the
// group change, so that both take effect together.
RelayResult<std::uint64_t> void_shares_naming(Connection& conn, std::string_view account_id, std::uint64_t now) {
  // Both directions: the shares other accounts made to this one, and those it made.
  static constexpr const char* kVoid[] = {
      "INSERT INTO account_share_void (account_id, peer_account, version, created_at) "
      "SELECT s.account_id, ?1, (SELECT max(h.version) FROM account_list h WHERE h.account_id = s.account_id), ?2 "
      "FROM account_list s WHERE s.op = 'share' AND s.peer_account = ?1 GROUP BY s.account_id "
      "ON CONFLICT (account_id, peer_account) DO UPDATE SET version = excluded.version, created_at = excluded.created_at",
      "INSERT INTO account_share_void (account_id, peer_account, version, created_at) "
      "SELECT ?1, s.peer_account, (SELECT max(h.version) FROM account_list h WHERE h.account_id = ?1), ?2 "
      "FROM account_list s WHERE s.account_id = ?1 AND s.op = 'share' AND s.peer_account IS NOT NULL "
      "GROUP BY s.peer_account "
      "ON CONFLICT (account_id, peer_account) DO UPDATE SET version = excluded.version, created_at = excluded.created_at",
  };
  std::uint64_t written = 0;
  for (const char* sql : kVoid) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    // Both statements use the same numbering: ?1 is the account and ?2 the time.
    stmt->bind(1, account_id).bind(2, clamp_i64(now));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    // Read right after each run, because the count is that of the latest statement. Marks that
    // were moved count like new ones.
    written += unsigned_of(conn.changes());
  }
  return written;
}

tovrel::Error list_refuses() { return conflict("The device list does not allow this entry now. Read the account again."); }

// The message is built from the caller's account and key, the claimed version and the value
// next_entry gives for the entry before. A signature therefore fits one place in one list and
// cannot be used again for another version, store or peer. The version is judged first, so a stale
// one is answered by next_entry's error and not as a wrong signature.
RelayResult<Bytes> signed_entry(Connection& conn, std::string_view origin, const Signer& caller,
                                const ShareEntry& entry) {
  auto previous = next_entry(conn, caller.account_id, entry.version, entry.op, caller.public_key);
  if (!previous) return std::unexpected(previous.error());
  const std::string signer = device::encode_b64(caller.public_key);
  const std::optional<std::string> root =
      entry.peer_root ? std::optional(device::encode_b64(*entry.peer_root)) : std::nullopt;
  const device::ShareStatement statement{caller.account_id,  entry.version, *previous,    op_word(entry.op),
                                         entry.peer_account, root,          entry.team_id, signer};
  Bytes message = device::share_list_message(origin, statement);
  // The lengths are checked before the signature is verified, and all three failures give the same
  // answer.
  if (caller.public_key.size() != device::kPublicKeyBytes || entry.signature.size() > device::kMaxSignatureBytes ||
      !device::verify(caller.public_key, message, entry.signature)) {
    return tovrel::fail("invalid_request", "The statement is not the signature of this device over the next entry "
                                           "of the device list. Nothing changed.");
  }
  return message;
}

// The statement must be the message signed_entry returned for this very entry: its hash is stored,
// and later joins refer to it. Both calls belong in one transaction, since the check read the
// list's state that this insert builds on.
RelayStatus write_entry(Connection& conn, const Signer& caller, const ShareEntry& entry, const Bytes& statement,
                        std::uint64_t now) {
  auto stmt = conn.prepare(
      "INSERT INTO account_list (account_id, version, op, by_key, signature, hash, created_at, peer_account, "
      "peer_root, team_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, caller.account_id).bind(2, clamp_i64(entry.version)).bind(3, op_word(entry.op));
  stmt->bind_blob(4, caller.public_key).bind_blob(5, entry.signature).bind(6, entry_hash(statement));
  stmt->bind(7, clamp_i64(now)).bind(8, entry.peer_account);
  // An absent root is stored as NULL, not as an empty blob; the join condition above tests for
  // NULL.
  if (entry.peer_root) {
    stmt->bind_blob(9, *entry.peer_root);
  } else {
    stmt->bind_null(9);
  }
  stmt->bind(10, entry.team_id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// The entry is checked before the list is searched, so a wrong signature or version is reported
// ahead of a clash. Nothing is written unless all checks pass.
RelayStatus store_entry(Connection& conn, std::string_view origin, const Signer& caller, const ids::TeamId& store,
                        std::uint64_t version, const Bytes& signature, std::uint64_t now) {
  const ShareEntry entry{api::ListOp::store, version, std::nullopt, std::nullopt, store.str(), signature};
  auto message = signed_entry(conn, origin, caller, entry);
  if (!message) return std::unexpected(message.error());
  // One earlier store entry for this id is enough to refuse, whatever its version: a store is
  // named once in a list.
  auto named = any_row(conn, "SELECT 1 FROM account_list WHERE account_id = ?1 AND op = 'store' AND team_id = ?2",
                       {caller.account_id, store.str()});
  if (!named) return std::unexpected(named.error());
  // Finds a join with no later join or leave towards the same peer. An account that joined at 4
  // and left at 6 does not match and is not held back by this check.
  auto joined = any_row(conn,
                        "SELECT 1 FROM account_list j WHERE j.account_id = ?1 AND j.team_id = ?2 AND j.op = 'join' "
                        "AND NOT EXISTS (SELECT 1 FROM account_list k WHERE k.account_id = j.account_id "
                        "AND k.team_id = j.team_id AND k.peer_account = j.peer_account "
                        "AND k.op IN ('join', 'leave') AND k.version > j.version)",
                        {caller.account_id, store.str()});
  if (!joined) return std::unexpected(joined.error());
  if (*named || *joined) return std::unexpected(list_refuses());
  return write_entry(conn, caller, entry, *message, now);
}

}  // namespace tovrel_relay::server::account
