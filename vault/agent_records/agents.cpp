/*
 * Manages agents and their tokens, the cleanup when an item goes, and the review marks that follow
 * a restore. Registering or connecting an agent makes random bytes, stores them in the agent row
 * and returns their text form; identify_agent parses a presented text and compares it with the
 * stored bytes. Revoking keeps the row but removes the agent's grants. After a restore,
 * prepare_restored revokes the agents and marks items in restore_review, where they stay until
 * confirm_review clears them. Writes run inside store::write, so the steps of one change succeed
 * or fail together.
 */
#include "vault/agent_records/agents.hpp"

#include <fmt/format.h>

#include <array>

#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/suggestions.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::agents {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 146,097 days).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day zero to 0000-03-01. Years then start in March, and the leap day is the last day of
  // its year. For day 0 this gives 719,468, which is era 4 and day 135,080 of that era.
  days += 719468;
  // Integer division rounds toward zero, so negative days are shifted first to round down. That
  // keeps the day of the era within 0 to 146,096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365, which gives a year of the era from 0 to 399.
  // For day 0: (135,080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March, so 0 is March and 11 is February. The factor 153 is the length of
  // five months in a row from March on. Day 0 has day of year 306, which gives month 10 and day 1,
  // hence 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1,600 + 1 =
  // 1970.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Tables whose rows name the item they concern and go with it.
constexpr std::array<std::string_view, 8> kItemLinkDeletes{
    "DELETE FROM grant_rule WHERE item_id = ?1",     "DELETE FROM destination WHERE item_id = ?1",
    "DELETE FROM env_binding WHERE item_id = ?1",    "DELETE FROM exec_grant WHERE item_id = ?1",
    "DELETE FROM declaration WHERE item_id = ?1",    "DELETE FROM restore_review WHERE item_id = ?1",
    "DELETE FROM access_request WHERE item_id = ?1", "DELETE FROM cloud_item WHERE item_id = ?1",
};

// Takes away what agents could do in the restored data and marks the affected items for review. It
// must run inside a transaction, since it stops at the first error with the earlier steps already
// applied. The order matters: kReviewGranted reads exec_grant, so it has to run before the loop
// that empties that table.
Status prepare_restored_in(sql::Connection& conn, std::int64_t now) {
  constexpr std::string_view kReviewGranted =
      "INSERT OR REPLACE INTO restore_review (item_id, restored_at) SELECT DISTINCT item_id, ?1 FROM exec_grant";
  constexpr std::string_view kReviewDelivered =
      "INSERT OR REPLACE INTO restore_review (item_id, restored_at) SELECT item_id, ?1 FROM declaration "
      "UNION SELECT item_id, ?1 FROM env_binding UNION SELECT item_id, ?1 FROM destination";
  if (auto s = detail::run(conn, kReviewGranted, now); !s) return s;
  // Agents revoked earlier keep their original time. Since identify_agent reads only unrevoked
  // rows, no token from the restored data matches afterwards.
  if (auto s = detail::run(conn, "UPDATE agent SET revoked_at = ?1 WHERE revoked_at IS NULL", now); !s) return s;
  for (const std::string_view text : {"DELETE FROM grant_rule", "DELETE FROM exec_grant",
                                      "UPDATE agent SET see_all = 0", "DELETE FROM access_request"}) {
    if (auto s = detail::run(conn, text); !s) return s;
  }
  if (auto s = learning::forget_all_patterns(conn); !s) return s;
  if (auto s = answers::forget_all(conn); !s) return s;
  if (auto s = detail::run(conn, "DELETE FROM bouncer_scope"); !s) return s;
  if (auto s = companion::prepare_restored(conn); !s) return s;
  if (auto s = cloud::prepare_restored(conn); !s) return s;
  // Can run this late because declaration, env_binding and destination are not among the tables
  // emptied by the statements above.
  if (auto s = detail::run(conn, kReviewDelivered, now); !s) return s;
  return history::record_restore(conn);
}

}  // namespace

