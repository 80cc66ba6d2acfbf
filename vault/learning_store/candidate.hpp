// Candidate decision models and the history of which model is active. A candidate first
// runs in shadow mode beside the real bouncer; the owner may then promote it when its
// shadow record passes a fixed gate, and roll the newest promotion back. Vault operations
// are declared in vault/vault.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::candidate {

inline constexpr std::int64_t kKeptShadowDecisions = 20'000;
inline constexpr std::int64_t kShadowTrimEvery = 64;
inline constexpr std::int64_t kKeptCandidates = 50;
inline constexpr std::int64_t kKeptActivations = 100;
inline constexpr std::uint32_t kGateDecisions = 100;
inline constexpr double kGateAgreement = 0.95;

enum class CandidateState { Shadow, Promoted, Replaced, RolledBack };

struct CandidateOrigin {
  // Absent for a locally trained candidate; (host key, job id) of a remote training job.
  std::optional<std::pair<std::string, std::string>> remote_job;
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
};

struct NewCandidate {
  std::string version;
  std::string url;
  std::string checkpoint;
  std::string checkpoint_sha256;
  std::string report;
};

enum class CandidateOutcome { Run, Ask, NoAnswer };
enum class OwnerDecision { Allow, Deny, None };

struct ShadowEntry {
  std::int64_t candidate_id = 0;
  std::uint64_t at = 0;
  bool real_asked = false;
  CandidateOutcome candidate = CandidateOutcome::NoAnswer;
  OwnerDecision owner = OwnerDecision::None;
  std::vector<std::pair<std::string, double>> facts;
};

struct ShadowSummary {
  std::string version;
  std::uint64_t created_at = 0;
  std::uint32_t requests = 0;
  std::uint32_t no_answer = 0;
  std::uint32_t shadow_decisions = 0;
  std::uint32_t agreed = 0;
  std::uint32_t allowed_owner_denials = 0;
  std::uint32_t same_as_real = 0;
  friend bool operator==(const ShadowSummary&, const ShadowSummary&) = default;
};

struct OwnerDecisionCounts {
  std::uint32_t owner = 0;
  std::uint32_t denied = 0;
  friend bool operator==(const OwnerDecisionCounts&, const OwnerDecisionCounts&) = default;
};

enum class ActivationAction { Promote, Rollback };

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
};

bool is_sha256(std::string_view text);
bool valid_model_version(std::string_view text);
bool valid_host_key(std::string_view text);
// The version, or "the default model" when it is empty.
std::string model_label(std::string_view version);

Result<std::optional<CandidateRecord>> find_candidate(sql::Connection& conn, std::int64_t id);
Result<std::optional<ModelActivation>> find_activation(sql::Connection& conn, std::int64_t id);
// Deletes old candidates (not shadow, not named by the newest naming activation, not among
// the 50 newest) with their shadow decisions.
Status prune_candidates(sql::Connection& conn);
// The owner's activity row of a promotion or roll-back, then the log trims.
Status finish_activation(sql::Connection& conn, std::uint64_t at, std::string_view operation, std::string_view reason);

}  // namespace tovrel::vault::candidate
