/*
 * Carries a scoped access request from creation to its answer, cancellation or expiry, using
 * database rows plus an in-memory deadline and permit. Creation stores the card and starts a
 * monotonic deadline; an allowing answer adds a permit with a random nonce. One liveness test
 * gates status, envelopes, answers, admission and the sweep, and its last step recomputes the
 * policy digest. State changes are written to the database first and reach the runtime maps only
 * after that write succeeds. A request with no deadline in memory is not live, whatever its row
 * says.
 */
#include "vault/access/access_once.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/codec.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace access_once {
namespace {

using access_request::Card;
using access_request::Choice;
using access_request::Outcome;
using access_request::Receipt;

// SQLite integers are signed 64-bit, so ids and times are compared with this before they are cast.
constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::chrono::seconds kLifetime{kRequestLifetimeSeconds};

// A function-local static is built on first use, so a lookup can be installed during start-up
// without depending on initialization order. The lookup has its own mutex because it belongs to
// the process, not to one vault.
std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
ProjectLookup& installed_lookup() {
  static ProjectLookup lookup;
  return lookup;
}

// Gives nothing when no lookup is installed, which callers treat the same as a folder without a
// project.
std::optional<std::string> project_of(const std::filesystem::path& folder) {
  ProjectLookup lookup;
  {
    // The function is copied under the lock and called after the lock is released, so a slow
    // lookup does not block set_project_lookup and a lookup that calls it cannot deadlock.
    std::lock_guard guard(lookup_mutex());
    lookup = installed_lookup();
  }
  if (!lookup) return std::nullopt;
  std::optional<std::string> home;
  if (auto dir = paths::home_dir()) home = dir->string();
  return lookup(folder, home);
}

// Card ids: unsigned decimal, one leading "+" allowed (older cards were written that way).
std::optional<std::uint64_t> parse_card_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits. Longer text is refused even if the extra digits are
  // leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. For 18446744073709551616 the last step
    // has value 1844674407370955161 and digit 6, the bound is 1844674407370955160, and the text is
    // refused; with a last digit of 5 it passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Unparsable text becomes 0, an id that access_policy_digest rejects, so such a card ends up not
// live instead of matching some row.
std::uint64_t id_or_zero(std::string_view text) { return access_request::parse_decimal(text).value_or(0); }

// Decides whether a repeated request may reuse a pending one. The reason is not compared, so
// asking again with other wording still finds the first request; the agent is compared by the
// caller.
bool same_scope(const Card& a, const Card& b) {
  return a.item == b.item && a.policy_digest == b.policy_digest && a.cwd == b.cwd && a.project == b.project &&
         a.action == b.action && a.hosts == b.hosts;
}

bool offers(const Card& card, Choice choice) {
  return std::find(card.valid_answers.begin(), card.valid_answers.end(), choice) != card.valid_answers.end();
}

// Confirms that the card's folder and project still mean what they meant when the card was
// written. If /work/a has since become a link to /work/b, canonical returns /work/b, the texts
// differ and the result is false. A missing folder sets the error code and also gives false.
bool folder_is_exact(const Card& card) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(card.cwd, ec);
  if (ec || canonical.string() != card.cwd) return false;
  const auto project = project_of(canonical);
  // The project is looked up afresh, so a folder that now belongs to another project, or to none,
  // fails even though its path is unchanged.
  if (!project || !card.project || card.project->key != *project) return false;
  const auto key = std::filesystem::canonical(card.project->key, ec);
  return !ec && key.string() == card.project->key;
}

