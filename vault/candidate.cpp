/*
 * Decodes rows of the candidate and activation tables into checked records, finds single records
 * by id and keeps the tables small. Reading takes two steps: a "_row" function copies the columns
 * by position, then a "_from" function refuses values outside the rules. Ids and times are
 * unsigned in the records but signed in SQLite, so their range is checked in both directions.
 * finish_activation logs the owner's activity and trims two tables, while prune_candidates is a
 * separate call. The text checks at the end touch no database.
 */
#include "vault/candidate.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "common/text.hpp"
#include "vault/record_sql.hpp"

namespace tovrel::vault::candidate {
namespace {

// Position i holds the text of the state with value i, and both conversions depend on it: Replaced
// is 2 and gives "replaced". A new state must take the same place here and in the enum. Rows store
// these words, so a renamed one would make existing rows fail to decode.
constexpr std::array<std::string_view, 4> kStates = {"shadow", "promoted", "replaced", "rolled_back"};
// SQLite integers are signed 64-bit; a larger unsigned value would turn negative in the casts
// below.
constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Starts at 33, so the space (32) is refused along with control characters and bytes beyond ASCII.
bool printable(char c) { return c >= 33 && c <= 126; }

}  // namespace

std::string_view state_text(CandidateState state) { return kStates[static_cast<std::size_t>(state)]; }

std::optional<CandidateState> parse_state(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == text) return static_cast<CandidateState>(i);
  return std::nullopt;
}

// The indexes 0 to 12 follow the order of kCandidateColumns, and both must change together.
RawCandidate candidate_row(const sql::Statement& row) {
  RawCandidate r;
  r.id = row.column_int(0);
  r.version = row.column_text(1);
  r.url = row.column_text(2);
  r.checkpoint = row.column_text(3);
  r.checkpoint_sha256 = row.column_text(4);
  r.created_at = row.column_int(5);
  r.state = row.column_text(6);
  r.ended_at = row.column_optional_int(7);
  r.report = row.column_text(8);
  r.origin = row.column_text(9);
  r.job_host = row.column_optional_text(10);
  r.job_id = row.column_optional_text(11);
  r.uploaded_to = row.column_optional_text(12);
  return r;
}

Result<CandidateRecord> candidate_from(const RawCandidate& raw) {
  const auto state = parse_state(raw.state);
  // Has to come before the casts to unsigned: a stored -1 would otherwise become
  // 18446744073709551615.
  if (raw.id < 1 || raw.created_at < 0 || !state || (raw.ended_at && *raw.ended_at < 0))
    return fail(VaultErrorKind::Storage);
  CandidateOrigin origin;
  // A remote job needs both host and job id. For "local" the two columns are ignored, even when
  // they are set.
  if (raw.origin == "remote_job") {
    if (!raw.job_host || !raw.job_id) return fail(VaultErrorKind::Storage);
    origin.remote_job = CandidateOrigin::RemoteJob{*raw.job_host, *raw.job_id};
  } else if (raw.origin != "local") {
    return fail(VaultErrorKind::Storage);
  }
  CandidateRecord c;
  c.id = static_cast<std::uint64_t>(raw.id);
  c.version = raw.version;
  c.url = raw.url;
  c.checkpoint = raw.checkpoint;
  c.checkpoint_sha256 = raw.checkpoint_sha256;
  c.created_at = static_cast<std::uint64_t>(raw.created_at);
  c.state = *state;
  if (raw.ended_at) c.ended_at = static_cast<std::uint64_t>(*raw.ended_at);
  c.report = raw.report;
  c.origin = std::move(origin);
  c.uploaded_to = raw.uploaded_to;
  return c;
}

// The indexes 0 to 9 follow the order of kActivationColumns.
RawActivation activation_row(const sql::Statement& row) {
  RawActivation r;
  r.id = row.column_int(0);
  r.at = row.column_int(1);
  r.action = row.column_text(2);
  r.version = row.column_text(3);
  r.url = row.column_text(4);
  r.candidate_id = row.column_optional_int(5);
  r.previous_version = row.column_text(6);
  r.previous_url = row.column_text(7);
  r.report = row.column_text(8);
  r.heads_sha256 = row.column_optional_text(9);
  return r;
}

Result<ModelActivation> activation_from(const RawActivation& raw) {
  // An absent candidate id is fine, but a present one must be at least 1.
  if (raw.id < 1 || raw.at < 0 || (raw.action != "promote" && raw.action != "rollback") ||
      (raw.candidate_id && *raw.candidate_id < 1))
    return fail(VaultErrorKind::Storage);
  ModelActivation a;
  a.id = static_cast<std::uint64_t>(raw.id);
  a.at = static_cast<std::uint64_t>(raw.at);
  // Only two words pass the check above, so whatever is not "promote" is "rollback".
  a.action = raw.action == "promote" ? ActivationAction::Promote : ActivationAction::Rollback;
  a.version = raw.version;
  a.url = raw.url;
  if (raw.candidate_id) a.candidate_id = static_cast<std::uint64_t>(*raw.candidate_id);
  a.previous_version = raw.previous_version;
  a.previous_url = raw.previous_url;
  a.report = raw.report;
  a.heads_sha256 = raw.heads_sha256;
  return a;
}

