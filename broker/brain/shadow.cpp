/*
 * Runs a candidate model beside the active one and decides when it may take over. `models` picks
 * the active client and the shadow candidate; `begin` turns the candidate's answers into run or
 * ask, and `finish` stores that next to the real outcome and the owner's decision. `promote`
 * judges the summary of these stored comparisons, and `roll_back` reverses a promotion. Both need
 * an owner proof for exactly that action in the current vault session. The host key ties the parts
 * together: a candidate counts only on the host recorded in its `uploaded_to`.
 */
#include "broker/brain/shadow.hpp"

#include <cmath>

#include <fmt/format.h>

#include "broker/decide/decide.hpp"
#include "broker/learned_answers/learning.hpp"
#include "vault/learning_store/bouncer_host.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::shadow {

// Gives the same string that placement stores in `uploaded_to`, so the two can be compared
// directly. Any client that is not remote maps to one fixed key, whatever its port.
std::string host_key(const bouncer::BouncerClient& client) {
  return client.is_remote() ? client.address() : std::string(kThisMac);
}

// Leaves `active` empty when the activations cannot be read or the head set of the newest one is
// not found, instead of falling back to a client that expects no particular model.
Models models(vault::Vault& vault, const std::optional<bouncer::BouncerClient>& client) {
  Models out;
  auto newest = vault.model_activations(1);
  if (newest) {
    if (newest->empty()) {
      out.active = client;
    } else {
      const auto& activation = newest->front();
      // An activation with neither a URL nor a head set asks for nothing special, so the client is
      // used as it is, just as when there is no activation.
      if (activation.url.empty() && !activation.heads_sha256) {
        out.active = client;
      } else if (client) {
        auto heads = vault.activation_heads(activation);
        // The client is bound to both version and head hash, so an answer is expected from exactly
        // the activated model.
        if (heads && *heads) out.active = client->expect_model(activation.version).expect_heads(**heads);
      }
    }
  }
  auto candidate = vault.shadow_candidate();
  if (!candidate || !*candidate) return out;
  const auto& record = **candidate;
  Candidate c{record.version, std::nullopt, static_cast<std::int64_t>(record.id)};
  if (client && record.uploaded_to && *record.uploaded_to == host_key(*client)) {
    c.pin = bouncer::ShadowPin::make(record.checkpoint_sha256, record.version);
  }
  out.candidate = std::move(c);
  return out;
}

CandidateOutcome candidate_answer(const std::optional<bouncer::VerdictResult>& answers, const ShadowInput& input) {
  // Covers both a request that was not made and one that failed; neither may count as run or ask.
  if (!answers || !answers->has_value()) return CandidateOutcome::NoAnswer;
  const auto outcome = [](const bouncer::ModelOutcome& o) { return o.ask ? CandidateOutcome::Ask : CandidateOutcome::Run; };
  if (input.direct) return outcome(bouncer::model_step(*answers, input.facts, input.default_production, input.task_match));
  // An outcome fixed by the facts alone comes before the model, so the candidate is credited with
  // that and its answers are not used. Direct input skips this step and keeps its own
  // `default_production`.
  if (auto before = bouncer::before_model(input.facts)) return outcome(*before);
  return outcome(bouncer::model_step(*answers, input.facts, false, input.task_match));
}

// Computes the outcome now but writes nothing, since the owner's decision is not known yet.
// Missing answers still give a call, with no facts and the outcome NoAnswer.
ShadowCall begin(vault::SharedVaultSlot slot, const vault::Epoch& epoch, std::int64_t candidate_id,
                 const std::optional<bouncer::VerdictResult>& answers, const ShadowInput& input) {
  std::vector<std::pair<std::string, double>> facts;
  if (answers && answers->has_value()) {
    for (const auto& f : (*answers)->answers) facts.emplace_back(f.name, f.yes);
  }
  return ShadowCall(std::move(slot), epoch, candidate_id, std::move(facts), candidate_answer(answers, input));
}