// Reads columns by position, so it depends on the column order of both queries in
// query_scoped_access. Data that does not parse is reported as Storage and not skipped.
Result<AccessRecord> record_from_row(const sql::Statement& row) {
  AccessRecord r;
  const std::int64_t id = row.column_int(0);
  const auto epoch = row.column_blob(1);
  const auto card_bytes = row.column_blob(2);
  // The length must be checked before the copy below, which writes into a fixed 32-byte array.
  if (id < 0 || epoch.size() != 32) return fail(VaultErrorKind::Storage);
  auto card = access_request::read_card(std::string_view(reinterpret_cast<const char*>(card_bytes.data()), card_bytes.size()));
  if (!card || !card->validate()) return fail(VaultErrorKind::Storage);
  r.id = static_cast<std::uint64_t>(id);
  std::copy(epoch.begin(), epoch.end(), r.epoch.begin());
  r.card = std::move(*card);
  r.digest = row.column_text(3);
  r.state = row.column_text(4);
  r.cancelled = row.column_int(5) != 0;
  // A null receipt means that none has been stored, which differs from a receipt that cannot be
  // read.
  if (!row.column_is_null(6)) {
    const auto bytes = row.column_blob(6);
    auto receipt = access_request::read_receipt(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!receipt) return fail(VaultErrorKind::Storage);
    r.receipt = std::move(*receipt);
  }
  if (!row.column_is_null(7)) r.envelope = row.column_blob(7);
  return r;
}

// Binds the parameters in list order starting at ?1, because SQLite numbers parameters from 1.
Result<std::int64_t> count(sql::Connection& conn, std::string_view text, std::initializer_list<std::int64_t> params) {
  auto statement = records::prepare(conn, text);
  if (!statement) return std::unexpected(statement.error());
  int i = 1;
  for (std::int64_t p : params) statement->bind(i++, p);
  return records::scalar(*statement);
}

// The rate limits of a new request whose card says `created_at`; Busy on any breach.
Status check_rate_limits(sql::Connection& conn, std::int64_t agent_id, std::int64_t created_at) {
  // The window excludes its lower edge. For created_at 10000 it starts at 6400, so a creation at
  // 6400 no longer counts and one at 6401 does. The clamp keeps very small times from going
  // negative.
  const std::int64_t since = std::max<std::int64_t>(0, created_at - 3600);
  auto agent_rows = count(conn, "SELECT COUNT(*) FROM access_request_creation WHERE agent_id = ?1 AND at > ?2",
                          {agent_id, since});
  if (!agent_rows) return std::unexpected(agent_rows.error());
  auto all_rows = count(conn, "SELECT COUNT(*) FROM access_request_creation WHERE at > ?1", {since});
  if (!all_rows) return std::unexpected(all_rows.error());
  auto open = count(conn,
                    "SELECT COUNT(*) FROM access_request r JOIN access_request_v1 v ON v.id = r.id "
                    "WHERE r.state = 'open'",
                    {});
  if (!open) return std::unexpected(open.error());
  // The new request is not yet among these counts, hence >=: with four earlier creations in the
  // hour an agent may make a fifth, and with five it gets Busy.
  if (*agent_rows >= kPerAgentPerHour || *all_rows >= kAllAgentsPerHour || *open >= kOpenAtOnce)
    return fail(VaultErrorKind::Busy);
  auto latest = records::prepare(conn, "SELECT MAX(at) FROM access_request_creation WHERE agent_id = ?1 AND at > ?2");
  if (!latest) return std::unexpected(latest.error());
  latest->bind(1, agent_id).bind(2, since);
  auto row = records::step(*latest);
  if (!row) return std::unexpected(row.error());
  // MAX without GROUP BY returns one row even when nothing matches, holding NULL. That is an
  // agent's first request in the window, and no spacing applies.
  if (*row && !latest->column_is_null(0)) {
    // With the last creation at 9980, a request at 10000 has a gap of 20 and is refused; at 10010
    // the gap is 30 and it passes. A last creation later than created_at counts as a gap of 0.
    const std::int64_t gap = std::max<std::int64_t>(0, created_at - latest->column_int(0));
    if (gap < static_cast<std::int64_t>(kAgentSpacingSeconds)) return fail(VaultErrorKind::Busy);
  }
  return {};
}

