/*
 * Tracks runs that are waiting, both as rows in waiting_run and as tickets in a set shared by the
 * whole process. start_wait inserts the row and returns a ticket that stays registered while it
 * lives, and end_wait deletes the row. Rows that remain are turned into denied activity entries by
 * end_recorded_waits, which can use the set to spare waits that still have a ticket in this
 * process. Row and ticket end separately: destroying a ticket does not delete its row.
 */
#include "vault/records_usage/waiting.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace waiting {
namespace {

// Row ids repeat between vault files, so an entry is the pair of path and id. The mutex guards the
// set, which tickets on different threads may change.
struct Registry {
  std::mutex mutex;
  std::set<std::pair<std::filesystem::path, std::int64_t>> pairs;
};

// LIVE_WAITS: one set for the whole process.
Registry& live_waits() {
  static Registry registry;
  return registry;
}

}  // namespace

WaitTicket::WaitTicket(std::filesystem::path path, std::int64_t id) : path_(std::move(path)), id_(id) {
  Registry& r = live_waits();
  std::lock_guard guard(r.mutex);
  r.pairs.emplace(path_, id_);
  registered_ = true;
}

// The entry in the set stays as it is and only the duty to remove it moves. Clearing the other
// ticket's flag keeps its destructor from erasing a wait that is still live.
WaitTicket::WaitTicket(WaitTicket&& other) noexcept
    : path_(std::move(other.path_)), id_(other.id_), registered_(std::exchange(other.registered_, false)) {}

WaitTicket& WaitTicket::operator=(WaitTicket&& other) noexcept {
  if (this != &other) {
    // The old pair must be erased while path_ and id_ still name it; once they are overwritten,
    // its entry would stay in the set until the process ends.
    release();
    path_ = std::move(other.path_);
    id_ = other.id_;
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

WaitTicket::~WaitTicket() { release(); }

void WaitTicket::release() {
  // Makes a second call, or a call on a moved-from ticket, do nothing.
  if (!registered_) return;
  Registry& r = live_waits();
  std::lock_guard guard(r.mutex);
  r.pairs.erase({path_, id_});
  registered_ = false;
}

// Returns a copy made under the lock, so tickets may come and go after it. Paths are compared as
// written, without resolving links or relative parts.
std::vector<std::int64_t> live_wait_ids(const std::filesystem::path& path) {
  Registry& r = live_waits();
  std::lock_guard guard(r.mutex);
  std::vector<std::int64_t> ids;
  for (const auto& [p, id] : r.pairs)
    if (p == path) ids.push_back(id);
  return ids;
}

std::string cut_to(std::string_view text, std::size_t limit) { return agents::truncate_text(text, limit); }

}  // namespace waiting

// Returns an error without a ticket if the insert fails, so a ticket stands for a row that was
// written. Agent and item are optional, but an id that is given must be at least 1.
Result<waiting::WaitTicket> Vault::start_wait(const agents::NewActivity& run) {
  using waiting::cut_to;
  using waiting::kMaxWaitText;
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  if ((run.agent_id && *run.agent_id < 1) || (run.item_id && *run.item_id < 1)) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto insert = records::prepare(**conn,
                                 "INSERT INTO waiting_run (at, agent_id, agent_name, item_id, operation, purpose) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, at)
      .bind(2, run.agent_id)
      .bind(3, cut_to(run.agent_name, kMaxWaitText))
      .bind(4, run.item_id)
      .bind(5, cut_to(run.operation, kMaxWaitText))
      .bind(6, cut_to(run.reason, kMaxWaitText));
  if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
  return waiting::WaitTicket(path(), (*conn)->last_insert_rowid());
}

// Returns false when the row was already gone, for example because end_recorded_waits closed it
// first. The ticket itself stays registered until it is destroyed.
Result<bool> Vault::end_wait(const waiting::WaitTicket& ticket) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto remove = records::prepare(**conn, "DELETE FROM waiting_run WHERE id = ?1");
  if (!remove) return std::unexpected(remove.error());
  remove->bind(1, ticket.id());
  if (auto done = records::run(*remove); !done) return std::unexpected(done.error());
  return (*conn)->changes() > 0;
}

Result<std::int64_t> Vault::end_recorded_waits(std::string_view lead, bool keep_live) {
  using waiting::cut_to;
  // Stays empty when keep_live is false, so every recorded wait is then closed, including those
  // with a live ticket.
  std::set<std::int64_t> live;
  if (keep_live) {
    for (std::int64_t id : waiting::live_wait_ids(path())) live.insert(id);
  }
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  // Adding the activity entries and deleting the waiting rows are one write, so a failure part way
  // does not leave a wait both logged and still recorded.
  return store::write(connection(), [&](sql::Connection& conn) -> Result<std::int64_t> {

    struct Left {
      std::int64_t id, at;
      std::optional<std::int64_t> agent_id, item_id;
      std::string agent_name, operation, purpose;
    };
    // The rows are collected first and the SELECT ends with its block, so no read of waiting_run
    // is open while the loop below deletes from it.
    std::vector<Left> left;
    {
      auto rows = records::prepare(
          conn, "SELECT id, at, agent_id, agent_name, item_id, operation, purpose FROM waiting_run ORDER BY id");
      if (!rows) return std::unexpected(rows.error());
      for (;;) {
        auto row = records::step(*rows);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const std::int64_t id = rows->column_int(0);
        if (live.contains(id)) continue;
        // Follows the member order of Left, not the column order: item_id is column 4 but comes
        // before agent_name, column 3.
        left.push_back({id, rows->column_int(1), rows->column_optional_int(2), rows->column_optional_int(4),
                        rows->column_text(3), rows->column_text(5), rows->column_text(6)});
      }
    }
    if (left.empty()) return 0;  // nothing was written

    auto insert = records::prepare(conn,
                                   "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, 'deny', ?6)");
    if (!insert) return std::unexpected(insert.error());
    auto remove = records::prepare(conn, "DELETE FROM waiting_run WHERE id = ?1");
    if (!remove) return std::unexpected(remove.error());
    for (const Left& w : left) {
      // A negative time would become a huge number in the unsigned cast, so it gives an empty
      // start text instead.
      const std::string start = w.at < 0 ? std::string() : agents::format_utc(static_cast<std::uint64_t>(w.at));
      const std::string reason = cut_to(std::string(lead) + " It waited from " + start + ". Purpose: " + w.purpose,
                                        waiting::kMaxActivityReason);
      if (!insert->reset() || !remove->reset()) return fail(VaultErrorKind::Storage);
      // The entry is dated when the wait is closed; the time it began survives only in the reason
      // text.
      insert->bind(1, now)
          .bind(2, w.agent_id)
          .bind(3, w.agent_name)
          .bind(4, w.item_id)
          .bind(5, cut_to(w.operation, waiting::kMaxActivityOperation))
          .bind(6, reason);
      if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
      remove->bind(1, w.id);
      if (auto done = records::run(*remove); !done) return std::unexpected(done.error());
    }
    // Trimming runs once after the loop, not for each row.
    if (auto kept = records::keep_newest(conn, "activity", agents::kActivityKeep); !kept)
      return std::unexpected(kept.error());
    // Counts the waits closed by this call, even if the trimming above has already dropped some of
    // their entries.
    return static_cast<std::int64_t>(left.size());
  });
}

}  // namespace tovrel::vault
