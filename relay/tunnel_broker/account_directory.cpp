/*
 * Answers the broker's questions with a token check and SQL lookups, each made while a weak handle
 * is locked for the call. Failures of the store or a vanished hub become CannotCheck, which the
 * broker reports as busy, while a missing row is a successful answer: no node, or no grant. That
 * split keeps a database error from looking like a revoked grant.
 */
#include "relay/tunnel_broker/account_directory.hpp"

#include "relay/account_service/sign_in.hpp"

namespace tovrel_relay::server::tunnel {

using store::db;
using tovrel::sql::Connection;

error::RelayResult<std::optional<NodeEntry>> node_entry(Connection& conn, std::string_view column_sql,
                                                        std::string_view value) {
  auto stmt = conn.prepare(column_sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, value);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // No row is success with an empty optional; only a failed prepare or step is an error.
  if (!*row) return std::optional<NodeEntry>();
  return NodeEntry{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
}

error::RelayResult<bool> share_group(Connection& conn, std::string_view a, std::string_view b) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM group_member x JOIN group_member y ON x.group_id = y.group_id "
      "WHERE x.account_id = ?1 AND y.account_id = ?2 AND x.state = 'active' AND y.state = 'active')");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, a).bind(2, b);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row && stmt->column_int(0) != 0;
}

DirectoryAnswer<Caller> AccountDirectory::caller(std::string_view bearer_token) {
  auto accounts = accounts_.lock();
  // The hub is only tested for being alive here: with it gone, even a valid token gets
  // CannotCheck.
  if (!accounts || !hub_.lock()) return std::unexpected(DirectoryFailure::CannotCheck);
  auto found = account::authenticate(*accounts, bearer_token, now_unix());
  if (found) return Caller{found->account_id, found->device_id};
  if (found.error().code == "unauthenticated") return std::unexpected(DirectoryFailure::Unauthenticated);
  if (found.error().code == "account_required") return std::unexpected(DirectoryFailure::AccountRequired);
  // Any other error code says nothing certain about the token, so it must not read as a rejection.
  return std::unexpected(DirectoryFailure::CannotCheck);
}

DirectoryAnswer<std::optional<NodeEntry>> AccountDirectory::device_node(const Caller& caller) {
  auto hub = hub_.lock();
  if (!hub) return std::unexpected(DirectoryFailure::CannotCheck);
  auto entry = hub->directory().store()->with([&](Connection& conn) {
    return node_entry(conn, "SELECT id, account_id, device_id FROM tunnel_node WHERE device_id = ?1", caller.device_id);
  });
  if (!entry) return std::unexpected(DirectoryFailure::CannotCheck);
  // A node registered under another account counts as none for this caller, so the broker answers
  // node_unknown.
  if (*entry && (*entry)->account_id != caller.account_id) return std::optional<NodeEntry>();
  return *entry;
}

DirectoryAnswer<std::optional<NodeEntry>> AccountDirectory::node(std::string_view node_id) {
  auto hub = hub_.lock();
  if (!hub) return std::unexpected(DirectoryFailure::CannotCheck);
  auto entry = hub->directory().store()->with([&](Connection& conn) {
    return node_entry(conn, "SELECT id, account_id, device_id FROM tunnel_node WHERE id = ?1", node_id);
  });
  if (!entry) return std::unexpected(DirectoryFailure::CannotCheck);
  return *entry;
}

DirectoryAnswer<bool> AccountDirectory::has_grant(std::string_view node_id, std::string_view account_id) {
  auto hub = hub_.lock();
  if (!hub) return std::unexpected(DirectoryFailure::CannotCheck);
  // The return type is spelled out because the branches return both plain bools and unexpected
  // errors.
  auto valid = hub->directory().store()->with([&](Connection& conn) -> error::RelayResult<bool> {
    auto stmt = conn.prepare(
        "SELECT n.account_id FROM tunnel_grant g JOIN tunnel_node n ON n.id = g.node_id "
        "WHERE g.node_id = ?1 AND g.account_id = ?2");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, node_id).bind(2, account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return false;
    const std::string owner = stmt->column_text(0);
    // An owner is no grantee of their own node. Without this test, share_group would match the
    // account's active membership with itself and say yes.
    if (owner == account_id) return false;
    // The grant row alone is not enough: both accounts must still be active in a common group. If
    // B holds a grant on A's node and B's membership stops being active, this turns false although
    // the row remains, and the broker's next recheck aborts B's streams.
    return share_group(conn, owner, account_id);
  });
  if (!valid) return std::unexpected(DirectoryFailure::CannotCheck);
  return *valid;
}

}  // namespace tovrel_relay::server::tunnel
