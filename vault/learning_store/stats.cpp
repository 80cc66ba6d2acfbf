/*
 * Works out statistics on run requests for a time window, in total, per agent and per local day.
 * Decisions are read first and joined with the projects they touched, then counted in one pass in
 * order of id. The latest item use of each agent is fetched afterwards and replaces the time taken
 * from the runs. Day boundaries come from an offset function passed in by the caller, so the
 * counting does not depend on the machine's time zone.
 */
#include "vault/learning_store/stats.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "vault/storage/record_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace stats {
namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kMaxOffset = 26 * 3600;
constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Plain division rounds toward zero, which would put the last hours before 1970 into day 0. With b
// = 86,400, an a of -3,600 gives -1 here.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Numbers the days from 1970 in local time. The instant is clamped before the cast, so a huge
// value does not turn negative.
std::int64_t local_day(std::uint64_t at, const OffsetFn& offset) {
  const std::int64_t t = static_cast<std::int64_t>(std::min<std::uint64_t>(at, static_cast<std::uint64_t>(kMaxI64)));
  return floor_div(saturating_add(t, offset(t)), kDay);
}

// Takes a copy because it sorts. The list must not be empty: n / 2 - 1 would wrap around for n =
// 0, so the caller checks first.
std::uint64_t median_of(std::vector<std::uint64_t> waits) {
  std::sort(waits.begin(), waits.end());
  const std::size_t n = waits.size();
  if (n % 2 == 1) return waits[n / 2];
  const std::uint64_t a = waits[n / 2 - 1], b = waits[n / 2];
  // Bits shared by both plus half of those that differ: for 5 and 8 that is 0 + (13 >> 1) = 6.
  return (a & b) + ((a ^ b) >> 1);  // the mean rounded down, without overflow
}

}  // namespace

// Seconds to add to UTC at that instant, so summer time follows the instant and not today's date.
// Instants before 1970 or from the year 10000 on, failed conversions and offsets of 26 hours or
// more either way give 0.
std::int64_t local_offset(std::int64_t instant) {
  constexpr std::int64_t kYear10000 = 253'402'300'800;
  if (instant < 0 || instant >= kYear10000) return 0;
  const std::time_t t = static_cast<std::time_t>(instant);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const std::int64_t offset = local.tm_gmtoff;
  return (offset >= kMaxOffset || offset <= -kMaxOffset) ? 0 : offset;
}

}  // namespace stats

using namespace stats;

// Reads the runs with from <= at < to, keyed by decision id. The join returns one row per item
// use, so a decision with three uses arrives three times and is folded into one Run; one without
// uses still arrives once.
Result<std::map<std::uint64_t, Run>> Vault::window_runs(std::uint64_t from, std::uint64_t to) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (from > static_cast<std::uint64_t>(kMaxI64) || to > static_cast<std::uint64_t>(kMaxI64))
    return fail(VaultErrorKind::Storage);
  auto statement = records::prepare(
      **conn,
      "SELECT d.id, d.at, d.agent_id, d.agent_name, d.asked, d.decision = 'allow', d.decided_by = 'owner', d.wait_ms, "
      "u.project_label FROM decision_log d LEFT JOIN item_use u ON u.decision_log_id = d.id "
      "WHERE d.request = 'run' AND d.at >= ?1 AND d.at < ?2 ORDER BY d.id, u.id");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, static_cast<std::int64_t>(from)).bind(2, static_cast<std::int64_t>(to));
  std::map<std::uint64_t, Run> runs;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = statement->column_int(0);
    const std::int64_t at = statement->column_int(1);
    const std::int64_t agent = statement->column_int(2);
    const auto wait = statement->column_optional_int(7);
    // Checked on every row before the unsigned casts; one bad row fails the whole read.
    if (id < 1 || at < 0 || agent < 0 || (wait && *wait < 0)) return fail(VaultErrorKind::Storage);
    auto [it, fresh] = runs.try_emplace(static_cast<std::uint64_t>(id));
    Run& run = it->second;
    // Repeated rows carry the same decision columns, so only the first fills them and later ones
    // add just their project.
    if (fresh) {
      run.at = static_cast<std::uint64_t>(at);
      run.agent_id = static_cast<std::uint64_t>(agent);
      run.agent_name = statement->column_text(3);
      run.asked = statement->column_int(4) != 0;
      run.allowed = statement->column_int(5) != 0;
      run.by_owner = statement->column_int(6) != 0;
      if (wait) run.wait_ms = static_cast<std::uint64_t>(*wait);
    }
    // The label is NULL for a run without item uses. Each label is kept once, in the order of the
    // uses.
    if (auto label = statement->column_optional_text(8); label && !label->empty() &&
                                                         std::find(run.projects.begin(), run.projects.end(), *label) ==
                                                             run.projects.end())
      run.projects.push_back(std::move(*label));
  }
  return runs;
}