// Tells a missing item, reported as NotFound, from an existing one whose archive flag is returned.
// One statement answers both questions.
Result<bool> item_archived(sql::Connection& conn, std::int64_t item_id) {
  auto statement = records::prepare(
      conn, "SELECT EXISTS(SELECT 1 FROM item WHERE id = ?1), EXISTS(SELECT 1 FROM item_archive WHERE item_id = ?1)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row || statement->column_int(0) == 0) return fail(VaultErrorKind::NotFound);
  return statement->column_int(1) != 0;
}

// The stored label depends on whether an answer key came with the answer. Without one the answer
// is local whatever the choice; with one, allowing and denying get different labels.
std::string_view check_method_of(Choice choice, bool with_key) {
  if (!with_key) return "local";
  return choice == Choice::AllowOnce ? "remote_face_id_answer_key" : "remote_sign_key";
}

// Only a view: the bytes belong to the string and are valid no longer than it is.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The ordered type keeps keys in the order they are assigned, so reordering these lines changes
// the output.
nlohmann::ordered_json AccessStatus::to_json() const {
  nlohmann::ordered_json j;
  j["request_id"] = request_id;
  j["state"] = state;
  j["expires_at"] = expires_at;
  j["permit"] = permit;
  return j;
}

// Copies the identifying fields from the stored card and the digest from the row, so the receipt
// refers to exactly the request that was asked. Only the outcome and the time are new.
Receipt terminal_receipt(const AccessRecord& record, Outcome outcome) {
  Receipt r;
  r.vault_id = record.card.vault_id;
  r.team_id = record.card.team_id;
  r.qid = record.card.qid;
  r.request_id = record.card.request_id;
  r.asker = record.card.asker.device;
  r.digest = record.digest;
  r.outcome = outcome;
  r.at = now();
  r.expires_at = record.card.expires_at;
  return r;
}

// Replaces any earlier lookup, and an empty function removes it. A call already running keeps the
// copy it took.
void set_project_lookup(ProjectLookup lookup) {
  std::lock_guard guard(lookup_mutex());
  installed_lookup() = std::move(lookup);
}

}  // namespace access_once

using namespace access_once;

// Without an id this returns the newest 100 requests; with one, a list of at most one, and an
// unknown id gives an empty list, not an error. The inner join leaves out requests that have no
// row in access_request_v1.
Result<std::vector<AccessRecord>> Vault::query_scoped_access(std::optional<std::uint64_t> id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Checked before the cast further down, which would turn a larger id into a negative one.
  if (id && (*id == 0 || *id > kMaxI64)) return fail(VaultErrorKind::InvalidInput);
  static constexpr std::string_view kAll =
      "SELECT v.id, v.epoch, v.card, v.digest, CASE r.state WHEN 'granted' THEN 'granted_on_mac' ELSE r.state END, "
      "v.cancelled, v.receipt, v.envelope FROM access_request_v1 v JOIN access_request r ON r.id = v.id "
      "ORDER BY v.id DESC LIMIT 100";
  static constexpr std::string_view kOne =
      "SELECT v.id, v.epoch, v.card, v.digest, CASE r.state WHEN 'granted' THEN 'granted_on_mac' ELSE r.state END, "
      "v.cancelled, v.receipt, v.envelope FROM access_request_v1 v JOIN access_request r ON r.id = v.id "
      "WHERE v.id = ?1 ORDER BY v.id DESC LIMIT 100";
  auto statement = records::prepare(**conn, id ? kOne : kAll);
  if (!statement) return std::unexpected(statement.error());
  if (id) statement->bind(1, static_cast<std::int64_t>(*id));
  return records::all_rows(*statement, record_from_row);
}