// Tells three outcomes apart: an error for a failed query or a damaged row, an empty optional for
// no such row, and the record.
Result<std::optional<CandidateRecord>> find_candidate(sql::Connection& conn, std::uint64_t id) {
  // No row can have such an id, so the answer is "not found" rather than an error.
  if (id > kMaxStored) return std::optional<CandidateRecord>();
  auto stmt = records::prepare(conn, fmt::format("SELECT {} FROM model_candidate WHERE id = ?1", kCandidateColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(id));
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CandidateRecord>();
  auto record = candidate_from(candidate_row(*stmt));
  if (!record) return std::unexpected(record.error());
  return std::optional<CandidateRecord>(std::move(*record));
}

Result<std::optional<ModelActivation>> find_activation(sql::Connection& conn, std::uint64_t id) {
  // As in find_candidate, an id beyond the signed range is simply not found.
  if (id > kMaxStored) return std::optional<ModelActivation>();
  auto stmt = records::prepare(conn, fmt::format("SELECT {} FROM model_activation WHERE id = ?1", kActivationColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(id));
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ModelActivation>();
  auto record = activation_from(activation_row(*stmt));
  if (!record) return std::unexpected(record.error());
  return std::optional<ModelActivation>(std::move(*record));
}

Status prune_candidates(sql::Connection& conn) {
  // IS NOT matters here: without an activation that names a candidate the subquery is NULL, and
  // "id <> NULL" would select nothing, while "id IS NOT NULL" holds. The 50 newest are those with
  // the highest ids, shadows included. With ids 1 to 60, 11 to 60 stay, and of 1 to 10 those go
  // that are neither in shadow nor named by the newest such activation.
  auto select = records::prepare(
      conn,
      "SELECT id FROM model_candidate WHERE state <> 'shadow' "
      "AND id IS NOT (SELECT candidate_id FROM model_activation WHERE candidate_id IS NOT NULL ORDER BY id DESC LIMIT 1) "
      "AND id NOT IN (SELECT id FROM model_candidate ORDER BY id DESC LIMIT ?1) ORDER BY id");
  if (!select) return std::unexpected(select.error());
  select->bind(1, kKeptCandidates);
  // The ids are collected first, so the table is not changed while the select is still stepping
  // through it.
  std::vector<std::int64_t> doomed;
  for (;;) {
    auto row = records::step(*select);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    doomed.push_back(select->column_int(0));
  }
  auto shadows = records::prepare(conn, "DELETE FROM shadow_decision WHERE candidate_id = ?1");
  auto candidates = records::prepare(conn, "DELETE FROM model_candidate WHERE id = ?1");
  if (!shadows) return std::unexpected(shadows.error());
  if (!candidates) return std::unexpected(candidates.error());
  for (const std::int64_t id : doomed) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so each round starts
    // with a reset; in the first it has no effect.
    if (!shadows->reset() || !candidates->reset()) return fail(VaultErrorKind::Storage);
    // The decisions go before their candidate, so at no point does one refer to a deleted row.
    shadows->bind(1, id);
    if (auto done = records::run(*shadows); !done) return done;
    candidates->bind(1, id);
    if (auto done = records::run(*candidates); !done) return done;
  }
  return {};
}

// Does not insert the activation itself, only the activity entry about it.
Status finish_activation(sql::Connection& conn, std::uint64_t at, std::string_view operation,
                         std::string_view reason) {
  if (at > kMaxStored) return fail(VaultErrorKind::Storage);
  auto insert = records::prepare(conn,
                                 "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                                 "VALUES (?1, NULL, 'Owner', NULL, ?2, 'allow', ?3)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, static_cast<std::int64_t>(at)).bind(2, cut(operation, kOperationBytes)).bind(3, cut(reason, kReasonBytes));
  if (auto done = records::run(*insert); !done) return done;
  // Trimming comes after the insert, so the new entry counts among the 500 that are kept.
  if (auto done = records::keep_newest(conn, "activity", kKeptActivity); !done) return done;
  return records::keep_newest(conn, "model_activation", kKeptActivations);
}

// Controls are removed before the cut so they do not use up the limit: "a", a tab and "bcd" cut to
// 3 bytes give "abc".
std::string cut(std::string_view text, std::size_t max_bytes) {
  const std::string clean = tovrel::text::remove_controls(text);
  return std::string(tovrel::text::cut_to(clean, max_bytes));
}

std::string model_label(std::string_view version) {
  return version.empty() ? std::string("the default model") : std::string(version);
}

bool valid_host_key(std::string_view text) {
  if (text == "this-mac") return true;
  return text.size() >= 8 && text.size() <= 200 && text.starts_with("https://") && !text.ends_with('/') &&
         std::all_of(text.begin(), text.end(), printable);
}

bool valid_model_version(std::string_view text) {
  // Written as explicit ranges, so the result does not depend on the locale as std::isalnum would.
  // The empty version, which model_label accepts as the default model, is refused here.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
bool is_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tovrel::vault::candidate
