/*
 * Keeps two SQLite logs, one of credential uses and one of owner interactions, and reads them back
 * as typed rows and weekly counts. A write first loads the secret values of the items involved,
 * masks and shortens the text with them, and then inserts and prunes inside one store::write.
 * Reads go the other way: use_from_row turns stored words back into enums and reports a storage
 * error for a row it can't read. Pruning goes by row id, so both logs depend on ids that grow with
 * each insert.
 */
#include "vault/records_usage/usage.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "common/json.hpp"
#include "common/words.hpp"
#include "vault/access/access_once.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace usage {
namespace {

// These words are what the outcome, decided_by and kind columns hold, listed in the order of the
// enumerators in usage.hpp. Changing an outcome or decider word makes rows already stored with the
// old one fail in use_from_row.
constexpr Words<UseOutcome, 4> kOutcomes{{"allowed", "denied", "refused", "timed_out"}};
constexpr Words<UseDecider, 5> kDeciders{{"bouncer", "pattern", "answer", "owner", "rule"}};
constexpr Words<InteractionKind, 4> kInteractions{{"question", "approval", "owner_check", "correction"}};

// The limit of 16 counts input positions, not kept hosts. With 17 hosts and a blank second one,
// the result has 15 entries: the blank is dropped and the 17th does not move up into its place.
std::string hosts_json(const std::vector<std::string>& hosts) {
  json::Json list = json::Json::array();
  for (std::size_t i = 0; i < hosts.size() && i < kMaxHosts; ++i) {
    std::string host = clean(hosts[i], kMaxHostBytes);
    if (!host.empty()) list.push_back(std::move(host));
  }
  return json::dump_line(list);
}

// Columns are read by position, so the order here must match both SELECT lists in query_uses.
Result<ItemUse> use_from_row(const sql::Statement& row) {
  ItemUse use;
  use.id = row.column_int(0);
  use.at = row.column_int(1);
  use.item_id = row.column_int(2);
  use.agent_id = row.column_optional_int(3);
  use.agent_name = row.column_text(4);
  use.project_key = row.column_text(5);
  use.project_label = row.column_text(6);
  const auto kind = parse_action_kind(row.column_text(7));
  use.command_summary = row.column_text(8);
  const std::string hosts = row.column_text(9);
  const auto outcome = parse_outcome(row.column_text(10));
  const auto decider = parse_decider(row.column_text(11));
  use.answered_on = row.column_text(12);
  use.decision_log_id = row.column_optional_int(13);
  // An agent id of 0 is rejected, while a decision log id of 0 is valid. The same ranges are
  // enforced by record_item_use, so a row it wrote passes here.
  if (use.id < 1 || use.item_id < 1 || use.at < 0 || (use.agent_id && *use.agent_id < 1) ||
      (use.decision_log_id && *use.decision_log_id < 0) || !kind || !outcome || !decider)
    return fail(VaultErrorKind::Storage);
  auto list = json::parse_strict(hosts);
  if (!list || !list->is_array()) return fail(VaultErrorKind::Storage);
  for (const auto& h : *list) {
    if (!h.is_string()) return fail(VaultErrorKind::Storage);
    use.hosts.push_back(h.get<std::string>());
  }
  use.action_kind = *kind;
  use.outcome = *outcome;
  use.decided_by = *decider;
  return use;
}

// Deletes the rows at or below `id - keep` when `id` is a multiple of kPruneEvery.
Status prune_log(sql::Connection& conn, const char* delete_sql, std::int64_t id, std::int64_t keep) {
  // For id 51200, which is 200 * 256, and keep 50000, rows up to id 1200 go. Between two prunes
  // the log can hold up to 255 rows more than `keep`. While id is below keep the bound is negative
  // and no positive id matches.
  if (id % kPruneEvery != 0) return {};
  auto statement = records::prepare(conn, delete_sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id - keep);
  return records::run(*statement);
}

// Adds the maskable values of the statement's rows (name, value, secret) to `values`.
Status push_field_values(sql::Statement& statement, std::vector<SecretText>& values) {
  // The statement must select name, value and secret in this order, because the columns are read
  // by index. Values are appended, so one vector can collect the fields of several items.
  for (;;) {
    auto row = records::step(statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    SecretBytes value = statement.column_secret(1);
    learning::push_secret(statement.column_text(0), value.view(), statement.column_int(2) != 0, values);
  }
}

}  // namespace

std::string_view outcome_text(UseOutcome outcome) { return kOutcomes.text(outcome); }
std::string_view decider_text(UseDecider decider) { return kDeciders.text(decider); }
std::string_view interaction_text(InteractionKind kind) { return kInteractions.text(kind); }
std::optional<UseOutcome> parse_outcome(std::string_view text) { return kOutcomes.parse(text); }
std::optional<UseDecider> parse_decider(std::string_view text) { return kDeciders.parse(text); }

// Windows come oldest first and are open at the start and closed at the end, so an interaction
// exactly on a boundary counts once, in the earlier window. With zero weeks, k starts at -1 and
// the list is empty.
Result<std::vector<WeekCount>> interactions_per_week_at(sql::Connection& conn, std::uint32_t weeks, std::int64_t now) {
  std::vector<WeekCount> out;
  auto statement = records::prepare(conn, "SELECT COUNT(*) FROM owner_interaction WHERE at > ?1 AND at <= ?2");
  if (!statement) return std::unexpected(statement.error());
  for (std::int64_t k = static_cast<std::int64_t>(weeks) - 1; k >= 0; --k) {
    // k < 2^32 and a week < 2^20 seconds, so the product cannot overflow.
    const std::int64_t end = std::max<std::int64_t>(0, now - k * kWeekSeconds);
    // Windows reaching before time 0 are clamped. For now = 100 and two weeks, the first becomes
    // (0, 0], which matches no row, and the second (0, 100].
    const std::int64_t start = std::max<std::int64_t>(0, end - kWeekSeconds);
    // The one statement is run again for each window, so it has to be reset before new values are
    // bound.
    if (!statement->reset()) return fail(VaultErrorKind::Storage);
    statement->bind(1, start).bind(2, end);
    auto count = records::scalar(*statement);
    if (!count) return std::unexpected(count.error());
    out.push_back({start, *count});
  }
  return out;
}

}  // namespace usage

