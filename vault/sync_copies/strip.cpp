/*
 * Turns the database attached as sync_push into a copy fit to leave this device. strip_attached
 * clears rows and resets settings in one transaction, then vacuums the copy and stores a digest of
 * what remains. The first failing statement ends the work and its error is returned.
 */
#include "vault/sync_copies/strip.hpp"

#include <fmt/format.h>

#include "vault/merge/stamps.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/sync_copies/sync_meta.hpp"

namespace tovrel::vault::sync {
namespace {

using records::run;

// Yields SQL string literals, 'agent', 'grant_rule' and so on, because sqlite_sequence holds table
// names as text.
std::string quoted_table_list() {
  std::string out;
  for (const std::string_view t : kDeviceLocalTables) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", t);
  }
  return out;
}

Status empty_device_local(sql::Connection& conn) {
  for (const std::string_view t : kDeviceLocalTables) {
    if (auto ok = run(conn, fmt::format("DELETE FROM sync_push.{}", t)); !ok) return ok;
  }
  // companion_setting is among the tables just emptied, so its row can go in again with id 1.
  if (auto ok = run(conn, "INSERT INTO sync_push.companion_setting (id, enabled, port) VALUES (1, 0, ?1)",
                    kDefaultCompanionPort);
      !ok) {
    return ok;
  }
  if (auto ok = run(conn, fmt::format("DELETE FROM sync_push.item_event WHERE uuid IS NULL OR kind NOT IN ({})",
                                      merge::event_kinds_sql()));
      !ok) {
    return ok;
  }
  if (auto ok = run(conn, "UPDATE sync_push.vault_meta SET token_lifetime_days = ?1", kDefaultTokenLifetimeDays); !ok) {
    return ok;
  }
  // New rows in the emptied tables of the copy count from 1 again.
  return run(conn, fmt::format("DELETE FROM sync_push.sqlite_sequence WHERE name IN ({})", quoted_table_list()));
}

}  // namespace

Status strip_attached(sql::Connection& conn) {
  // Deleted content is overwritten in the copy's file, not left in free pages.
  if (auto ok = run(conn, "PRAGMA sync_push.secure_delete = ON"); !ok) return ok;
  {
    auto tx = records::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto ok = empty_device_local(conn); !ok) return ok;  // rolled back with the transaction
    if (auto ok = records::commit(*tx); !ok) return ok;
  }
  // VACUUM cannot run inside a transaction, so it has to follow the commit.
  if (auto ok = run(conn, "VACUUM sync_push"); !ok) return ok;
  auto digest = content_digest(conn, Schema::SyncPush);
  if (!digest) return std::unexpected(digest.error());
  // Storing the digest does not change it, as content_digest leaves out the rows of sync_meta.
  auto st = records::prepare(conn, "UPDATE sync_push.sync_meta SET content_digest = ?1 WHERE id = 1");
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, *digest);
  return records::run(*st);
}

}  // namespace tovrel::vault::sync