// Splits the time into whole days and the seconds left over. For example, 90,061 seconds is one
// day and 3,661 seconds, which prints as 1970-01-02 01:01:01 UTC.
std::string format_utc(std::uint64_t seconds) {
  const auto days = static_cast<std::int64_t>(seconds / kSecondsPerDay);
  const std::uint64_t rest = seconds % kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

// Tells an unknown agent (NotFound) from a revoked one (InvalidInput), so callers can pass the
// error on as it is.
Status require_active_agent(sql::Connection& conn, std::int64_t agent_id) {
  auto stmt_row = detail::first_row(conn, "SELECT revoked_at FROM agent WHERE id = ?1", agent_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return fail(VaultErrorKind::NotFound);
  sql::Statement& stmt = **stmt_row;
  if (!stmt.column_is_null(0)) return fail(VaultErrorKind::InvalidInput);
  return {};
}

Status require_item(sql::Connection& conn, std::int64_t item_id) {
  auto found = detail::exists(conn, "SELECT 1 FROM item WHERE id = ?1", item_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(VaultErrorKind::NotFound);
  return {};
}

// Removes what refers to the item, not the item row itself. It stops at the first failure, so the
// caller needs a transaction around it to avoid a partial cleanup.
Status delete_item_links(sql::Connection& conn, std::int64_t item_id) {
  for (const std::string_view text : kItemLinkDeletes) {
    if (auto s = detail::run(conn, text, item_id); !s) return s;
  }
  if (auto s = suggestions::forget_item(conn, item_id); !s) return s;
  return learning::forget_item(conn, item_id);
}

// Wraps the whole preparation in one transaction with a single time, so the revocations and review
// marks carry the same stamp.
Status prepare_restored(sql::Connection& conn) {
  return store::write(conn, [&](sql::Connection&, std::int64_t now) -> Status {
    if (auto s = prepare_restored_in(conn, now); !s) return s;
    return {};
  });
}

}  // namespace tovrel::vault::agents

namespace tovrel::vault {
namespace {

using agents::AgentSummary;
namespace sqlx = agents::detail;

Result<SecretBytes> new_token_bytes() {
  auto bytes = random_secret(agents::kTokenBytes);
  if (!bytes) return fail(VaultErrorKind::Io);
  return std::move(*bytes);
}

// A view with the fixed length the token functions ask for, made without a copy. The buffer must
// hold at least kTokenBytes and outlive the view; both new_token_bytes and parse_token yield
// buffers of that size.
std::span<const std::uint8_t, agents::kTokenBytes> token_span(const SecretBytes& bytes) {
  return std::span<const std::uint8_t, agents::kTokenBytes>(bytes.data(), agents::kTokenBytes);
}

// Expects a non-negative issue time, which summary_of checks before calling. The lifetime is
// widened before the multiplication, because a 32-bit product would overflow from 49,711 days on.
std::uint64_t expires_at(std::int64_t issued_at, std::uint32_t lifetime_days) {
  return static_cast<std::uint64_t>(issued_at) + std::uint64_t{lifetime_days} * agents::kSecondsPerDay;
}

// A row of (id, name, created_at, token_issued_at) checked into a summary.
Result<AgentSummary> summary_of(std::int64_t id, std::string name, std::int64_t created_at, std::int64_t issued_at,
                                bool revoked, std::uint32_t lifetime_days) {
  // Checked before the casts below, which would turn a negative number into a huge unsigned one.
  if (id <= 0 || created_at < 0 || issued_at < 0) return fail(VaultErrorKind::Storage);
  return AgentSummary{static_cast<std::uint64_t>(id),         std::move(name),
                      static_cast<std::uint64_t>(created_at), revoked,
                      static_cast<std::uint64_t>(issued_at),  expires_at(issued_at, lifetime_days)};
}

}  // namespace

// One setting serves every agent. Expiry is worked out from it at each read and not stored per
// agent, so changing it also moves the expiry of tokens already issued. A missing row or a value
// out of range is a Storage error, with no fallback to a default.
Result<std::uint32_t> Vault::token_lifetime_days() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn, "SELECT token_lifetime_days FROM vault_meta WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = sqlx::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::Storage);
  const std::int64_t days = stmt->column_int(0);
  if (days < agents::kMinLifetimeDays || days > agents::kMaxLifetimeDays) return fail(VaultErrorKind::Storage);
  return static_cast<std::uint32_t>(days);
}

Result<agents::RegisteredAgent> Vault::register_agent(std::string_view name) {
  // The checks apply to the trimmed name, which is also the one stored, so surrounding white space
  // neither counts toward the byte limit nor makes an empty name pass.
  const std::string_view trimmed = tovrel::text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > agents::kMaxAgentNameBytes || tovrel::text::has_control(trimmed)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  auto bytes = new_token_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  // Taken outside the write because the returned summary needs the same time as the row.
  auto now = sqlx::now_i64();
  if (!now) return std::unexpected(now.error());
  // Read before the insert, so an unreadable setting fails the call before an agent exists whose
  // token nobody received.
  auto lifetime = token_lifetime_days();
  if (!lifetime) return std::unexpected(lifetime.error());
  auto made = store::write(connection(), [&](sql::Connection& conn) -> Result<std::int64_t> {
    auto insert = sqlx::prepare(conn,
                                "INSERT INTO agent (name, token, created_at, revoked_at, token_issued_at) "
                                "VALUES (?1, ?2, ?3, NULL, ?3)");
    if (!insert) return std::unexpected(insert.error());
    // Parameter 3 fills both created_at and token_issued_at, so a new agent's token dates from its
    // creation.
    insert->bind(1, trimmed).bind_blob(2, bytes->bytes()).bind(3, *now);
    if (auto done = sqlx::run_changes(conn, *insert); !done) return std::unexpected(done.error());
    const std::int64_t id = conn.last_insert_rowid();
    if (id <= 0) return fail(VaultErrorKind::Storage);
    return id;
  });
  if (!made) return std::unexpected(made.error());
  const std::int64_t id = *made;

  auto summary = summary_of(id, std::string(trimmed), *now, *now, false, *lifetime);
  if (!summary) return std::unexpected(summary.error());
  // The row holds only the bytes, so the text form is built here for the caller.
  return agents::RegisteredAgent{std::move(*summary), agents::format_token(token_span(*bytes))};
}

// Finds the active local agent that holds the presented token. A malformed text gives the same
// NotFound as an unknown token. The result carries the expiry time, but this method does not
// compare it with the clock.
Result<AgentSummary> Vault::identify_agent(std::string_view token) {
  const std::optional<SecretBytes> presented = agents::parse_token(token);
  if (!presented) return fail(VaultErrorKind::NotFound);
  // Read before this method takes the connection, because token_lifetime_days takes one of its own
  // and lets it go on return.
  auto lifetime = token_lifetime_days();
  if (!lifetime) return std::unexpected(lifetime.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn,
                            "SELECT id, name, token, created_at, token_issued_at FROM agent "
                            "WHERE revoked_at IS NULL AND kind = 'local'");
  if (!stmt) return std::unexpected(stmt.error());

  struct Match {
    std::int64_t id;
    std::string name;
    std::int64_t created_at;
    std::int64_t issued_at;
  };
  std::optional<Match> match;
  // Every row is read and compared, so the time taken does not tell which agent matched.
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const SecretBytes stored = stmt->column_secret(2);
    const bool equal = agents::constant_time_eq(stored.bytes(), token_span(*presented));
    // Keeps the first match and reads on, where a break would end the loop early. The fields are
    // copied out because the next step moves the statement to another row.
    if (equal && !match) {
      match = Match{stmt->column_int(0), stmt->column_text(1), stmt->column_int(3), stmt->column_int(4)};
    }
  }
  if (!match) return fail(VaultErrorKind::NotFound);
  // The revoked flag is a plain false, since the query reads only rows that are not revoked.
  return summary_of(match->id, std::move(match->name), match->created_at, match->issued_at, false, *lifetime);
}

namespace {

// Gives a local, active agent the new token; runs inside the caller's transaction.
Result<SecretText> rotate_token_in(sql::Connection& conn, std::int64_t agent_id, const SecretBytes& bytes,
                                   std::int64_t now) {
  // Runs in the same transaction as the update, so the row that the update's own revoked_at test
  // looks for is known to be there.
  if (auto active = agents::require_active_agent(conn, agent_id); !active) return std::unexpected(active.error());
  auto kind_row = sqlx::first_row(conn, "SELECT kind FROM agent WHERE id = ?1", agent_id);
  if (!kind_row) return std::unexpected(kind_row.error());
  if (!*kind_row) return fail(VaultErrorKind::NotFound);
  sql::Statement& kind = **kind_row;
  // Only local agents take a token this way, and identify_agent likewise reads only that kind.
  if (kind.column_text(0) != "local") return fail(VaultErrorKind::InvalidInput);
  auto update =
      sqlx::prepare(conn, "UPDATE agent SET token = ?1, token_issued_at = ?2 WHERE id = ?3 AND revoked_at IS NULL");
  if (!update) return std::unexpected(update.error());
  update->bind_blob(1, bytes.bytes()).bind(2, now).bind(3, agent_id);
  if (auto done = sqlx::run_changes(conn, *update); !done) return std::unexpected(done.error());
  return agents::format_token(token_span(bytes));
}

}  // namespace

// Passing false gives a new token and leaves the agent's see_all setting as it was; it does not
// switch it off.
Result<SecretText> Vault::rotate_agent_token(std::int64_t agent_id) { return connect_agent(agent_id, false); }

Result<SecretText> Vault::connect_agent(std::int64_t agent_id, bool sees_all) {
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  // Made before the transaction, so a failure of the random source changes nothing. Once the
  // update commits, the old token no longer matches.
  auto bytes = new_token_bytes();
  if (!bytes) return std::unexpected(bytes.error());

  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Result<SecretText> {
    auto token = rotate_token_in(conn, agent_id, *bytes, now);
    if (!token || !sees_all) return token;
    // In the same transaction: a failure here must not leave the agent with a new token
    // that the owner never received.
    if (auto on = exceptions::see_all_in(conn, agent_id); !on) return std::unexpected(on.error());
    return token;
  });
}

