/*
 * Removes outdated account rows with a fixed table of SQL statements, run in order inside one
 * transaction, so a failing statement undoes those before it. `maintain` retries the store
 * removals on each call and prunes only when `prune_due` allows it. A failed retry does not hold
 * back the prune.
 */
#include "relay/account_service/maintenance.hpp"

#include "relay/audit/audit.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// One statement and the choice of its cutoff, which also decides the counter that its deleted rows
// are added to.
struct Deletion {
  const char* sql;
  bool link_cutoff = false;  // else the age cutoff, or none where the statement has no ?1
};

// The comparisons are strict, so a row dated exactly at the cutoff stays.
constexpr Deletion kDeletions[] = {
    {"DELETE FROM account_link WHERE expires_at < ?1", true},
    {"DELETE FROM account_peer_link WHERE expires_at < ?1", true},
    {"DELETE FROM audit WHERE actor LIKE 'account:%' AND at < ?1"},
    {"DELETE FROM account_device WHERE revoked_at IS NOT NULL AND revoked_at < ?1"},
    {"DELETE FROM brain_event WHERE done_at IS NOT NULL AND done_at < ?1"},
    // A reset list stays while the account owns a store, or a store's owner shares with it.
    {"DELETE FROM account_list_reset WHERE account_id NOT IN (SELECT account_id FROM team WHERE kind = 'account' "
     "AND account_id IS NOT NULL) AND account_id NOT IN (SELECT l.peer_account FROM account_list l JOIN team t "
     "ON t.id = l.team_id AND t.kind = 'account' AND t.account_id = l.account_id WHERE l.op = 'share' "
     "AND l.peer_account IS NOT NULL)"},
};

// Stops at 0, since an unsigned difference would wrap: `before(100, 86400)` would otherwise be a
// huge cutoff that matches every dated row.
std::uint64_t before(std::uint64_t now, std::uint64_t seconds) { return now > seconds ? now - seconds : 0; }

}  // namespace

RelayResult<Pruned> prune(Accounts& accounts, std::uint64_t link_cutoff, std::uint64_t age_cutoff) {
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<Pruned> {
    Pruned out;
    for (const Deletion& deletion : kDeletions) {
      auto stmt = conn.prepare(deletion.sql);
      if (!stmt) return std::unexpected(db(stmt.error()));
      // The statement for reset lists has no parameter to bind, so the text itself decides.
      if (std::string_view(deletion.sql).find("?1") != std::string_view::npos) {
        stmt->bind(1, clamp_i64(deletion.link_cutoff ? link_cutoff : age_cutoff));
      }
      if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
      (deletion.link_cutoff ? out.links : out.rows) += static_cast<std::uint64_t>(conn.changes());
    }
    return out;
  });
}

void maintain(Accounts& accounts, std::uint64_t now) {
  if (auto hub = accounts.hub()) {
    if (auto retried = (*hub)->retry_store_removals(now); !retried) {
      audit::report("the removals from vault stores could not be retried: " + retried.error().message);
    }
  }
  if (!accounts.prune_due(now, kPruneEverySeconds)) return;
  if (auto pruned = prune(accounts, before(now, kKeepLinksSeconds), before(now, kKeepSeconds)); !pruned) {
    audit::report("the account maintenance pass failed: " + pruned.error().message);
  }
}

}  // namespace tovrel_relay::server::account