// Says whether a request may still be acted on. It does not look at the state, so an allowed
// request can remain live while its permit is used; callers that need an open request test that
// themselves. Every failure, including a database error, counts as not live.
bool Vault::access_record_live(const AccessRecord& record) {
  if (is_locked()) return false;
  const Card& card = record.card;
  // Only an allowing answer lets a command run in the folder, so a card that does not offer one
  // skips the file system checks.
  if (offers(card, Choice::AllowOnce) && !folder_is_exact(card)) return false;

  const std::uint64_t wall = access_once::now();
  {
    auto agents = list_agents();
    if (!agents) return false;
    const bool active = std::any_of(agents->begin(), agents->end(), [&](const agents::AgentSummary& a) {
      // The token must outlast the current second: one that expires exactly now makes the agent
      // inactive.
      return std::to_string(a.id) == card.agent.id && !a.revoked && a.token_expires_at > wall;
    });
    if (!active) return false;
  }
  // A record stored under another epoch is dead even when its times and policy still fit.
  if (record.epoch != epoch() || record.cancelled) return false;
  // The lifetime includes created_at and excludes expires_at. A wall clock set back to before
  // creation also ends the request.
  if (wall >= card.expires_at || wall < card.created_at) return false;

  const auto deadline = access_runtime().deadlines.find(static_cast<std::int64_t>(record.id));
  const auto mono = access_once::monotonic();
  // Deadlines exist only in memory, so a request whose entry is gone cannot come back to life from
  // its row alone.
  if (deadline == access_runtime().deadlines.end() || mono >= deadline->second) return false;
  // Recovers the monotonic time of creation from the deadline. When the deadline is too close to
  // the clock's own start to subtract the lifetime, the start of that clock is used.
  const auto start = deadline->second.time_since_epoch() > kLifetime ? deadline->second - kLifetime
                                                                      : std::chrono::steady_clock::time_point{};
  const auto elapsed_count = std::chrono::duration_cast<std::chrono::seconds>(mono - start).count();
  const std::uint64_t elapsed = elapsed_count < 0 ? 0 : static_cast<std::uint64_t>(elapsed_count);
  // Compares elapsed time on both clocks. With created_at 1000 and 60 monotonic seconds gone, the
  // wall clock should read 1060: 1062 is accepted, 1063 differs by 3 and ends the request. This
  // catches a wall clock that is moved to stretch the lifetime.
  const std::uint64_t expected = card.created_at + elapsed;
  // Subtracts the smaller from the larger because unsigned values would wrap.
  const std::uint64_t skew = expected > wall ? expected - wall : wall - expected;
  if (skew >= kMaxClockSkewSeconds) return false;

  const std::optional<std::string_view> key =
      card.project ? std::optional<std::string_view>(card.project->key) : std::nullopt;
  // Runs last, as it reads many tables. An error gives no digest and therefore a request that is
  // not live.
  auto digest = access_policy_digest(id_or_zero(card.agent.id), id_or_zero(card.item.local_id), card.cwd, key);
  return digest && *digest == card.policy_digest;
}

Result<AccessStatus> Vault::access_status(std::uint64_t agent_id, std::uint64_t request_id) {
  auto records_found = query_scoped_access(request_id);
  if (!records_found) return std::unexpected(records_found.error());
  // Another agent's request gets the same NotFound as a missing one, so an agent cannot learn
  // which ids exist.
  if (records_found->empty() || records_found->front().card.agent.id != std::to_string(agent_id))
    return fail(VaultErrorKind::NotFound);
  const AccessRecord& record = records_found->front();
  const bool live = access_record_live(record);
  AccessStatus status;
  status.request_id = record.id;
  status.expires_at = record.card.expires_at;
  status.state = record.state;
  // The row still says open until the sweep closes it, so the reported state is worked out here
  // without writing anything. It uses the same split as the sweep: invalidated before expires_at,
  // expired from then on.
  if (status.state == "open" && !live)
    status.state = access_once::now() < record.card.expires_at ? "invalidated" : "expired";
  const auto permit = access_runtime().permits.find(static_cast<std::int64_t>(record.id));
  if (permit == access_runtime().permits.end()) {
    status.permit = "unavailable";
  } else if (permit->second.consumed) {
    status.permit = "consumed";
  } else {
    status.permit = live && !permit->second.revoked ? "available" : "unavailable";
  }
  return status;
}