// Can be repeated: a second call keeps the first revocation time, clears the grants again and
// succeeds. The agent row stays, so list_agents still shows it as revoked.
Status Vault::revoke_agent(std::int64_t agent_id) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);

  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Status {
    auto revoke = sqlx::prepare(conn, "UPDATE agent SET revoked_at = ?1 WHERE id = ?2 AND revoked_at IS NULL");
    if (!revoke) return std::unexpected(revoke.error());
    revoke->bind(1, now).bind(2, agent_id);
    auto changed = sqlx::run_changes(conn, *revoke);
    if (!changed) return std::unexpected(changed.error());
    // No changed row means that the agent is unknown or was revoked before. Only the first is an
    // error; the second goes on to the cleanup.
    if (*changed == 0) {
      auto found = sqlx::exists(conn, "SELECT 1 FROM agent WHERE id = ?1", agent_id);
      if (!found) return std::unexpected(found.error());
      if (!*found) return fail(VaultErrorKind::NotFound);
    }
    for (const std::string_view text :
         {"DELETE FROM grant_rule WHERE agent_id = ?1", "DELETE FROM exec_grant WHERE agent_id = ?1",
          "UPDATE agent SET see_all = 0 WHERE id = ?1", "DELETE FROM access_request WHERE agent_id = ?1"}) {
      if (auto s = sqlx::run(conn, text, agent_id); !s) return s;
    }
    if (auto s = learning::forget_agent(conn, agent_id); !s) return s;
    return {};
  });
}

