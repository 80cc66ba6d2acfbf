// Model candidates (a fine-tuned or remotely trained bouncer model that first decides in
// shadow beside the active one), their promotions and roll-backs, and the small checks on
// versions, host keys and digests that the bouncer model code applies.
//
// Functions taking a connection run inside the caller's transaction on the vault (under
// the vault slot's mutex). Every database failure and every row that does not decode is
// Storage. Values are plain and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::candidate {

inline constexpr std::int64_t kKeptCandidates = 50;
inline constexpr std::int64_t kKeptActivations = 100;
inline constexpr std::int64_t kKeptActivity = 500;
inline constexpr std::size_t kOperationBytes = 64;
inline constexpr std::size_t kReasonBytes = 700;

enum class CandidateState : std::uint8_t { Shadow, Promoted, Replaced, RolledBack };
enum class ActivationAction : std::uint8_t { Promote, Rollback };

std::string_view state_text(CandidateState state);
std::optional<CandidateState> parse_state(std::string_view text);

struct CandidateOrigin {
  // Absent for a local candidate.
  struct RemoteJob {
    std::string host;
    std::string job_id;
    friend bool operator==(const RemoteJob&, const RemoteJob&) = default;
  };
  std::optional<RemoteJob> remote_job;
  friend bool operator==(const CandidateOrigin&, const CandidateOrigin&) = default;
};

struct CandidateRecord {
  std::uint64_t id = 0;
  std::string version;
  std::string url;
  std::string checkpoint;
  std::string checkpoint_sha256;
  std::uint64_t created_at = 0;
  CandidateState state = CandidateState::Shadow;
  std::optional<std::uint64_t> ended_at;
  std::string report;
  CandidateOrigin origin;
  std::optional<std::string> uploaded_to;
  friend bool operator==(const CandidateRecord&, const CandidateRecord&) = default;
};

struct ModelActivation {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  ActivationAction action = ActivationAction::Promote;
  std::string version;
  std::string url;
  std::optional<std::uint64_t> candidate_id;
  std::string previous_version;
  std::string previous_url;
  std::string report;
  std::optional<std::string> heads_sha256;
  friend bool operator==(const ModelActivation&, const ModelActivation&) = default;
};

inline constexpr std::string_view kCandidateColumns =
    "id, version, url, checkpoint, checkpoint_sha256, created_at, state, ended_at, report, origin, job_host, job_id, "
    "uploaded_to";
inline constexpr std::string_view kActivationColumns =
    "id, at, action, version, url, candidate_id, previous_version, previous_url, report, heads_sha256";

// One row as read, before any check.
struct RawCandidate {
  std::int64_t id = 0;
  std::string version, url, checkpoint, checkpoint_sha256;
  std::int64_t created_at = 0;
  std::string state;
  std::optional<std::int64_t> ended_at;
  std::string report;
  std::string origin;
  std::optional<std::string> job_host, job_id, uploaded_to;
};

struct RawActivation {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string action, version, url;
  std::optional<std::int64_t> candidate_id;
  std::string previous_version, previous_url, report;
  std::optional<std::string> heads_sha256;
};

// Rows selected with kCandidateColumns / kActivationColumns.
RawCandidate candidate_row(const sql::Statement& row);
Result<CandidateRecord> candidate_from(const RawCandidate& raw);
RawActivation activation_row(const sql::Statement& row);
Result<ModelActivation> activation_from(const RawActivation& raw);

Result<std::optional<CandidateRecord>> find_candidate(sql::Connection& conn, std::uint64_t id);
Result<std::optional<ModelActivation>> find_activation(sql::Connection& conn, std::uint64_t id);

// Deletes, with their shadow decisions, the candidates that are not in shadow, not the
// candidate of the newest activation that names one, and not among the 50 newest.
Status prune_candidates(sql::Connection& conn);
// Records the owner activity of a promotion or roll-back and trims the activity (500) and
// activation (100) tables.
Status finish_activation(sql::Connection& conn, std::uint64_t at, std::string_view operation,
                         std::string_view reason);

// Control characters dropped, then cut to `max_bytes` at a character boundary.
std::string cut(std::string_view text, std::size_t max_bytes);
// The version, or "the default model" for none.
std::string model_label(std::string_view version);
// "this-mac", or an "https://" address of 8 to 200 printable bytes without a final "/".
bool valid_host_key(std::string_view text);
// 1 to 64 ASCII letters, digits, "+", "-", "." or "_".
bool valid_model_version(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool is_sha256(std::string_view text);

}  // namespace tovrel::vault::candidate