// Confirms that a run which has already claimed its permit may go ahead. An unconsumed permit is
// therefore refused, and the nonce ties the question to the run that holds it. Liveness is tested
// again on a freshly read row, so a policy change after the claim still stops the run.
bool Vault::access_admission_live(std::uint64_t request_id, const std::array<std::uint8_t, 32>& nonce) {
  if (request_id == 0 || request_id > kMaxI64) return false;
  const auto permit = access_runtime().permits.find(static_cast<std::int64_t>(request_id));
  if (permit == access_runtime().permits.end() || !permit->second.consumed || permit->second.revoked) return false;
  // Constant-time comparison keeps the timing from showing how much of a guessed nonce matched.
  if (!constant_time_equal(permit->second.nonce, nonce)) return false;
  auto found = query_scoped_access(request_id);
  return found && !found->empty() && access_record_live(found->front());
}

// Returns the request id and whether it is new. The order matters: visibility first, then the
// sweep, then the search for a pending request, and only then the write, so stale requests neither
// block the agent nor use up the limit on open ones.
Result<std::pair<std::uint64_t, bool>> Vault::create_scoped_access_request(access_request::Card card) {
  const auto agent_id = parse_card_id(card.agent.id);
  const auto item_id = parse_card_id(card.item.local_id);
  if (!agent_id || !item_id) return fail(VaultErrorKind::Storage);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (*agent_id < 1 || *agent_id > kMaxI64) return fail(VaultErrorKind::InvalidInput);
  const auto agent = static_cast<std::int64_t>(*agent_id);

  {
    auto view = exceptions::view_in(**conn, *agent_id);
    if (!view) return std::unexpected(view.error());
    // Out of range, hidden, missing and archived items all give NotFound, which tells the agent
    // nothing about items it may not see.
    if (*item_id < 1 || *item_id > kMaxI64 || !view->is_visible(*item_id)) return fail(VaultErrorKind::NotFound);
    auto archived = item_archived(**conn, static_cast<std::int64_t>(*item_id));
    if (!archived) return std::unexpected(archived.error());
    if (*archived) return fail(VaultErrorKind::NotFound);
  }
  if (auto swept = expire_scoped_access_requests(); !swept) return std::unexpected(swept.error());

  auto recent = query_scoped_access(std::nullopt);
  if (!recent) return std::unexpected(recent.error());
  for (const AccessRecord& r : *recent) {
    if (r.card.agent.id != card.agent.id) continue;
    // An allowed request still counts as pending while its permit is unused, so an agent cannot
    // gather several permits by asking again after each answer.
    bool pending = r.state == "open";
    if (!pending) {
      auto status = access_status(*agent_id, r.id);
      if (!status) return std::unexpected(status.error());
      pending = status->permit == "available";
    }
    if (!pending) continue;
    // The same scope returns the existing id with false, which makes a retry harmless. A different
    // scope is Busy: an agent has one pending request at a time.
    if (same_scope(r.card, card)) return std::pair{r.id, false};
    return fail(VaultErrorKind::Busy);
  }

  auto made = store::write(connection(), [&](sql::Connection& db) -> Result<std::int64_t> {
    auto high = records::prepare(db, "SELECT high_water FROM access_request_clock WHERE id = 1");
    if (!high) return std::unexpected(high.error());
    auto high_row = records::step(*high);
    if (!high_row) return std::unexpected(high_row.error());
    // No clock row means that no request has been recorded yet, so any time passes.
    const std::int64_t high_water = *high_row ? high->column_int(0) : 0;
    if (card.created_at > kMaxI64) return fail(VaultErrorKind::Storage);
    const auto created_at = static_cast<std::int64_t>(card.created_at);
    // Creation times may repeat but not go back. With a high water of 1000, a card from 999 is
    // refused and one from 1000 passes, so turning the clock back does not slip past the hourly
    // windows.
    if (created_at < high_water) return fail(VaultErrorKind::Expired);
    if (auto limits = check_rate_limits(db, agent, created_at); !limits) return std::unexpected(limits.error());
    if (*item_id < 1) return fail(VaultErrorKind::InvalidInput);

    auto insert = records::prepare(
        db,
        "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES (?1, ?2, ?3, ?4, ?5, 'open')");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, agent).bind(2, static_cast<std::int64_t>(*item_id)).bind(3, card.reason).bind(4, card.cwd).bind(5, created_at);
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    // The id exists only after the insert, and the card must contain it. That is why the card is
    // validated, serialized and hashed here and not before the first write.
    const std::int64_t id = db.last_insert_rowid();
    if (id < 1) return fail(VaultErrorKind::Storage);
    card.request_id = std::to_string(id);
    if (!card.validate()) return fail(VaultErrorKind::InvalidInput);
    const std::string text = access_request::write_card(card);
    const auto digest = access_request::body_digest("card", text);
    if (!digest) return fail(VaultErrorKind::Storage);

    auto companion = records::prepare(db, "INSERT INTO access_request_v1 (id, epoch, card, digest) VALUES (?1, ?2, ?3, ?4)");
    if (!companion) return std::unexpected(companion.error());
    // The digest covers exactly the bytes stored as the card, so changing either without the other
    // would break the link between them.
    companion->bind(1, id).bind_blob(2, epoch()).bind_blob(3, as_bytes(text)).bind(4, codec::hex_encode(*digest));
    if (auto done = records::run(*companion); !done) return std::unexpected(done.error());
    // The rate limits count these rows and not the requests, so closing a request does not give
    // the agent its quota back.
    auto creation = records::prepare(db, "INSERT INTO access_request_creation (agent_id, at) VALUES (?1, ?2)");
    if (!creation) return std::unexpected(creation.error());
    creation->bind(1, agent).bind(2, created_at);
    if (auto done = records::run(*creation); !done) return std::unexpected(done.error());
    auto clock = records::prepare(db,
                                  "INSERT INTO access_request_clock (id, high_water) VALUES (1, ?1) "
                                  "ON CONFLICT(id) DO UPDATE SET high_water = excluded.high_water");
    if (!clock) return std::unexpected(clock.error());
    // The check above guarantees created_at is not below the old value, so this can only keep or
    // raise it.
    clock->bind(1, created_at);
    if (auto done = records::run(*clock); !done) return std::unexpected(done.error());
    return id;
  });
  if (!made) return std::unexpected(made.error());
  const std::int64_t id = *made;

  const auto mono = access_once::monotonic();
  // Adding the lifetime near the end of the clock's range would overflow, so the deadline stops at
  // the maximum. It is set only after the write succeeded, so a failed creation leaves no entry.
  const auto room = std::chrono::steady_clock::time_point::max() - mono;
  access_runtime().deadlines[id] =
      room > kLifetime ? mono + kLifetime : std::chrono::steady_clock::time_point::max();
  return std::pair{static_cast<std::uint64_t>(id), true};
}

