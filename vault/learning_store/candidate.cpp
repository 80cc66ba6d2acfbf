/*
 * Takes a bouncer model from registration through shadow mode to promotion and, if need be,
 * rollback. A registered candidate becomes the shadow; its outcomes are recorded beside the real
 * ones and the owner's decisions, and the totals decide whether it may be promoted. Promotion and
 * rollback each append an activation row, and the newest such row names the active model. The
 * functions in the candidate namespace work on a connection handed to them, so a Vault method can
 * group several in one write. Rows read back pass through candidate_from or activation_from, which
 * turn a malformed row into a Storage error.
 */
#include "vault/learning_store/candidate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace candidate {
namespace {

// SQLite integers are signed 64-bit. Times, limits and ids are checked against this before the
// cast, since a larger value would turn negative.
constexpr auto kMaxStoredU64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The position of a word here is cast to CandidateState, so the order must follow that enum. The
// same words appear as literals in the SQL below.
constexpr std::array<std::string_view, 4> kStates = {"shadow", "promoted", "replaced", "rolled_back"};
// candidate_from reads these columns by position, 0 for id to 12 for uploaded_to, so a new column
// belongs at the end. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kCandidateColumns =
    "SELECT id, version, url, checkpoint, checkpoint_sha256, created_at, state, ended_at, report, origin, job_host, "
    "job_id, uploaded_to FROM model_candidate ";
// Read by position in activation_from, 0 for id to 9 for heads_sha256, under the same rule as the
// candidate columns.
constexpr std::string_view kActivationColumns =
    "SELECT id, at, action, version, url, candidate_id, previous_version, previous_url, report, heads_sha256 "
    "FROM model_activation ";

// These words are stored in shadow_decision and compared as text in shadow_summary, so changing
// one would split old rows from new. The return after the switch covers a value outside the enum
// and counts it as no answer.
std::string_view outcome_word(CandidateOutcome o) {
  switch (o) {
    case CandidateOutcome::Run: return "run";
    case CandidateOutcome::Ask: return "ask";
    case CandidateOutcome::NoAnswer: return "no_answer";
  }
  return "no_answer";
}

// "none" keeps a row out of the agreement figures in shadow_summary, which makes it the harmless
// result for an unknown value.
std::string_view owner_word(OwnerDecision d) {
  switch (d) {
    case OwnerDecision::Allow: return "allow";
    case OwnerDecision::Deny: return "deny";
    case OwnerDecision::None: return "none";
  }
  return "none";
}

// Accepts 1 to 128 printable ASCII characters; a space (0x20) is just below the range and is
// refused.
bool valid_job_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Checks the numbers and words before filling the record, so that no negative value reaches an
// unsigned field and no unknown state reaches the enum.
Result<CandidateRecord> candidate_from(const sql::Statement& row) {
  CandidateRecord c;
  const std::int64_t id = row.column_int(0);
  const std::int64_t created = row.column_int(5);
  const auto ended = row.column_optional_int(7);
  const std::string state = row.column_text(6);
  const std::string origin = row.column_text(9);
  const auto job_host = row.column_optional_text(10);
  const auto job_id = row.column_optional_text(11);
  const auto state_at = std::find(kStates.begin(), kStates.end(), state);
  if (id < 1 || created < 0 || (ended && *ended < 0) || state_at == kStates.end()) return fail(VaultErrorKind::Storage);
  if (origin == "remote_job") {
    // A remote candidate needs both its host and its job id; a row with one of them is refused
    // rather than read as half an origin.
    if (!job_host || !job_id) return fail(VaultErrorKind::Storage);
    c.origin.remote_job = std::pair{*job_host, *job_id};
  } else if (origin != "local") {
    return fail(VaultErrorKind::Storage);
  }
  c.id = static_cast<std::uint64_t>(id);
  c.version = row.column_text(1);
  c.url = row.column_text(2);
  c.checkpoint = row.column_text(3);
  c.checkpoint_sha256 = row.column_text(4);
  c.created_at = static_cast<std::uint64_t>(created);
  // The index found in kStates is the enum value: "promoted" is at index 1 and becomes
  // CandidateState 1.
  c.state = static_cast<CandidateState>(state_at - kStates.begin());
  if (ended) c.ended_at = static_cast<std::uint64_t>(*ended);
  c.report = row.column_text(8);
  c.uploaded_to = row.column_optional_text(12);
  return c;
}

Result<ModelActivation> activation_from(const sql::Statement& row) {
  ModelActivation a;
  const std::int64_t id = row.column_int(0);
  const std::int64_t at = row.column_int(1);
  const std::string action = row.column_text(2);
  const auto candidate = row.column_optional_int(5);
  // The candidate id may be NULL, but when present it must be a possible row id, because it is
  // cast to unsigned below.
  if (id < 1 || at < 0 || (candidate && *candidate < 1)) return fail(VaultErrorKind::Storage);
  if (action == "promote") {
    a.action = ActivationAction::Promote;
  } else if (action == "rollback") {
    a.action = ActivationAction::Rollback;
  } else {
    return fail(VaultErrorKind::Storage);
  }
  a.id = static_cast<std::uint64_t>(id);
  a.at = static_cast<std::uint64_t>(at);
  a.version = row.column_text(3);
  a.url = row.column_text(4);
  if (candidate) a.candidate_id = static_cast<std::uint64_t>(*candidate);
  a.previous_version = row.column_text(6);
  a.previous_url = row.column_text(7);
  a.report = row.column_text(8);
  a.heads_sha256 = row.column_optional_text(9);
  return a;
}

// Prepares the text, binds the integers to ?1, ?2 and so on in the order given, and converts the
// rows with the given function. Values reach the query as bound parameters; the text itself is
// joined from constants.
template <class T, class F>
Result<std::vector<T>> read_all(sql::Connection& conn, const std::string& text, std::initializer_list<std::int64_t> params,
                                F convert) {
  auto statement = records::prepare(conn, text);
  if (!statement) return std::unexpected(statement.error());
  int i = 1;
  for (std::int64_t p : params) statement->bind(i++, p);
  return records::all_rows(*statement, convert);
}

// Accepts 0 to 4294967295. A count outside that range is reported as Storage instead of wrapping
// to a small number, which could let a model through the promotion gate.
Result<std::uint32_t> count32(sql::Statement& row, int col) {
  const std::int64_t v = row.column_int(col);
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return fail(VaultErrorKind::Storage);
  return static_cast<std::uint32_t>(v);
}

// "Newest" means the highest id, not the latest time, so a clock set back cannot make an older
// activation the active one. An empty optional means that nothing has been activated.
Result<std::optional<ModelActivation>> newest_activation(sql::Connection& conn) {
  auto list = read_all<ModelActivation>(conn, std::string(kActivationColumns) + "ORDER BY id DESC LIMIT 1", {},
                                        activation_from);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<ModelActivation>();
  return std::optional<ModelActivation>(std::move(list->front()));
}

// Returns the row as stored, not the values passed in, so the result has its id and has been
// through the checks of activation_from.
Result<ModelActivation> insert_activation(sql::Connection& conn, std::int64_t at, std::string_view action,
                                          std::string_view version, std::string_view url,
                                          std::optional<std::uint64_t> candidate_id, std::string_view previous_version,
                                          std::string_view previous_url, std::string_view report,
                                          const std::optional<std::string>& heads) {
  auto insert = records::prepare(conn,
                                 "INSERT INTO model_activation (at, action, version, url, candidate_id, "
                                 "previous_version, previous_url, report, heads_sha256) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, at).bind(2, action).bind(3, version).bind(4, url);
  if (candidate_id) {
    insert->bind(5, static_cast<std::int64_t>(*candidate_id));
  } else {
    insert->bind_null(5);
  }
  insert->bind(6, previous_version).bind(7, previous_url).bind(8, report).bind(9, heads);
  if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
  // The row id must be taken before another insert on this connection; finish_activation later
  // adds an activity row, which replaces it.
  auto found = find_activation(conn, conn.last_insert_rowid());
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(VaultErrorKind::Storage);
  return **found;
}

// Sets ended_at with each change, so a rollback overwrites the time of the promotion. An id
// without a row changes nothing and is not an error.
Status set_candidate_state(sql::Connection& conn, std::uint64_t id, std::string_view state, std::int64_t at) {
  auto update = records::prepare(conn, "UPDATE model_candidate SET state = ?2, ended_at = ?3 WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, static_cast<std::int64_t>(id)).bind(2, state).bind(3, at);
  return records::run(*update);
}

// The writes that follow a new activation row, then the read-back.
Result<ModelActivation> complete_activation(sql::Connection& conn, const ModelActivation& made,
                                            std::optional<std::uint64_t> candidate_id, std::string_view state,
                                            std::uint64_t at, std::string_view operation, const std::string& reason) {
  // An activation without a candidate has no state to change but is still logged and trimmed.
  if (candidate_id) {
    if (auto set = set_candidate_state(conn, *candidate_id, state, static_cast<std::int64_t>(at)); !set)
      return std::unexpected(set.error());
  }
  if (auto finished = finish_activation(conn, at, operation, reason); !finished)
    return std::unexpected(finished.error());
  // Looks the row up by the id kept in "made", because the last inserted row is now the activity
  // entry. Reading after the trim also proves that the activation survived it; otherwise the write
  // ends in an error.
  auto back = find_activation(conn, static_cast<std::int64_t>(made.id));
  if (!back) return std::unexpected(back.error());
  if (!*back) return fail(VaultErrorKind::Storage);
  return **back;
}

}  // namespace

// Takes lower-case hex digits and nothing else, so a digest has a single spelling and can be
// compared as text.
bool is_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty version is refused for a candidate, because model_label takes an empty one to mean the
// default model.
bool valid_model_version(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

bool valid_host_key(std::string_view text) {
  if (text == "this-mac") return true;
  return text.size() <= 200 && text.starts_with("https://") && !text.ends_with('/') &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Activation rows hold an empty previous version when nothing was active before; the log texts
// need words for it.
std::string model_label(std::string_view version) {
  return version.empty() ? std::string("the default model") : std::string(version);
}

// A missing row is an empty optional, not an error, so each caller chooses between NotFound and
// Storage.
Result<std::optional<CandidateRecord>> find_candidate(sql::Connection& conn, std::int64_t id) {
  auto list = read_all<CandidateRecord>(conn, std::string(kCandidateColumns) + "WHERE id = ?1", {id}, candidate_from);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<CandidateRecord>();
  return std::optional<CandidateRecord>(std::move(list->front()));
}

Result<std::optional<ModelActivation>> find_activation(sql::Connection& conn, std::int64_t id) {
  auto list = read_all<ModelActivation>(conn, std::string(kActivationColumns) + "WHERE id = ?1", {id}, activation_from);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<ModelActivation>();
  return std::optional<ModelActivation>(std::move(list->front()));
}

// Deletes old candidates together with their shadow decisions. Three kinds are kept: the one in
// shadow mode, the one named by the newest activation that has a candidate, and the newest 50 by
// id. With ids 1 to 53, candidates 1, 2 and 3 go unless one of the first two rules holds for them.
Status prune_candidates(sql::Connection& conn) {
  // IS NOT matters when no activation names a candidate: the subquery is then NULL, and "id <>
  // NULL" would be NULL for each row, so nothing would be pruned.
  static constexpr const char* kDoomed =
      "SELECT id FROM model_candidate WHERE state <> 'shadow' "
      "AND id IS NOT (SELECT candidate_id FROM model_activation WHERE candidate_id IS NOT NULL ORDER BY id DESC LIMIT 1) "
      "AND id NOT IN (SELECT id FROM model_candidate ORDER BY id DESC LIMIT 50)";
  // The shadow decisions go first. The list is worked out anew for each statement, and once the
  // candidates are gone it would no longer contain their ids, leaving their decisions behind.
  // Deleting decisions does not alter the list, so both statements see the same candidates.
  auto shadows = records::prepare(conn, std::string("DELETE FROM shadow_decision WHERE candidate_id IN (") + kDoomed + ")");
  if (!shadows) return std::unexpected(shadows.error());
  if (auto done = records::run(*shadows); !done) return done;
  auto candidates = records::prepare(conn, std::string("DELETE FROM model_candidate WHERE id IN (") + kDoomed + ")");
  if (!candidates) return std::unexpected(candidates.error());
  return records::run(*candidates);
}

// Adds the owner's entry to the activity log, then trims that log to 500 rows and the activations
// to kKeptActivations. It belongs in the same write as the activation row, so that a change of
// model and its log entry succeed or fail together.
Status finish_activation(sql::Connection& conn, std::uint64_t at, std::string_view operation, std::string_view reason) {
  if (at > kMaxStoredU64) return fail(VaultErrorKind::Storage);
  // Control characters are removed before the cut, so they do not use up the limit.
  const auto cut = [](std::string_view t, std::size_t limit) {
    const std::string clean = tovrel::text::remove_controls(t);
    return std::string(tovrel::text::cut_to(clean, limit));
  };
  auto insert = records::prepare(conn,
                                 "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                                 "VALUES (?1, NULL, 'Owner', NULL, ?2, 'allow', ?3)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, static_cast<std::int64_t>(at)).bind(2, cut(operation, 64)).bind(3, cut(reason, 700));
  if (auto done = records::run(*insert); !done) return done;
  if (auto kept = records::keep_newest(conn, "activity", 500); !kept) return kept;
  return records::keep_newest(conn, "model_activation", kKeptActivations);
}

}  // namespace candidate

using namespace candidate;

// Without a remote pair the candidate is local; otherwise the pair is the host key and the job id.
// The new candidate takes over shadow mode from the previous one, and everything from that change
// to the final read happens in one write.
Result<CandidateRecord> Vault::register_candidate_from(const NewCandidate& c,
                                                       const std::optional<std::pair<std::string, std::string>>& remote,
                                                       std::uint64_t at) {
  // "this-mac" is a valid host key but not a remote host, so it is refused as the origin of a
  // remote job.
  const bool remote_ok = !remote || (valid_host_key(remote->first) && remote->first != "this-mac" &&
                                     valid_job_id(remote->second));
  // The url may be empty but not longer than 200 bytes, and the checkpoint must hold 1 to 4096
  // bytes without a NUL. Everything is checked before the write starts, so invalid input does not
  // disturb the current shadow.
  if (!is_sha256(c.checkpoint_sha256) || !remote_ok || !valid_model_version(c.version) || c.url.size() > 200 ||
      tovrel::text::has_control(c.url) || c.checkpoint.empty() || c.checkpoint.size() > 4096 ||
      c.checkpoint.find('\0') != std::string::npos || c.report.size() > 8192 || at > kMaxStoredU64)
    return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Result<CandidateRecord> {
    const auto when = static_cast<std::int64_t>(at);
    // Must come before the insert: afterwards it would match the new row too and end it at once.
    // In this order a single shadow remains.
    auto replace = records::prepare(conn, "UPDATE model_candidate SET state = 'replaced', ended_at = ?1 WHERE state = 'shadow'");
    if (!replace) return std::unexpected(replace.error());
    replace->bind(1, when);
    if (auto done = records::run(*replace); !done) return std::unexpected(done.error());
    auto insert = records::prepare(conn,
                                   "INSERT INTO model_candidate (version, url, checkpoint, checkpoint_sha256, created_at, "
                                   "state, report, origin, job_host, job_id) VALUES (?1, ?2, ?3, ?4, ?5, 'shadow', ?6, ?7, ?8, ?9)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, c.version).bind(2, c.url).bind(3, c.checkpoint).bind(4, c.checkpoint_sha256).bind(5, when).bind(6, c.report);
    if (remote) {
      insert->bind(7, "remote_job").bind(8, remote->first).bind(9, remote->second);
    } else {
      insert->bind(7, "local").bind_null(8).bind_null(9);
    }
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    const std::int64_t id = conn.last_insert_rowid();
    // Run after the insert so that the new candidate counts towards the 50 kept. The candidate
    // itself cannot be pruned, since its state is 'shadow'.
    if (auto pruned = prune_candidates(conn); !pruned) return std::unexpected(pruned.error());
    auto found = find_candidate(conn, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(VaultErrorKind::Storage);
    return **found;
  });
}

Result<std::vector<CandidateRecord>> Vault::candidates(std::uint64_t limit) {
  // Refused before the cast, because a negative LIMIT would return the whole table. Zero gives an
  // empty list.
  if (limit > kMaxStoredU64) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return read_all<CandidateRecord>(**conn, std::string(kCandidateColumns) + "ORDER BY id DESC LIMIT ?1",
                                   {static_cast<std::int64_t>(limit)}, candidate_from);
}

// Takes the highest id, so the answer is definite even if the table held several shadows.
Result<std::optional<CandidateRecord>> Vault::shadow_candidate() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto list = read_all<CandidateRecord>(
      **conn, std::string(kCandidateColumns) + "WHERE state = 'shadow' ORDER BY id DESC LIMIT 1", {}, candidate_from);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<CandidateRecord>();
  return std::optional<CandidateRecord>(std::move(list->front()));
}

Result<bool> Vault::mark_candidate_uploaded(std::int64_t id, std::optional<std::string_view> host_key) {
  if (host_key && !valid_host_key(*host_key)) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (id < 1) return fail(VaultErrorKind::InvalidInput);
  auto update = records::prepare(**conn, "UPDATE model_candidate SET uploaded_to = ?2 WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, id).bind(2, host_key);
  if (auto done = records::run(*update); !done) return std::unexpected(done.error());
  // SQLite counts a matched row as changed even when the value stays the same. So false means that
  // no candidate has this id, and marking the same host twice gives true both times.
  return (*conn)->changes() > 0;
}

// Stores one request as the shadow saw it. Returns false, without an error, when the candidate is
// no longer in shadow mode, which can happen when another one is registered while a request is
// under way.
Result<bool> Vault::record_shadow(const ShadowEntry& entry) {
  if (entry.candidate_id < 1) return fail(VaultErrorKind::InvalidInput);
  if (entry.at > kMaxStoredU64) return fail(VaultErrorKind::Storage);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The map sorts the facts by name and holds each name once, so equal facts give equal text
  // whatever order they came in.
  std::map<std::string, double> facts;
  // JSON has no form for NaN or infinity, so such values are left out. One that follows a finite
  // value of the same name leaves that value in place: x=1 then x=NaN stores 1.
  for (const auto& [name, value] : entry.facts)
    if (std::isfinite(value)) facts[name] = value;  // the last pair of a name wins
  json::Json object = json::Json::object();
  for (const auto& [name, value] : facts) object[name] = value;
  const std::string facts_text = json::dump_line(object);
  auto tx = records::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The state is tested inside the insert, so no change of state can fall between the test and the
  // row. If the test fails, the SELECT yields nothing and no row is added.
  auto insert = records::prepare(**conn,
                                 "INSERT INTO shadow_decision (candidate_id, at, real_outcome, candidate_outcome, "
                                 "owner_decision, facts) SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS (SELECT 1 FROM "
                                 "model_candidate WHERE id = ?1 AND state = 'shadow')");
  if (!insert) return std::unexpected(insert.error());
  // The real outcome is written with the same "ask" and "run" as outcome_word uses, because
  // shadow_summary compares the two columns directly.
  insert->bind(1, entry.candidate_id)
      .bind(2, static_cast<std::int64_t>(entry.at))
      .bind(3, entry.real_asked ? "ask" : "run")
      .bind(4, outcome_word(entry.candidate))
      .bind(5, owner_word(entry.owner))
      .bind(6, facts_text);
  if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
  if ((*conn)->changes() != 1) return false;  // the transaction rolls back
  const std::int64_t id = (*conn)->last_insert_rowid();
  if (id < 1) return fail(VaultErrorKind::Storage);
  // Trims on ids divisible by kShadowTrimEvery, which spares the other inserts the cost. Between
  // trims the table can therefore hold more than kKeptShadowDecisions rows.
  if (id % kShadowTrimEvery == 0) {
    if (auto kept = records::keep_newest(**conn, "shadow_decision", kKeptShadowDecisions); !kept)
      return std::unexpected(kept.error());
  }
  if (auto done = records::commit(*tx); !done) return std::unexpected(done.error());
  return true;
}

// Counts the rows still in the table, so decisions that were trimmed no longer weigh in. An
// unknown candidate is NotFound, while a known one without decisions gives zeros.
Result<ShadowSummary> Vault::shadow_summary(std::int64_t candidate_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (candidate_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto found = find_candidate(**conn, candidate_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(VaultErrorKind::NotFound);
  // Take four rows of candidate/owner: run/allow, ask/deny, run/deny, no_answer/allow. They give 4
  // requests, 1 without answer, 3 shadow decisions, 2 agreed and 1 allowed owner denial. An
  // ask/allow row would count as a decision that did not agree, but not as an allowed denial. The
  // last column compares with the real outcome and does not depend on the owner.
  auto counts = records::prepare(
      **conn,
      "SELECT COUNT(*), "
      "COALESCE(SUM(candidate_outcome = 'no_answer'), 0), "
      "COALESCE(SUM(candidate_outcome <> 'no_answer' AND owner_decision <> 'none'), 0), "
      "COALESCE(SUM((candidate_outcome = 'run' AND owner_decision = 'allow') OR "
      "(candidate_outcome = 'ask' AND owner_decision = 'deny')), 0), "
      "COALESCE(SUM(candidate_outcome = 'run' AND owner_decision = 'deny'), 0), "
      "COALESCE(SUM(candidate_outcome = real_outcome), 0) FROM shadow_decision WHERE candidate_id = ?1");
  if (!counts) return std::unexpected(counts.error());
  counts->bind(1, candidate_id);
  auto row = records::step(*counts);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::Storage);
  ShadowSummary s;
  s.version = (*found)->version;
  s.created_at = (*found)->created_at;
  // The order must match the columns of the SELECT, since the loop pairs them by index. A new
  // count needs a column, an entry here and a higher loop bound.
  std::uint32_t* fields[] = {&s.requests, &s.no_answer, &s.shadow_decisions, &s.agreed, &s.allowed_owner_denials,
                             &s.same_as_real};
  for (int i = 0; i < 6; ++i) {
    auto v = count32(*counts, i);
    if (!v) return std::unexpected(v.error());
    *fields[i] = *v;
  }
  return s;
}

// Counts the owner's decisions in the decision log, whichever model was in use, as a total and the
// denials within it. The shadow table plays no part.
Result<OwnerDecisionCounts> Vault::owner_decision_counts() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto counts = records::prepare(**conn,
                                 "SELECT COUNT(*), COALESCE(SUM(decision = 'deny'), 0) FROM decision_log "
                                 "WHERE decided_by = 'owner'");
  if (!counts) return std::unexpected(counts.error());
  auto row = records::step(*counts);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::Storage);
  auto owner = count32(*counts, 0);
  auto denied = count32(*counts, 1);
  if (!owner || !denied) return fail(VaultErrorKind::Storage);
  return OwnerDecisionCounts{*owner, *denied};
}

// Checks the candidate, its shadow figures and the model active before it, then writes the
// activation, the candidate's new state and the log entry in one write. A candidate that has left
// shadow mode is refused, so one candidate cannot be promoted twice in a row.
Result<ModelActivation> Vault::promote_candidate(std::int64_t candidate_id, std::uint64_t at) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (candidate_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto found = find_candidate(**conn, candidate_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(VaultErrorKind::NotFound);
  const CandidateRecord& c = **found;
  if (c.state != CandidateState::Shadow) return fail(VaultErrorKind::InvalidInput);
  auto summary = shadow_summary(candidate_id);
  if (!summary) return std::unexpected(summary.error());
  // A single owner denial that the model would have allowed blocks promotion, however high the
  // agreement. With 47 agreed of 50 decisions the ratio is 0.94. The number of decisions is tested
  // first and && stops there, so a kGateDecisions above zero keeps the divisor from being zero.
  const bool gate = summary->shadow_decisions >= kGateDecisions && summary->allowed_owner_denials == 0 &&
                    static_cast<double>(summary->agreed) / static_cast<double>(summary->shadow_decisions) >= kGateAgreement;
  if (!gate || !is_sha256(c.checkpoint_sha256)) return fail(VaultErrorKind::InvalidInput);
  auto previous = newest_activation(**conn);
  if (!previous) return std::unexpected(previous.error());
  // With no earlier activation both stay empty, which roll_back_model later reads as a return to
  // the default model.
  const std::string previous_version = *previous ? (*previous)->version : std::string();
  const std::string previous_url = *previous ? (*previous)->url : std::string();
  // The figures that passed the gate are kept with the activation, because the shadow decisions
  // behind them may be trimmed or pruned later.
  json::OrderedJson report;
  report["agreed"] = summary->agreed;
  report["allowed_owner_denials"] = summary->allowed_owner_denials;
  report["no_answer"] = summary->no_answer;
  report["requests"] = summary->requests;
  report["shadow_decisions"] = summary->shadow_decisions;
  const std::string reason = fmt::format(
      "The owner promoted model {} (candidate {}). Before: {}. Shadow mode: {} owner decisions, agreement {:.1f}%, {} "
      "owner denials that it would allow.",
      c.version, c.id, model_label(previous_version), summary->shadow_decisions,
      static_cast<double>(summary->agreed) * 100.0 / static_cast<double>(summary->shadow_decisions),
      summary->allowed_owner_denials);
  if (at > kMaxStoredU64) return fail(VaultErrorKind::Storage);
  return store::write(connection(), [&](sql::Connection& db) -> Result<ModelActivation> {
    const auto when = static_cast<std::int64_t>(at);
    // The candidate's checkpoint digest is stored in the activation itself, so activation_heads
    // can still give it after the candidate is pruned.
    auto made = insert_activation(db, when, "promote", c.version, c.url, c.id, previous_version, previous_url,
                                  json::dump_line(report), c.checkpoint_sha256);
    if (!made) return std::unexpected(made.error());
    return complete_activation(db, *made, c.id, "promoted", at, "promote model", reason);
  });
}

// Undoes the newest activation, which must be a promotion, by appending a row that points back to
// the model before it. The promotion's row is not altered.
Result<ModelActivation> Vault::roll_back_model(std::int64_t activation_id, std::uint64_t at) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto newest = newest_activation(**conn);
  if (!newest) return std::unexpected(newest.error());
  if (!*newest) return fail(VaultErrorKind::NotFound);
  const ModelActivation latest = **newest;
  // The caller names the activation it means to undo. If 8 is the newest, a request for 7 is
  // refused, so an outdated view cannot undo a later promotion. A second rollback in a row is
  // refused too, because the newest row is then a rollback.
  if (activation_id < 1 || latest.id != static_cast<std::uint64_t>(activation_id) ||
      latest.action != ActivationAction::Promote)
    return fail(VaultErrorKind::InvalidInput);
  // Finds the row just before the promotion by the highest smaller id rather than by subtracting
  // one, so a gap in the ids does no harm.
  auto targets = read_all<ModelActivation>(
      **conn, std::string(kActivationColumns) + "WHERE id < ?1 ORDER BY id DESC LIMIT 1", {activation_id}, activation_from);
  if (!targets) return std::unexpected(targets.error());
  std::optional<std::string> heads;
  // Without a previous version the default model returns, which has no digest here. If the earlier
  // row has been trimmed away, the rollback still goes ahead, with no digest recorded.
  if (!targets->empty() && !latest.previous_version.empty()) {
    auto target_heads = activation_heads(targets->front());
    if (!target_heads) return std::unexpected(target_heads.error());
    heads = *target_heads;
  }
  const std::string reason = "The owner rolled back model " + model_label(latest.version) + " to " +
                             model_label(latest.previous_version) + ".";
  if (at > kMaxStoredU64) return fail(VaultErrorKind::Storage);
  return store::write(connection(), [&](sql::Connection& db) -> Result<ModelActivation> {
    const auto when = static_cast<std::int64_t>(at);
    // Current and previous change places: if B was promoted over A, the new row has version A and
    // previous version B. The candidate id remains that of B, the model being left, and
    // complete_activation marks that candidate as rolled back.
    auto made = insert_activation(db, when, "rollback", latest.previous_version, latest.previous_url,
                                  latest.candidate_id, latest.version, latest.url, "{}", heads);
    if (!made) return std::unexpected(made.error());
    return complete_activation(db, *made, latest.candidate_id, "rolled_back", at, "roll back model", reason);
  });
}

Result<std::vector<ModelActivation>> Vault::model_activations(std::uint64_t limit) {
  if (limit > kMaxStoredU64) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return read_all<ModelActivation>(**conn, std::string(kActivationColumns) + "ORDER BY id DESC LIMIT ?1",
                                   {static_cast<std::int64_t>(limit)}, activation_from);
}

// A rollback row counts as well, since it names the model returned to. An empty optional means no
// activation is recorded.
Result<std::optional<ModelActivation>> Vault::active_model() {
  auto list = model_activations(1);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<ModelActivation>();
  return std::optional<ModelActivation>(std::move(list->front()));
}

// Finds the checkpoint digest that belongs to an activation: the one stored in the row if there is
// one, otherwise that of its candidate.
Result<std::optional<std::string>> Vault::activation_heads(const ModelActivation& activation) {
  if (activation.heads_sha256) return activation.heads_sha256;
  // A rollback's candidate id names the model that was left, so its digest would belong to the
  // wrong model. Without a url or a candidate there is nothing to look up either.
  if (activation.url.empty() || activation.action == ActivationAction::Rollback || !activation.candidate_id)
    return std::optional<std::string>();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (*activation.candidate_id < 1 || *activation.candidate_id > kMaxStoredU64) return fail(VaultErrorKind::InvalidInput);
  auto found = find_candidate(**conn, static_cast<std::int64_t>(*activation.candidate_id));
  if (!found) return std::unexpected(found.error());
  // The candidate may have been pruned, or its stored digest may be malformed; both give an empty
  // optional instead of an error.
  if (*found && is_sha256((*found)->checkpoint_sha256)) return std::optional<std::string>((*found)->checkpoint_sha256);
  return std::optional<std::string>();
}

}  // namespace tovrel::vault
