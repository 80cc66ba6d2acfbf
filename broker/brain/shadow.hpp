// Which bouncer brain answers a run, and the shadow candidate that answers beside it
// without any effect on the run: the live client follows the newest model activation
// (pinned to its version and head set), a candidate in shadow mode is asked in the same
// request when its head set is on the live client's host, and one shadow decision per run
// records how the candidate's answer compares with the real outcome and the owner's.
//
// `models`, `begin` and `candidate_answer` run on the run's thread with the vault
// borrowed from the slot; `ShadowCall::finish` takes the slot's lock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/bouncer_model/client.hpp"
#include "broker/bouncer_model/model_step.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/storage/slot.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::shadow {

inline constexpr std::string_view kThisMac = "this-mac";
inline constexpr std::uint32_t kDecisionsToPromote = 100;
inline constexpr double kAgreementToPromote = 0.95;

struct Candidate {
  std::string version;
  std::optional<bouncer::ShadowPin> pin;  // only when its head set is on the live host
  std::int64_t id = 0;
};

struct Models {
  std::optional<bouncer::BouncerClient> active;
  std::optional<Candidate> candidate;
};

// The run's model step input, as the run road builds it for its own step.
struct ShadowInput {
  bouncer::ModelStepInput facts;
  bool default_production = false;
  double task_match = bouncer::kDefaultTaskMatch;
  bool direct = true;
};

using CandidateOutcome = vault::candidate::CandidateOutcome;
using OwnerDecision = vault::candidate::OwnerDecision;

class ShadowCall {
 public:
  ShadowCall(vault::SharedVaultSlot slot, vault::Epoch epoch, std::int64_t candidate_id,
             std::vector<std::pair<std::string, double>> facts, CandidateOutcome outcome)
      : slot_(std::move(slot)), epoch_(epoch), candidate_id_(candidate_id), facts_(std::move(facts)), outcome_(outcome) {}

  CandidateOutcome candidate_outcome() const { return outcome_; }
  // Records the shadow decision while the same vault session is open; drops it otherwise.
  void finish(bool real_asked, OwnerDecision owner) &&;

 private:
  vault::SharedVaultSlot slot_;
  vault::Epoch epoch_;
  std::int64_t candidate_id_;
  std::vector<std::pair<std::string, double>> facts_;
  CandidateOutcome outcome_;
};

// Never fails: what cannot be read is left out.
Models models(vault::Vault& vault, const std::optional<bouncer::BouncerClient>& client);
// The normalised base URL of a remote brain host's client, else "this-mac".
std::string host_key(const bouncer::BouncerClient& client);
CandidateOutcome candidate_answer(const std::optional<bouncer::VerdictResult>& answers, const ShadowInput& input);
ShadowCall begin(vault::SharedVaultSlot slot, const vault::Epoch& epoch, std::int64_t candidate_id,
                 const std::optional<bouncer::VerdictResult>& answers, const ShadowInput& input);

// Why a candidate with these shadow counts may not be promoted yet, or nothing.
std::optional<std::string> promotion_refusal(const vault::candidate::ShadowSummary& summary);
// The owner's name of a host: "the bouncer brain on this computer" or "the bouncer brain server {}".
std::string host_phrase(std::string_view key);
// A sentence when the candidate's head set is not on the host, or nothing.
std::optional<std::string> placement_refusal(const vault::candidate::CandidateRecord& candidate, std::string_view key);

// The owner-facing sentence of a vault failure while changing the bouncer brain.
std::string vault_message(vault::VaultErrorKind kind);
// Why an owner proof does not confirm this action on the vault of this epoch, or nothing.
std::optional<std::string> proof_refusal(const approvals::owner_auth::OwnerProof& proof,
                                         const approvals::owner_auth::OwnerAction& action, const vault::Epoch& epoch);
// The host key of the hosting choice: its normalised URL, or "this-mac" without one.
vault::Result<std::string> hosting_key(vault::Vault& vault);

// Moves a candidate that earned it from shadow mode to active, with the owner's proof of
// that promotion; the new activation or the sentence why nothing changed.
Expected<vault::candidate::ModelActivation, std::string> promote(vault::Vault& vault, std::int64_t candidate_id,
                                                                 approvals::owner_auth::OwnerProof proof,
                                                                 std::uint64_t now);
// Undoes the newest activation when it is a promotion, with the owner's proof.
Expected<vault::candidate::ModelActivation, std::string> roll_back(vault::Vault& vault, std::int64_t activation_id,
                                                                   approvals::owner_auth::OwnerProof proof,
                                                                   std::uint64_t now);

}  // namespace tovrel::broker::shadow