// Attaches an envelope to an open request at most once. The stored copy is compared before
// liveness is tested, so repeating the call with the same bytes succeeds even after expiry, while
// other bytes give Conflict.
Status Vault::keep_access_envelope(std::uint64_t request_id, std::span<const std::uint8_t> envelope) {
  auto found = query_scoped_access(request_id);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return fail(VaultErrorKind::NotFound);
  const AccessRecord& record = found->front();
  if (record.envelope) {
    if (std::equal(record.envelope->begin(), record.envelope->end(), envelope.begin(), envelope.end())) return {};
    return fail(VaultErrorKind::Conflict);
  }
  if (record.state != "open" || !access_record_live(record)) return fail(VaultErrorKind::Expired);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The query does not filter by state, so a request that has an envelope blocks others until its
  // card expires, even if it was answered earlier.
  auto cards = records::prepare(**conn,
                                "SELECT card FROM access_request_v1 WHERE envelope IS NOT NULL ORDER BY id DESC LIMIT 100");
  if (!cards) return std::unexpected(cards.error());
  const std::uint64_t wall = access_once::now();
  for (;;) {
    auto row = records::step(*cards);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto bytes = cards->column_blob(0);
    const auto card = access_request::read_card(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!card) return fail(VaultErrorKind::Storage);
    // One sealed question is outstanding at a time.
    if (card->expires_at > wall) return fail(VaultErrorKind::Busy);
  }
  // The null condition keeps this statement from replacing an envelope that is already stored.
  auto update = records::prepare(**conn, "UPDATE access_request_v1 SET envelope = ?2 WHERE id = ?1 AND envelope IS NULL");
  if (!update) return std::unexpected(update.error());
  update->bind(1, static_cast<std::int64_t>(request_id)).bind_blob(2, envelope);
  return records::run(*update);
}