// Unlike identify_agent, this includes revoked agents and those of any kind. One invalid row fails
// the whole list.
Result<std::vector<AgentSummary>> Vault::list_agents() {
  auto lifetime = token_lifetime_days();
  if (!lifetime) return std::unexpected(lifetime.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn, "SELECT id, name, created_at, revoked_at, token_issued_at FROM agent ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<AgentSummary> out;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // Column 3 is revoked_at, where NULL means active; column 4 is the token's issue time.
    auto summary = summary_of(stmt->column_int(0), stmt->column_text(1), stmt->column_int(2), stmt->column_int(4),
                              !stmt->column_is_null(3), *lifetime);
    if (!summary) return std::unexpected(summary.error());
    out.push_back(std::move(*summary));
  }
}

// Looks only at the review table, so an id that belongs to no item gives false, not NotFound.
Result<bool> Vault::needs_review(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return sqlx::exists(**conn, "SELECT 1 FROM restore_review WHERE item_id = ?1", item_id);
}

Result<std::vector<std::uint64_t>> Vault::items_needing_review() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn, "SELECT item_id FROM restore_review ORDER BY item_id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::uint64_t> out;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    const std::int64_t id = stmt->column_int(0);
    if (id <= 0) return fail(VaultErrorKind::Storage);
    out.push_back(static_cast<std::uint64_t>(id));
  }
}

Status Vault::confirm_review(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    // Without this check, an unknown item would look the same as one with nothing left to confirm,
    // as both delete no row.
    if (auto found = agents::require_item(conn, item_id); !found) return found;
    auto changed = sqlx::execute(conn, "DELETE FROM restore_review WHERE item_id = ?1", item_id);
    if (!changed) return std::unexpected(changed.error());
    // The event is written only when a mark was really removed, so confirming twice succeeds
    // without a second history entry.
    if (*changed > 0) {
      if (auto s = history::record(conn, item_id, ItemEventKind::ReviewConfirmed, ""); !s) return s;
    }
    return {};
  });
}

}  // namespace tovrel::vault