// Latest item use per agent over all time, not just the window. A given project must equal the
// stored label exactly.
Result<std::map<std::uint64_t, std::uint64_t>> Vault::last_uses(std::optional<std::string_view> project) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn, project ? "SELECT agent_id, MAX(at) FROM item_use WHERE agent_id IS NOT NULL "
                                                      "AND project_label = ?1 GROUP BY agent_id"
                                                    : "SELECT agent_id, MAX(at) FROM item_use WHERE agent_id IS NOT "
                                                      "NULL GROUP BY agent_id");
  if (!statement) return std::unexpected(statement.error());
  if (project) statement->bind(1, *project);
  std::map<std::uint64_t, std::uint64_t> out;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t agent = statement->column_int(0);
    const std::int64_t at = statement->column_int(1);
    // A negative agent id is skipped, while a negative time below is an error.
    if (agent < 0) continue;
    if (at < 0) return fail(VaultErrorKind::Storage);
    out[static_cast<std::uint64_t>(agent)] = static_cast<std::uint64_t>(at);
  }
  return out;
}

Result<LocalStats> Vault::bouncer_stats(std::uint64_t from, std::uint64_t to, std::optional<std::string_view> project) {
  return bouncer_stats_with_offset(from, to, project, local_offset);
}

Result<LocalStats> Vault::bouncer_stats_with_offset(std::uint64_t from, std::uint64_t to,
                                                    std::optional<std::string_view> project, const OffsetFn& offset) {
  LocalStats out;
  out.from = from;
  out.to = to;
  // An empty or reversed window gives zero counts without opening the connection, and keeps to - 1
  // below from wrapping.
  if (from >= to) return out;
  auto runs = window_runs(from, to);
  if (!runs) return std::unexpected(runs.error());
  // The end is exclusive, so the last day is that of to - 1. With offset 0 and to = 864,000 that
  // is day 9: a run at 777,600 gets index 0 and one at 777,599 gets index 1.
  const std::uint64_t last = to - 1;
  const std::int64_t last_day = local_day(last, offset);
  std::map<std::uint64_t, AgentStats> agents;
  std::vector<std::uint64_t> waits;
  for (const auto& [id, run] : *runs) {
    if (project && std::find(run.projects.begin(), run.projects.end(), *project) == run.projects.end()) continue;
    ++out.runs;
    const bool unasked_allow = !run.asked && run.allowed;
    out.allowed_unasked += unasked_allow;
    out.asked += run.asked;
    out.denied += !run.allowed;
    // Only waits that the owner ended enter the median; runs decided otherwise or without a
    // recorded wait are left out.
    if (run.asked && run.by_owner && run.wait_ms) waits.push_back(*run.wait_ms);
    const std::int64_t index = last_day - local_day(run.at, offset);
    // The index can be negative when the offset shrinks within the window, as an earlier run may
    // then fall on a later local day. Such runs and those older than seven days count in the
    // totals only.
    const bool in_week = index >= 0 && index <= 6;
    if (in_week) {
      ++out.days[static_cast<std::size_t>(index)].runs;
      out.days[static_cast<std::size_t>(index)].asked += run.asked;
    }
    auto [it, fresh] = agents.try_emplace(run.agent_id);
    AgentStats& a = it->second;
    if (fresh) a.agent_id = run.agent_id;
    // Overwritten on each run, so the name from the highest decision id stays.
    a.name = run.agent_name;
    ++a.runs;
    a.asked += run.asked;
    a.allowed_unasked += unasked_allow;
    a.denied += !run.allowed;
    // Ids need not follow time, so the latest time is compared and not simply taken from the last
    // run.
    if (!a.last_at || run.at > *a.last_at) a.last_at = run.at;
    if (in_week) {
      AgentDay& day = a.days[static_cast<std::size_t>(index)];
      ++day.runs;
      day.asked += run.asked;
      day.denied += !run.allowed;
    }
  }
  out.waits = waits.size();
  if (!waits.empty()) {
    const std::uint64_t median = median_of(std::move(waits));
    out.median_wait_ms = median;
    // Rounds to the nearest second, halves up: 1,499 ms gives 1 and 1,500 ms gives 2. The limit is
    // tested first so that adding 500 cannot wrap.
    const std::uint64_t rounded = median > std::numeric_limits<std::uint64_t>::max() - 500
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : median + 500;
    out.median_wait_secs = rounded / 1000;
  }
  // Item uses outside the window count here, so last_at may lie before from or after to. Agents
  // without any keep the time of their latest run.
  auto uses = last_uses(project);
  if (!uses) return std::unexpected(uses.error());
  for (auto& [agent_id, a] : agents)
    if (auto it = uses->find(agent_id); it != uses->end()) a.last_at = it->second;
  for (auto& [agent_id, a] : agents) out.agents.push_back(std::move(a));
  // Busiest agents first. The agent id is unique in this list and settles equal names, so the
  // order is the same each time.
  std::sort(out.agents.begin(), out.agents.end(), [](const AgentStats& x, const AgentStats& y) {
    if (x.runs != y.runs) return x.runs > y.runs;
    if (x.name != y.name) return x.name < y.name;
    return x.agent_id < y.agent_id;
  });
  return out;
}

}  // namespace tovrel::vault
