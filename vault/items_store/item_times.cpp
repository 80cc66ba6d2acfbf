/*
 * Turns stored events, activities and decisions into per-item times, per-day decision counts,
 * weekly totals and the facts about one agent. The history functions run the SQL on a given
 * connection and check each row; the Vault methods obtain the connection and convert arguments.
 * week_counts builds on ask_rate_by_day, so both use the same whole-day buckets, while agent_facts
 * combines several lookups and derives its numbers from one list of uses. Impossible ids or counts
 * fail the whole call, but a negative item time is merely left unset.
 */
#include "vault/items_store/item_times.hpp"

#include <limits>

#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/records_usage/overview.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using detail::stored;
using detail::prepare;
using detail::storage;

// Day counts are narrowed to 32 bits, so this is the largest that fits: 4294967295 is kept and
// 4294967296 is a storage error instead of wrapping to 0.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<std::map<std::int64_t, ItemTimes>> history::item_times_in(sql::Connection& conn) {
  std::map<std::int64_t, ItemTimes> out;
  // The CASE has no ELSE, so reveal events give NULL, which MAX skips. Events at 100 (created) and
  // 500 (revealed) give added 100 and changed 100; an item with nothing but reveals gets a NULL
  // change time.
  auto events = prepare(conn,
                        "SELECT item_id, MIN(at), MAX(CASE WHEN kind <> 'revealed' THEN at END)"
                        " FROM item_event GROUP BY item_id ORDER BY item_id");
  if (!events) return std::unexpected(events.error());
  auto walked = detail::each_row(*events, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    ItemTimes& t = out[id];
    auto added = row.column_optional_int(1);
    auto changed = row.column_optional_int(2);
    // A NULL or negative time leaves the field empty, while a bad id above fails the call.
    if (added && *added >= 0) t.added_at = added;
    if (changed && *changed >= 0) t.changed_at = changed;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // An allowed activity counts for the item it names and for every item linked to it.
  auto uses = prepare(conn,
                      "SELECT item_id, MAX(at) FROM ("
                      " SELECT item_id, at FROM activity WHERE decision = 'allow' AND item_id IS NOT NULL"
                      " UNION ALL SELECT l.item_id, a.at FROM activity_item l JOIN activity a ON a.id = l.activity_id"
                      " WHERE a.decision = 'allow') GROUP BY item_id ORDER BY item_id");
  if (!uses) return std::unexpected(uses.error());
  // An activity that both names and links an item appears twice in the UNION ALL, which cannot
  // alter a MAX.
  walked = detail::each_row(*uses, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    // This may create an entry for an item without events; it then has a use time only.
    ItemTimes& t = out[id];
    auto used = row.column_optional_int(1);
    if (used && *used >= 0) t.used_at = used;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::vector<DayRate>> history::ask_rate_by_day_in(sql::Connection& conn, std::int64_t since) {
  if (since < 0) return storage();
  // Integer division puts times into UTC days: 259200 to 345599 all give day 3. Each comparison is
  // 0 or 1, so SUM counts the matching rows. The filter is on the time and not the day, so a
  // mid-day start gives a partial first day, and days without decisions have no row.
  auto st = prepare(conn,
                    "SELECT at / 86400, COUNT(*), SUM(asked),"
                    " SUM(decision = 'allow' AND asked = 0 AND decided_by = 'model'),"
                    " SUM(decision = 'allow' AND asked = 0 AND decided_by = 'pattern'),"
                    " SUM(decision = 'allow' AND asked = 0 AND decided_by IN ('owner', 'answer'))"
                    " FROM decision_log WHERE decided_by <> 'rule' AND at >= ?1 GROUP BY at / 86400 ORDER BY 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, since);
  std::vector<DayRate> out;
  while (true) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 0 is the day number and columns 1 to 5 are counts, in the order DayRate declares them
    // after its day. Changing the SELECT order means changing the initializer below too.
    std::int64_t values[6];
    for (int i = 0; i < 6; ++i) values[i] = st->column_int(i);
    if (values[0] < 0) return storage();
    for (int i = 1; i < 6; ++i) {
      if (values[i] < 0 || values[i] > kMaxCount) return storage();
    }
    // The day number becomes the day's first second, so 3 gives 259200. It came from dividing a
    // time by the same 86400, so the product cannot overflow.
    out.push_back(DayRate{values[0] * kDaySeconds, static_cast<std::uint32_t>(values[1]),
                          static_cast<std::uint32_t>(values[2]), static_cast<std::uint32_t>(values[3]),
                          static_cast<std::uint32_t>(values[4]), static_cast<std::uint32_t>(values[5])});
  }
  return out;
}

// ---- Vault ----

Result<std::map<std::int64_t, ItemTimes>> Vault::item_times() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return history::item_times_in(**conn);
}

Result<std::vector<DayRate>> Vault::ask_rate_by_day(std::uint64_t since) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Checked before the cast, which would otherwise make a huge start negative.
  if (since > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return storage();
  return history::ask_rate_by_day_in(**conn, static_cast<std::int64_t>(since));
}

Result<WeekCounts> Vault::week_counts(std::int64_t now) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  WeekCounts out;
  auto weeks = usage::interactions_per_week_at(**conn, 1, now);
  if (!weeks) return std::unexpected(weeks.error());
  // One week was asked for, so its count is the last entry; an empty list or a count of zero or
  // less leaves the total at 0.
  if (!weeks->empty() && weeks->back().count > 0) out.owner_interactions = static_cast<std::uint64_t>(weeks->back().count);
  const std::int64_t day = std::max<std::int64_t>(now, 0) / kDaySeconds;
  // Today and the six days before it, from midnight UTC. With now at 1000000 the day is 11, so
  // counting starts at day 5, second 432000. In the first six days after the epoch it starts at 0,
  // which also keeps the cast below from seeing a negative value.
  const std::int64_t start = (day < 6 ? 0 : day - 6) * kDaySeconds;
  auto days = ask_rate_by_day(static_cast<std::uint64_t>(start));
  if (!days) return std::unexpected(days.error());
  for (const DayRate& d : *days) out.quiet_allows += d.model_allowed + d.pattern_allowed + d.owner_allowed;
  return out;
}