void ShadowCall::finish(bool real_asked, OwnerDecision owner) && {
  if (!slot_) return;
  {
    auto guard = decide::lock(slot_);
    auto* vault = slot_->usable();
    // The vault may have been locked or replaced since `begin`. A different epoch means another
    // session, and the comparison is dropped rather than written there.
    if (vault != nullptr && vault->epoch() == epoch_) {
      vault::candidate::ShadowEntry entry;
      entry.candidate_id = candidate_id_;
      entry.at = learning::now();
      entry.real_asked = real_asked;
      entry.candidate = outcome_;
      entry.owner = owner;
      for (const auto& [name, p] : facts_) {
        // NaN and infinite values are left out one by one; the rest of the entry is still stored.
        if (std::isfinite(p)) entry.facts.emplace_back(name, p);
      }
      std::sort(entry.facts.begin(), entry.facts.end());
      // A candidate that left shadow mode, or a full store, only loses this comparison.
      (void)vault->record_shadow(entry);
    }
  }
  // Marks the call as finished, so a second `finish` returns at once. It stands after the block so
  // that the guard lets go of the lock before this share of the slot is given up.
  slot_.reset();
}

// Gathers every reason rather than stopping at the first, so the owner sees all that is lacking in
// one text.
std::optional<std::string> promotion_refusal(const vault::candidate::ShadowSummary& summary) {
  std::vector<std::string> reasons;
  const auto decided = summary.shadow_decisions;
  if (decided < kDecisionsToPromote) {
    reasons.push_back(fmt::format("It has {} of {} owner decisions in shadow mode.", decided, kDecisionsToPromote));
  }
  std::optional<std::string> agreement;
  // With no decisions the share would be 0 divided by 0, so it is reported as not known. Otherwise
  // 45 agreed of 50 decided gives 0.9, shown as "90.0%" if that is too low.
  if (decided == 0) {
    agreement = "not known";
  } else {
    const double share = static_cast<double>(summary.agreed) / static_cast<double>(decided);
    if (!(share >= kAgreementToPromote)) agreement = fmt::format("{:.1f}%", share * 100);
  }
  if (agreement) {
    reasons.push_back(fmt::format("Its agreement with you is {}, and promotion needs {:.0f}%.", *agreement,
                                  kAgreementToPromote * 100));
  }
  // A single such request blocks promotion, however high the agreement is.
  if (summary.allowed_owner_denials > 0) {
    reasons.push_back(fmt::format("It would allow {} request(s) that you denied. Promotion needs zero.",
                                  summary.allowed_owner_denials));
  }
  if (reasons.empty()) return std::nullopt;
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? "" : " ") + r;
  return out;
}

std::string host_phrase(std::string_view key) {
  return key == kThisMac ? std::string("the bouncer brain on this computer") : fmt::format("the bouncer brain server {}", key);
}

// The key must come from `host_key` or `hosting_key`; the comparison is exact, so a head set on
// another host counts as not placed.
std::optional<std::string> placement_refusal(const vault::candidate::CandidateRecord& candidate, std::string_view key) {
  if (candidate.uploaded_to && *candidate.uploaded_to == key) return std::nullopt;
  return fmt::format("Its head set is not on {} yet, so it gives no shadow answers there. Tovrel uploads it first.",
                     host_phrase(key));
}

std::string vault_message(vault::VaultErrorKind kind) {
  switch (kind) {
    case vault::VaultErrorKind::Locked: return "The vault is locked.";
    case vault::VaultErrorKind::NotFound: return "The vault has no such brain record.";
    default: return "The vault did not change the bouncer brain.";
  }
}

// A vault with no stored host means this computer. A read error is passed on instead, so that it
// is not mistaken for that default.
vault::Result<std::string> hosting_key(vault::Vault& vault) {
  auto host = vault.bouncer_host(false);
  if (!host) return std::unexpected(host.error());
  if (*host && (*host)->kind != vault::bouncer_host::HostKind::ThisMac) return (*host)->url;
  return std::string(kThisMac);
}