// Records the owner's answer and, for an allowing one, creates the permit. The request must be
// open, live and offer the chosen answer. No permit exists unless the answer was written.
Status Vault::commit_access_answer(std::uint64_t request_id, access_request::Choice choice,
                                   const access_request::Receipt& receipt,
                                   const std::optional<std::pair<std::string, std::string>>& answer_key) {
  auto found = query_scoped_access(request_id);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return fail(VaultErrorKind::NotFound);
  const AccessRecord& record = found->front();
  if (record.state != "open") return fail(VaultErrorKind::Conflict);
  if (!access_record_live(record) || !offers(record.card, choice)) return fail(VaultErrorKind::Expired);
  access_once::Permit permit;
  // Drawn before the write, so a failure of the random source leaves the request open and
  // answerable.
  if (!fill_random(permit.nonce)) return fail(VaultErrorKind::Io);
  const auto id = static_cast<std::int64_t>(request_id);
  auto written = store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto update = records::prepare(conn,
                                   "UPDATE access_request SET state = ?2, decided_at = ?3 WHERE id = ?1 AND state = 'open'");
    if (!update) return std::unexpected(update.error());
    auto at = records::now_i64();
    if (!at) return std::unexpected(at.error());
    update->bind(1, id).bind(2, choice == Choice::AllowOnce ? "allowed_once" : "denied").bind(3, *at);
    if (auto done = records::run(*update); !done) return std::unexpected(done.error());
    // The update matches only an open row, so a change count other than 1 means the request was
    // already closed, and the receipt is not touched.
    if (conn.changes() != 1) return fail(VaultErrorKind::Conflict);
    auto store = records::prepare(conn,
                                  "UPDATE access_request_v1 SET receipt = ?2, check_method = ?3, "
                                  "answer_key_fingerprint = ?4, answer_mapping = ?5 WHERE id = ?1");
    if (!store) return std::unexpected(store.error());
    const std::string text = access_request::write_receipt(receipt);
    store->bind(1, id).bind_blob(2, as_bytes(text)).bind(3, check_method_of(choice, answer_key.has_value()));
    if (answer_key) {
      store->bind(4, answer_key->first).bind(5, answer_key->second);
    } else {
      // Answers without a key store explicit nulls, so both columns are set either way.
      store->bind_null(4).bind_null(5);
    }
    if (auto done = records::run(*store); !done) return std::unexpected(done.error());
    return {};
  });
  if (!written) return written;
  // A denial leaves the map alone, so its permit is reported as unavailable.
  if (choice == Choice::AllowOnce) access_runtime().permits[id] = permit;
  // The map holds its own copy of the nonce, so the local one is cleared.
  wipe(permit.nonce.data(), permit.nonce.size());
  return {};
}