// Checks every id before touching the database, so one bad id fails the call without a partial
// result. An id with no fields adds nothing and is not an error.
Result<std::vector<SecretText>> Vault::secret_values(const std::vector<std::int64_t>& item_ids) {
  for (std::int64_t id : item_ids)
    if (id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn, "SELECT name, value, secret FROM item_field WHERE item_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SecretText> values;
  for (std::int64_t id : item_ids) {
    if (!statement->reset()) return fail(VaultErrorKind::Storage);
    statement->bind(1, id);
    if (auto pushed = usage::push_field_values(*statement, values); !pushed) return std::unexpected(pushed.error());
  }
  // Sorting also removes duplicates, so an item listed twice or a value shared by two items
  // appears once.
  learning::sort_unique_values(values);
  return values;
}

// Unlike secret_values, this reads the fields of every item, for masking text that isn't tied to
// known items. The returned mask owns the values for as long as it lives.
Result<usage::CommandMask> Vault::vault_command_mask() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn, "SELECT name, value, secret FROM item_field");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SecretText> values;
  if (auto pushed = usage::push_field_values(*statement, values); !pushed) return std::unexpected(pushed.error());
  learning::sort_unique_values(values);
  return usage::CommandMask(std::move(values));
}

Result<std::int64_t> Vault::record_item_use(const usage::NewItemUse& use) {
  using namespace usage;
  // Only the masked summary leaves the block below. The secret values are destroyed at its closing
  // brace, before the write starts.
  std::string summary;
  {
    auto values = secret_values({use.item_id});
    if (!values) return std::unexpected(values.error());
    const CommandMask mask(std::move(*values));
    // A budget of 256 leaves room for the marker and dots that summary may add: 238 + 15 + 3 bytes
    // at most when a partial value was cut away.
    summary = clean(mask.summary(use.command, kMaxCommandSummary), kMaxCommandSummary);
  }
  // An item id below 1 has already failed in secret_values with the same error, so this mainly
  // guards the two optional ids.
  if (use.item_id < 1 || (use.agent_id && *use.agent_id < 1) || (use.decision_log_id && *use.decision_log_id < 0))
    return fail(VaultErrorKind::InvalidInput);
  const std::string hosts = hosts_json(use.hosts);
  // The clock value is capped before the cast, because SQLite integers are signed 64-bit and a
  // larger value would turn negative.
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  // The insert and its pruning are one write: a failed prune must not leave a row that
  // the caller was told failed.
  return store::write(connection(), [&](sql::Connection& conn) -> Result<std::int64_t> {
    auto statement = records::prepare(
        conn,
        "INSERT INTO item_use (at, item_id, agent_id, agent_name, project_key, project_label, action_kind, "
        "command_summary, hosts, outcome, decided_by, answered_on, decision_log_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, at)
        .bind(2, use.item_id)
        .bind(3, use.agent_id)
        .bind(4, clean(use.agent_name, kMaxAgentName))
        .bind(5, clean(use.project_key, kMaxProjectKey))
        .bind(6, clean(use.project_label, kMaxProjectLabel))
        .bind(7, action_kind_text(use.action_kind))
        .bind(8, summary)
        .bind(9, hosts)
        .bind(10, outcome_text(use.outcome))
        .bind(11, decider_text(use.decided_by))
        .bind(12, clean(use.answered_on, kMaxAnsweredOn))
        .bind(13, use.decision_log_id);
    if (auto done = records::run(*statement); !done) return std::unexpected(done.error());
    // Read straight after the insert, since another insert on this connection would change it. The
    // id also decides whether this call prunes.
    const std::int64_t id = conn.last_insert_rowid();
    if (auto pruned = prune_log(conn, "DELETE FROM item_use WHERE id <= ?1", id, kKeptUses); !pruned)
      return std::unexpected(pruned.error());
    if (id < 1) return fail(VaultErrorKind::Storage);
    return id;
  });
}

Result<std::vector<usage::ItemUse>> Vault::query_uses(usage::UseFilter filter, std::int64_t value, std::int64_t limit) {
  // SQLite takes a negative LIMIT as no limit at all, so it is refused here. Zero is allowed and
  // gives an empty list.
  if (limit < 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // A parameter can stand for a value but not for a column name, so each filter has its own fixed
  // statement. Both must select the same columns in the same order for use_from_row.
  static constexpr std::string_view kByItem =
      "SELECT id, at, item_id, agent_id, agent_name, project_key, project_label, action_kind, command_summary, "
      "hosts, outcome, decided_by, answered_on, decision_log_id FROM item_use WHERE item_id = ?1 "
      "ORDER BY id DESC LIMIT ?2";
  static constexpr std::string_view kByAgent =
      "SELECT id, at, item_id, agent_id, agent_name, project_key, project_label, action_kind, command_summary, "
      "hosts, outcome, decided_by, answered_on, decision_log_id FROM item_use WHERE agent_id = ?1 "
      "ORDER BY id DESC LIMIT ?2";
  auto statement = records::prepare(**conn, filter == usage::UseFilter::ItemId ? kByItem : kByAgent);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, value).bind(2, limit);
  // A single row that use_from_row rejects fails the whole query instead of being skipped.
  return records::all_rows(*statement, usage::use_from_row);
}

// Masks `detail` with the values of the given items only; with an empty list nothing is masked.
Status Vault::record_interaction(usage::InteractionKind kind, std::string_view detail,
                                 const std::vector<std::int64_t>& item_ids) {
  using namespace usage;
  std::string masked;
  {
    auto values = secret_values(item_ids);
    if (!values) return std::unexpected(values.error());
    // Masking comes before cleaning and cutting. A value cut in half, or with a control character
    // replaced, would no longer match and would stay in the text.
    masked = clean(learning::mask_values(detail, *values), kMaxInteractionDetail);
  }
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto statement = records::prepare(conn, "INSERT INTO owner_interaction (at, kind, detail) VALUES (?1, ?2, ?3)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, at).bind(2, interaction_text(kind)).bind(3, masked);
    if (auto done = records::run(*statement); !done) return std::unexpected(done.error());
    // For id 20224, which is 79 * 256, this deletes rows up to id 224. A failed prune fails the
    // write, as in record_item_use.
    if (auto pruned = prune_log(conn, "DELETE FROM owner_interaction WHERE id <= ?1", conn.last_insert_rowid(),
                                kKeptInteractions);
        !pruned)
      return pruned;
    return {};
  });
}

// Reads the clock once and passes it on, so all windows share the same `now` and tests can supply
// a fixed one.
Result<std::vector<usage::WeekCount>> Vault::interactions_per_week(std::uint32_t weeks) {
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return usage::interactions_per_week_at(**conn, weeks, now);
}

}  // namespace tovrel::vault