std::optional<std::string> proof_refusal(const approvals::owner_auth::OwnerProof& proof,
                                         const approvals::owner_auth::OwnerAction& action, const vault::Epoch& epoch) {
  auto checked = proof.check(action, epoch);
  if (checked) return std::nullopt;
  switch (checked.error()) {
    case approvals::owner_auth::ProofRefusal::OtherAction:
      return "The owner check was for another action. Tovrel did nothing.";
    case approvals::owner_auth::ProofRefusal::OtherSession:
      return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    // Leaves the switch for the sentence after it, which therefore also answers any refusal
    // without a case of its own.
    case approvals::owner_auth::ProofRefusal::Stale: break;
  }
  return "The owner check is too old. Confirm again. Tovrel did nothing.";
}

namespace {

namespace owner = approvals::owner_auth;

std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// Everything before `promote_candidate` only reads, so a refusal at any step leaves the vault
// unchanged. The candidate is looked up before the proof is checked because the expected action
// contains its version.
Expected<vault::candidate::ModelActivation, std::string> promote(vault::Vault& vault, std::int64_t candidate_id,
                                                                 owner::OwnerProof proof, std::uint64_t now) {
  if (vault.is_locked()) return refused("The vault is locked.");
  // Stops zero and negative ids before the cast to an unsigned number below, where -1 would become
  // a huge id.
  if (candidate_id < 1) return refused("The vault did not change the bouncer brain.");
  auto conn = vault.connection();
  if (!conn) return refused(vault_message(conn.error().kind()));
  auto found = vault::candidate::find_candidate(**conn, candidate_id);
  if (!found) return refused(vault_message(found.error().kind()));
  if (!*found) return refused("The vault has no such candidate brain.");
  const auto& candidate = **found;
  const owner::OwnerAction expected = owner::act::PromoteModel{candidate.version, static_cast<std::uint64_t>(candidate_id)};
  if (auto refusal = proof_refusal(proof, expected, vault.epoch())) return refused(std::move(*refusal));
  if (candidate.state != vault::candidate::CandidateState::Shadow) {
    return refused(fmt::format("Not promoted. The candidate {} is not in shadow mode.", candidate.version));
  }
  auto summary = vault.shadow_summary(candidate_id);
  if (!summary) return refused(vault_message(summary.error().kind()));
  if (auto refusal = promotion_refusal(*summary)) return refused(fmt::format("Not promoted. {}", *refusal));
  // Placement is judged against the host stored in the vault, not a live client, so promotion
  // sends no request.
  auto key = hosting_key(vault);
  if (!key) return refused(vault_message(key.error().kind()));
  if (auto refusal = placement_refusal(candidate, *key)) return refused(fmt::format("Not promoted. {}", *refusal));
  auto activation = vault.promote_candidate(candidate_id, now);
  if (!activation) return refused(vault_message(activation.error().kind()));
  return std::move(*activation);
}

Expected<vault::candidate::ModelActivation, std::string> roll_back(vault::Vault& vault, std::int64_t activation_id,
                                                                   owner::OwnerProof proof, std::uint64_t now) {
  const owner::OwnerAction expected = owner::act::RollBackModel{static_cast<std::uint64_t>(activation_id)};
  if (auto refusal = proof_refusal(proof, expected, vault.epoch())) return refused(std::move(*refusal));
  auto activation = vault.roll_back_model(activation_id, now);
  if (!activation) {
    const auto kind = activation.error().kind();
    // Both kinds mean that this activation cannot be undone now, so they share one sentence. The
    // vault itself decides this; nothing is checked beforehand except the proof.
    if (kind == vault::VaultErrorKind::NotFound || kind == vault::VaultErrorKind::InvalidInput) {
      return refused("Not rolled back. The newest brain change is not this promotion.");
    }
    return refused(vault_message(kind));
  }
  return std::move(*activation);
}

}  // namespace tovrel::broker::shadow