// Reached by the owner-question workers' activity feed, which is not built yet.
Result<AgentFacts> Vault::agent_facts(std::int64_t agent_id, std::int64_t now) {
  // Besides refusing bad ids early, this makes the later cast to unsigned harmless.
  if (agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  AgentFacts facts;
  // At most kFactUses uses are read, and the projects, actions and both use counts come from this
  // list. For an agent with more uses they describe the part that was read, not its whole record.
  auto uses = query_uses(usage::UseFilter::AgentId, agent_id, kFactUses);
  if (!uses) return std::unexpected(uses.error());
  auto note = agent_note(agent_id);
  if (!note) return std::unexpected(note.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto view = exceptions::view_in(**conn, static_cast<std::uint64_t>(agent_id));
  if (!view) return std::unexpected(view.error());
  auto listed = query_exceptions(exceptions::kExceptionsByAgent, agent_id);
  if (!listed) return std::unexpected(listed.error());

  // A rolling window back from now, unlike the whole days in week_counts. The lower bound of 0
  // avoids a negative start, and a use exactly at the start counts.
  const std::int64_t week_start = now > usage::kWeekSeconds ? now - usage::kWeekSeconds : 0;
  for (const usage::ItemUse& use : *uses) {
    if (use.at >= week_start) ++facts.week_uses;
  }
  facts.actions = overview::actions_by_use(*uses, week_start);
  // These views borrow the labels inside uses, so the list must stay unchanged until
  // projects_by_use has returned.
  std::vector<std::string_view> labels;
  labels.reserve(uses->size());
  for (const usage::ItemUse& use : *uses) labels.push_back(use.project_label);
  facts.projects = overview::projects_by_use(std::span<const std::string_view>(labels));
  facts.note = std::move(*note);
  facts.exceptions = std::move(*listed);
  // The size has to be read before uses is moved out below; afterwards the list would be empty.
  facts.use_count = uses->size();
  facts.restricted = view->restricted;
  facts.uses = std::move(*uses);
  return facts;
}

}  // namespace tovrel::vault
