/*
 * Counts what an agent did since a given time: items it made, credentials it updated, and requests
 * it opened or still has open. The free functions work on a connection and a start time from the
 * caller, so a count can share a transaction with the write that depends on it. The Vault methods
 * wrap them: they check the agent id, take the store's connection and pass the start of the last
 * hour. Errors are handed up unchanged.
 */
#include <algorithm>
#include <limits>

#include "vault/access/access_once.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/items.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agent_items {
namespace {

// Runs a one-number query whose text must use ?1 for the agent and ?2 for the start time. A
// negative count cannot be right and is reported as a storage error.
Result<std::int64_t> checked_count(sql::Connection& conn, std::string_view text, std::int64_t agent_id,
                                   std::int64_t since) {
  auto statement = records::prepare(conn, text);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, agent_id).bind(2, since);
  auto count = records::scalar(*statement);
  if (!count) return std::unexpected(count.error());
  if (*count < 0) return fail(VaultErrorKind::Storage);
  return *count;
}

}  // namespace

std::int64_t rate_window_start() {
  const std::uint64_t now = access_once::now();
  // Without this check a clock below 3600 would give a negative start. For example, 3599 gives 0,
  // and 10000 gives 6400 below.
  if (now < static_cast<std::uint64_t>(kRateWindowSeconds)) return 0;
  // Capped before the cast, since a clock value above the signed range would otherwise turn
  // negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())) -
         kRateWindowSeconds;
}

Result<std::int64_t> items_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since) {
  // Loads the origin rows instead of counting in SQL, because the tool of each row decides whether
  // it counts.
  auto items = origins_since_in(conn, agent_id, since);
  if (!items) return std::unexpected(items.error());
  // Items the owner saved for the agent's requests are not the agent's doing.
  return static_cast<std::int64_t>(std::count_if(items->begin(), items->end(), [](const AgentItem& item) {
    return item.origin.tool != add::OriginTool::AskOwner;
  }));
}

// Refused updates do not use up the count; an update at exactly `since` does.
Result<std::int64_t> updates_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since) {
  return checked_count(conn,
                       "SELECT COUNT(*) FROM activity WHERE agent_id = ?1 AND operation = 'update credential' "
                       "AND decision = 'allow' AND at >= ?2",
                       agent_id, since);
}

// An open request counts however old it is, so waiting does not free a place. Once settled, it
// counts by its creation time, not by the time of the decision.
Result<std::int64_t> requests_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since) {
  return checked_count(conn,
                       "SELECT COUNT(*) FROM credential_request WHERE agent_id = ?1 AND (state = 'open' OR "
                       "created_at >= ?2)",
                       agent_id, since);
}

}  // namespace agent_items

using namespace agent_items;

Result<std::int64_t> Vault::agent_items_in_last_hour(std::int64_t agent_id) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items_since_in(**conn, agent_id, rate_window_start());
}

Result<std::int64_t> Vault::agent_updates_in_last_hour(std::int64_t agent_id) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return updates_since_in(**conn, agent_id, rate_window_start());
}

// The id check is left to the first call. Each call reads the clock for itself, so the two windows
// can start a moment apart.
Result<std::int64_t> Vault::agent_changes_in_last_hour(std::int64_t agent_id) {
  auto items = agent_items_in_last_hour(agent_id);
  if (!items) return std::unexpected(items.error());
  auto updates = agent_updates_in_last_hour(agent_id);
  if (!updates) return std::unexpected(updates.error());
  return *items + *updates;
}

Result<std::int64_t> Vault::agent_requests_in_last_hour(std::int64_t agent_id) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return requests_since_in(**conn, agent_id, rate_window_start());
}

}  // namespace tovrel::vault
