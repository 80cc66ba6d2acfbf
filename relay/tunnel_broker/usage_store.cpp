/*
 * Moves usage counters between the broker and the tunnel_usage table. A flush copies the broker's
 * rows, leaves out those that are zero or equal to the written map, and passes the rest to
 * write_usage, which drops rows of forgotten accounts, upserts the remainder in one transaction,
 * prunes old months and then records what it wrote. The written map thus decides what the next
 * flush sends. Restoring reads the current month's rows and hands them to the broker, and
 * forgetting deletes rows by key pattern.
 */
#include "relay/tunnel_broker/usage_store.hpp"

#include <algorithm>

namespace tovrel_relay::server::tunnel {
namespace {

using store::db;
using tovrel::sql::Connection;

constexpr std::string_view kDial = "/dial/";
constexpr std::uint32_t kMonthsKept = 12;

// Leaves out the open count, so a stream that merely opens or closes causes no write; the
// defaulted operator== would compare it.
bool same_counters(const Usage& a, const Usage& b) {
  return a.month == b.month && a.dials == b.dials && a.streams == b.streams && a.bytes == b.bytes;
}

Usage counters_of(const Usage& u) { return Usage{u.bytes, u.dials, u.streams, 0, u.month}; }

error::RelayResult<std::size_t> run_delete(Connection& conn, std::string_view sql,
                                           const std::vector<std::string>& params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  if (auto ran = stmt->run(); !ran) return std::unexpected(db(ran.error()));
  // Read straight after the run, because the connection reports the changes of its latest
  // statement.
  return static_cast<std::size_t>(conn.changes());
}

}  // namespace

std::string like_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool names_any(std::string_view key, const std::set<std::string>& accounts) {
  // With no slash in the key, find gives npos and the whole key is the account. For
  // "acc_o/dial/acc_g" this line tests acc_o and the return below tests acc_g.
  if (accounts.contains(std::string(key.substr(0, key.find('/'))))) return true;
  const auto dial = key.find(kDial);
  return dial != std::string_view::npos && accounts.contains(std::string(key.substr(dial + kDial.size())));
}

std::uint32_t prune_cutoff(std::uint64_t now) {
  const std::uint32_t key = month_key(now);
  // Counts months from year 0 so that the subtraction crosses years: 202701 gives 2027 * 12 + 0 =
  // 24324, less 12 is 24312, which converts back to 202601.
  const std::uint32_t index = (key / 100) * 12 + (key % 100) - 1;
  const std::uint32_t back = index >= kMonthsKept ? index - kMonthsKept : 0;
  return (back / 12) * 100 + back % 12 + 1;
}

error::RelayResult<std::size_t> flush_usage(store::Store& directory, const Broker& broker, WrittenUsage& written,
                                            std::uint64_t now) {
  // Taken before the counters are copied and let go only after a successful write, so an account
  // forgotten in between waits for a later flush, and a failed write keeps them all.
  const auto forgotten = broker.forgotten();
  UsageEntries snapshot;
  for (auto& [key, usage] : broker.usage_all()) {
    if (usage.dials == 0 && usage.streams == 0 && usage.bytes == 0) continue;
    if (auto it = written.find(key); it != written.end() && same_counters(it->second, usage)) continue;
    snapshot.emplace_back(std::move(key), counters_of(usage));
  }
  auto count = write_usage(directory, broker, std::move(snapshot), written, now);
  if (!count) return count;
  broker.let_go(forgotten);
  return count;
}

error::RelayResult<std::size_t> write_usage(store::Store& directory, const Broker& broker, UsageEntries snapshot,
                                            WrittenUsage& written, std::uint64_t now) {
  if (snapshot.empty()) return 0;
  auto kept = directory.tx([&](Connection& conn) -> error::RelayResult<UsageEntries> {
    // Asked again inside the transaction, since an account may have been forgotten after the
    // snapshot was made; its rows must not be inserted again.
    const auto forgotten = broker.forgotten();
    std::erase_if(snapshot, [&](const auto& entry) { return names_any(entry.first, forgotten); });
    for (const auto& [key, usage] : snapshot) {
      // The max() keeps the larger value per counter: a stored 10 dials and a flushed 7 stay 10.
      auto stmt = conn.prepare(
          "INSERT INTO tunnel_usage (account_id, month, dials, streams, bytes) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT (account_id, month) DO UPDATE SET dials = max(dials, excluded.dials), "
          "streams = max(streams, excluded.streams), bytes = max(bytes, excluded.bytes)");
      if (!stmt) return std::unexpected(db(stmt.error()));
      stmt->bind(1, key)
          .bind(2, std::to_string(usage.month))
          .bind(3, clamp_i64(usage.dials))
          .bind(4, clamp_i64(usage.streams))
          .bind(5, clamp_i64(usage.bytes));
      if (auto ran = stmt->run(); !ran) return std::unexpected(db(ran.error()));
    }
    std::erase_if(written, [&](const auto& entry) { return names_any(entry.first, forgotten); });
    return std::move(snapshot);
  });
  if (!kept) return std::unexpected(kept.error());
  // A failed prune returns before the written map is updated, so the rows just committed are sent
  // again next time, which max() makes harmless.
  if (auto pruned = prune_usage(directory, now); !pruned) return std::unexpected(pruned.error());
  for (const auto& [key, usage] : *kept) written[key] = usage;
  return kept->size();
}

error::RelayResult<std::size_t> prune_usage(store::Store& directory, std::uint64_t now) {
  const std::string cutoff = std::to_string(prune_cutoff(now));
  return directory.tx([&](Connection& conn) {
    return run_delete(conn, "DELETE FROM tunnel_usage WHERE month < ?1", {cutoff});
  });
}

error::RelayResult<std::size_t> restore_usage(store::Store& directory, const Broker& broker, std::uint64_t now) {
  const std::uint32_t month = month_key(now);
  auto rows = directory.with([&](Connection& conn) -> error::RelayResult<UsageEntries> {
    auto stmt = conn.prepare("SELECT account_id, dials, streams, bytes FROM tunnel_usage WHERE month = ?1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, std::to_string(month));
    UsageEntries out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      // Usage lists bytes first, hence column 3 before columns 1 and 2.
      out.emplace_back(stmt->column_text(0), Usage{unsigned_of(stmt->column_int(3)),
                                                   unsigned_of(stmt->column_int(1)),
                                                   unsigned_of(stmt->column_int(2)), 0, month});
    }
    return out;
  });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [key, usage] : *rows) broker.restore_usage(key, usage);
  return rows->size();
}

error::RelayResult<std::size_t> forget_usage(store::Store& directory, std::string_view account_id) {
  // An unescaped "_" matches any character in LIKE, so "acc_a/%" would also delete the rows of
  // "accXa/ingress".
  const std::string escaped = like_escaped(account_id);
  return directory.tx([&](Connection& conn) {
    return run_delete(conn,
                      "DELETE FROM tunnel_usage WHERE account_id = ?1 OR account_id LIKE ?2 ESCAPE '\\' "
                      "OR account_id LIKE ?3 ESCAPE '\\'",
                      {std::string(account_id), escaped + "/%", "%/dial/" + escaped});
  });
}

}  // namespace tovrel_relay::server::tunnel