// Ends a request at the agent's wish, even one already allowed. The flag makes it fail the
// liveness test in any state, while state and receipt change only if it was still open, so an
// earlier answer stays on record.
Status Vault::cancel_scoped_access_request(std::uint64_t agent_id, std::uint64_t request_id) {
  auto found = query_scoped_access(request_id);
  if (!found) return std::unexpected(found.error());
  if (found->empty() || found->front().card.agent.id != std::to_string(agent_id)) return fail(VaultErrorKind::NotFound);
  const Receipt receipt = terminal_receipt(found->front(), Outcome::Invalidated);
  const auto id = static_cast<std::int64_t>(request_id);
  auto written = store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto cancel = records::prepare(conn, "UPDATE access_request_v1 SET cancelled = 1 WHERE id = ?1");
    if (!cancel) return std::unexpected(cancel.error());
    cancel->bind(1, id);
    if (auto done = records::run(*cancel); !done) return std::unexpected(done.error());
    auto close = records::prepare(
        conn, "UPDATE access_request SET state = 'invalidated', decided_at = ?2 WHERE id = ?1 AND state = 'open'");
    if (!close) return std::unexpected(close.error());
    close->bind(1, id).bind(2, static_cast<std::int64_t>(std::min(access_once::now(), kMaxI64)));
    if (auto done = records::run(*close); !done) return std::unexpected(done.error());
    // The count belongs to the update just run, so it must be read before the next write.
    if (conn.changes() == 1) {
      auto store = records::prepare(
          conn, "UPDATE access_request_v1 SET receipt = ?2, check_method = 'cancelled' WHERE id = ?1");
      if (!store) return std::unexpected(store.error());
      store->bind(1, id).bind_blob(2, as_bytes(access_request::write_receipt(receipt)));
      if (auto done = records::run(*store); !done) return std::unexpected(done.error());
    }
    return {};
  });
  if (!written) return written;
  // The permit is marked and not erased. That way a run which has already consumed it fails in
  // access_admission_live too.
  if (auto permit = access_runtime().permits.find(id); permit != access_runtime().permits.end())
    permit->second.revoked = true;
  return {};
}

// Closes open requests that are no longer live, among the newest 100. Each gets its own write, so
// an error stops the sweep without holding back those already closed.
Status Vault::expire_scoped_access_requests() {
  auto recent = query_scoped_access(std::nullopt);
  if (!recent) return std::unexpected(recent.error());
  for (const AccessRecord& record : *recent) {
    if (record.state != "open" || access_record_live(record)) continue;
    // Death before expires_at means that something else changed, such as the policy or a cancelled
    // flag, and is recorded as invalidated, not expired.
    const bool before_expiry = access_once::now() < record.card.expires_at;
    const Outcome outcome = before_expiry ? Outcome::Invalidated : Outcome::Expired;
    const std::string_view state = before_expiry ? "invalidated" : "expired";
    const Receipt receipt = terminal_receipt(record, outcome);
    auto written = store::write(connection(), [&](sql::Connection& conn) -> Status {
      const auto id = static_cast<std::int64_t>(record.id);
      auto close = records::prepare(conn,
                                    "UPDATE access_request SET state = ?2, decided_at = ?3 WHERE id = ?1 AND state = 'open'");
      if (!close) return std::unexpected(close.error());
      close->bind(1, id).bind(2, state).bind(3, static_cast<std::int64_t>(std::min(access_once::now(), kMaxI64)));
      if (auto done = records::run(*close); !done) return std::unexpected(done.error());
      // The receipt is written only if this call closed the request, so it cannot replace the
      // receipt of an answer.
      if (conn.changes() == 1) {
        auto store = records::prepare(conn, "UPDATE access_request_v1 SET receipt = ?2, check_method = ?3 WHERE id = ?1");
        if (!store) return std::unexpected(store.error());
        store->bind(1, id).bind_blob(2, as_bytes(access_request::write_receipt(receipt))).bind(3, state);
        if (auto done = records::run(*store); !done) return std::unexpected(done.error());
      }
      return {};
    });
    if (!written) return written;
  }
  return {};
}

}  // namespace tovrel::vault
