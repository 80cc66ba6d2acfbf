// The owner's answers to waiting runs: approvals that need a fresh owner proof naming the
// exact run, and denials. Every check runs under the queue's state lock, and a failed check
// records nothing.
#include <algorithm>
#include <set>

#include "broker/approval_queue/queue.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/agent_records/exceptions.hpp"

namespace tovrel::broker::approvals {
namespace {

// Environments the owner may set while approving.
constexpr std::uint8_t kDevelopment = 1;
// These two are the values classify_and_approve accepts; 0 and 2, for example, are refused.
constexpr std::uint8_t kProduction = 3;

// The run and settle kind of an approval action; nothing for any other action.
struct ApprovalTarget {
  // Points into the action it was made from, so that action must outlive this target. approve
  // keeps the proof as its own parameter for that reason.
  const PendingRun* run;
  SettleKind kind;
};

// An action that is not listed gives nothing, and approve then answers WrongAction.
// ClassifyAndApprove and MarkDevelopment are among those, because classify_and_approve handles
// them.
std::optional<ApprovalTarget> approval_target(const ApprovalAction& action) {
  using namespace actions;
  if (const auto* a = std::get_if<ApproveRun>(&action)) return ApprovalTarget{&a->run, SettleKind::ApproveOnce};
  if (const auto* a = std::get_if<RememberRun>(&action)) return ApprovalTarget{&a->run, SettleKind::ApproveRemember};
  if (const auto* a = std::get_if<ApproveFirstUse>(&action)) return ApprovalTarget{&a->run, SettleKind::ApproveFolderGrant};
  if (const auto* a = std::get_if<ApproveForAllAgents>(&action)) return ApprovalTarget{&a->run, SettleKind::ApproveInProject};
  if (const auto* a = std::get_if<AllowProduction>(&action)) return ApprovalTarget{&a->run, SettleKind::AllowProduction};
  // The run itself is settled like a single approval; what it permits later travels separately in
  // the EvaluationChoice.
  if (const auto* a = std::get_if<ApproveWithEvaluation>(&action)) return ApprovalTarget{&a->run, SettleKind::ApproveOnce};
  return std::nullopt;
}

bool offers(const QuestionInfo& question, const AnswerKind& answer) {
  return std::find(question.valid_answers.begin(), question.valid_answers.end(), answer) != question.valid_answers.end();
}

// Follows the order of the question's items, so of several unconfirmed items only the front one
// can be classified.
std::optional<std::uint64_t> first_unconfirmed(const QuestionInfo& question) {
  for (const auto& item : question.items) {
    if (item.unconfirmed) return item.id;
  }
  return std::nullopt;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new error lacks its sentence. The final
// return serves values outside the enumeration.
std::string_view message(ApproveError error) {
  switch (error) {
    case ApproveError::WrongAction: return "The owner check was for another action. Nothing was approved.";
    case ApproveError::StaleCheck: return "The owner check is too old. Confirm again. Nothing was approved.";
    case ApproveError::NotWaiting: return "The run no longer waits. Nothing was approved.";
    case ApproveError::Changed:
      return "The request changed after you saw it. Nothing was approved. Review the request again.";
    case ApproveError::NoPattern: return "This run cannot teach a pattern. Nothing was approved. Use \"Approve once\".";
    case ApproveError::NoEvaluation:
      return "This run cannot authorize future evaluation. Nothing was approved. Use \"Allow once\".";
    case ApproveError::NoFolderGrant:
      return "This run cannot get access in a folder. Nothing was approved. Use \"Allow once\".";
    case ApproveError::DeclarationMismatch:
      return "Each new credential needs one declaration. Nothing was approved. Review the request again.";
    case ApproveError::CannotRemember:
      return "Tovrel cannot remember this answer for this run. Nothing was approved. Use \"Allow once\".";
    case ApproveError::NoProduction:
      return "This run uses no production credential. Nothing was approved. Review the request again.";
    case ApproveError::NeedsProduction: return "A production credential needs \"Allow production\". Nothing was approved.";
    case ApproveError::RunTimedOut: return "The run timed out before your answer. Nothing was approved or opened.";
    case ApproveError::RunWithdrawn:
      return "The run was withdrawn: its agent stopped waiting before your answer. Nothing was approved or opened.";
    case ApproveError::RunEnded: return "The run ended before your answer. Nothing was approved or opened.";
    case ApproveError::RunAnswered: return "The run was already answered. Nothing more was approved.";
  }
  return "Nothing was approved.";
}

// True for the errors that say the run can take no answer any more. The others do not prove that
// it still waits: approve tests the age of the proof before it looks at the run, so StaleCheck can
// also come back for a run that has ended.
bool too_late(ApproveError error) {
  return error == ApproveError::NotWaiting || error == ApproveError::RunTimedOut || error == ApproveError::RunWithdrawn ||
         error == ApproveError::RunEnded || error == ApproveError::RunAnswered;
}

// Both callers hold the queue's lock, so the two callbacks run under it as well. An absent
// callback sets no condition, which leaves the age as the only test.
bool ApprovalQueue::fresh(const ApprovalProof& proof) const {
  // A proof aged exactly kProofFreshness still passes; with a limit of 60 seconds, one of 61
  // seconds does not.
  if (Clock::now() - proof.issued_at > kProofFreshness) return false;
  if (proof.window_proof_valid && !proof.window_proof_valid()) return false;
  if (proof.window_generation_current && !proof.window_generation_current()) return false;
  return true;
}

// Works in three stages: match the proof to the run as it waits now, build the one extra choice
// that the action calls for, then settle. Each refusal returns before settle, so the run is left
// as it was and the owner can try again with a corrected proof.
std::expected<void, ApproveError> ApprovalQueue::approve(ApprovalProof proof) {
  const auto target = approval_target(proof.action);
  if (!target) return std::unexpected(ApproveError::WrongAction);
  const std::uint64_t id = target->run->id;

  std::unique_lock lock(mutex_);
  // Tested after the lock is taken, so time spent waiting for the lock counts towards the proof's
  // age.
  if (!fresh(proof)) return std::unexpected(ApproveError::StaleCheck);
  const auto question = state_.questions.find(id);
  // A run without a question record has no digest to compare here. The comparison of the whole run
  // below still applies to it.
  if (question != state_.questions.end() && question->second.request_digest != proof.request_digest) {
    return std::unexpected(ApproveError::Changed);
  }
  // Must come before the waiting run is used, because the next lines dereference that pointer
  // without a null test. It also gives the precise reason, such as RunAnswered after a denial, in
  // place of a general Changed.
  if (const auto refused = refuse_answer(id)) return std::unexpected(*refused);
  const PendingRun* waiting = waiting_run(id);
  // Compares the whole run, not just its id: a proof for "fly destroy" cannot approve a waiting
  // "fly deploy" that has the same id.
  if (*waiting != *target->run) return std::unexpected(ApproveError::Changed);

  // The action holds one alternative, so at most one of these three is filled. For the plain and
  // remembered approvals all three stay empty.
  std::optional<GrantChoice> grant;
  std::optional<ProjectChoice> project_choice;
  std::optional<EvaluationChoice> evaluation;
  using namespace actions;
  if (std::holds_alternative<RememberRun>(proof.action) && !waiting->remember) {
    return std::unexpected(ApproveError::NoPattern);
  }
  // The last argument tells answer_choice which side of the production rule applies: false here,
  // true for AllowProduction below.
  if (const auto* a = std::get_if<ApproveForAllAgents>(&proof.action)) {
    auto choice = answer_choice(*waiting, a->project, a->kind, false);
    if (!choice) return std::unexpected(choice.error());
    project_choice = std::move(*choice);
  }
  if (const auto* a = std::get_if<AllowProduction>(&proof.action)) {
    auto choice = answer_choice(*waiting, a->project, a->kind, true);
    if (!choice) return std::unexpected(choice.error());
    project_choice = std::move(*choice);
  }
  if (const auto* a = std::get_if<ApproveFirstUse>(&proof.action)) {
    auto choice = grant_choice(id, a->offer, a->declarations);
    if (!choice) return std::unexpected(choice.error());
    grant = std::move(*choice);
  }
  if (const auto* a = std::get_if<ApproveWithEvaluation>(&proof.action)) {
    // The agent's id is taken from the question record, so an evaluation cannot be approved for a
    // run that has none.
    if (question == state_.questions.end()) return std::unexpected(ApproveError::NoEvaluation);
    if (proof.session_current && !proof.session_current()) return std::unexpected(ApproveError::Changed);
    auto choice = evaluation_choice(*waiting, question->second.agent, id, a->offer, a->confirmations);
    if (!choice) return std::unexpected(choice.error());
    evaluation = std::move(*choice);
  }

  // The first change of state in this method. All choices are complete by now, so the decision is
  // recorded with them under one hold of the lock.
  settle(id, target->kind, proof.channel, std::move(grant), std::move(project_choice), std::move(evaluation));
  // wakeup_ belongs to the queue and not to one run, so waking a single thread could reach the
  // wrong waiter.
  wakeup_.notify_all();
  return {};
}

std::expected<ProjectChoice, ApproveError> ApprovalQueue::answer_choice(const PendingRun& run, const Project& project,
                                                                        ActionKind kind, bool production) const {
  const QuestionInfo& question = run.question;
  // The answer is bound to credentials, a project and an action kind, so all three must be present
  // and equal to those of the question. For a Deploy question, an answer for Change gives
  // CannotRemember.
  if (question.item_ids.empty() || !question.project || !(*question.project == project) || question.action != kind) {
    return std::unexpected(ApproveError::CannotRemember);
  }
  // The two branches mirror each other. AllowProduction on a run without a production credential
  // gives NoProduction, and ApproveForAllAgents on a run with one gives NeedsProduction. After
  // that the question must also have offered this very answer.
  if (production) {
    if (!question.production) return std::unexpected(ApproveError::NoProduction);
    if (!offers(question, AnswerKind::production(kind))) return std::unexpected(ApproveError::CannotRemember);
  } else {
    if (question.production) return std::unexpected(ApproveError::NeedsProduction);
    if (!offers(question, AnswerKind::in_project(kind))) return std::unexpected(ApproveError::CannotRemember);
  }
  return ProjectChoice{project, production, kind};
}

std::expected<GrantChoice, ApproveError> ApprovalQueue::grant_choice(
    std::uint64_t id, const FirstUseOffer& offer, const std::vector<FirstUseDeclaration>& declarations) const {
  const auto registered = state_.first_use.find(id);
  if (registered == state_.first_use.end()) return std::unexpected(ApproveError::NoFolderGrant);
  // The owner's copy must equal the registered offer in full. The lines below can therefore read
  // either of the two.
  if (!(registered->second == offer)) return std::unexpected(ApproveError::Changed);
  // An offer being registered is not enough: a folder that counts as broad is refused here even
  // when the owner saw it in the offer.
  if (folder_is_broad(offer.folder)) return std::unexpected(ApproveError::NoFolderGrant);

  // Items that already have a declaration need no new one. Both id lists are sorted and compared
  // as lists, so order does not matter but repeats do: for needed items 7 and 9, declarations 9, 7
  // pass, while 7, 7, 9 and 7 alone are mismatches.
  std::vector<std::uint64_t> needing;
  for (const auto& item : offer.items) {
    if (!item.existing) needing.push_back(item.item_id);
  }
  std::vector<std::uint64_t> declared;
  for (const auto& declaration : declarations) declared.push_back(declaration.item_id);
  std::sort(needing.begin(), needing.end());
  std::sort(declared.begin(), declared.end());
  if (needing != declared) return std::unexpected(ApproveError::DeclarationMismatch);
  return GrantChoice{offer.folder, declarations};
}

// Checks from the outside in: the offer against the registered one, the offer against the
// question, then each confirmation against its offered item. Apart from a missing offer, each
// refusal is Changed, because the owner then confirmed something other than what now waits.
std::expected<EvaluationChoice, ApproveError> ApprovalQueue::evaluation_choice(
    const PendingRun& run, std::uint64_t agent, std::uint64_t id, const EvaluationOffer& offer,
    const std::vector<EvaluationConfirmation>& confirmations) const {
  const auto registered = state_.evaluations.find(id);
  if (registered == state_.evaluations.end()) return std::unexpected(ApproveError::NoEvaluation);
  const auto changed = std::unexpected(ApproveError::Changed);
  const QuestionInfo& question = run.question;
  // The offer must also be for the agent that asked, whose id comes from the question record.
  if (!(registered->second == offer) || offer.agent != agent) return changed;
  if (!question.project || !(*question.project == offer.project) || question.action != offer.action) return changed;
  if (offer.items.empty()) return changed;

  std::set<std::uint64_t> offer_ids;
  for (const auto& item : offer.items) {
    // insert reports false for an id already in the set, so an offer that lists an item twice is
    // refused.
    if (!offer_ids.insert(item.confirmation.item_id).second) return changed;
  }
  const std::set<std::uint64_t> question_ids(question.item_ids.begin(), question.item_ids.end());
  // A set hides repeats, so its size is compared with the list's first. Question items 7, 8 match
  // offered items 8, 7, but 7, 8, 8 match nothing.
  if (question_ids.size() != question.item_ids.size() || question_ids != offer_ids) return changed;
  // Equal counts, together with the loop below that accepts each offered item once, mean that no
  // item is left unconfirmed. For items 7 and 8, the confirmations 7, 7 pass this line and fail at
  // the second insert.
  if (confirmations.size() != offer.items.size()) return changed;

  std::set<std::uint64_t> confirmed;
  for (const auto& confirmation : confirmations) {
    const auto proposed = std::find_if(offer.items.begin(), offer.items.end(), [&](const EvaluationItem& item) {
      return item.confirmation.item_id == confirmation.item_id;
    });
    if (proposed == offer.items.end() || !confirmed.insert(confirmation.item_id).second) return changed;
    // Environment and risk are the owner's classification and may differ from the proposal.
    if (proposed->confirmation.revision != confirmation.revision || proposed->confirmation.hosts != confirmation.hosts) {
      return changed;
    }
  }
  // Keeps the owner's confirmations beside the registered offer, so an environment or risk changed
  // by the owner is what the choice carries.
  return EvaluationChoice{registered->second, confirmations};
}

// Approves the run once and records the environment the owner gave to its first unconfirmed item.
// Each check must pass before anything is stored, and any failure gives a plain false.
bool ApprovalQueue::classify_and_approve(const PendingRun& run, std::uint8_t environment, std::uint64_t item_id,
                                         ApprovalProof proof) {
  std::lock_guard lock(mutex_);
  // The expected action is rebuilt from the arguments and compared whole. ClassifyAndApprove does
  // not name the item, so the test against the first unconfirmed item below ties the item to the
  // run.
  const bool expected = std::holds_alternative<actions::ClassifyAndApprove>(proof.action)
                            ? proof.action == ApprovalAction(actions::ClassifyAndApprove{run, environment})
                            : proof.action == ApprovalAction(actions::MarkDevelopment{run.id, item_id});
  if (!expected) return false;

  const auto question = state_.questions.find(run.id);
  // A missing question record is a refusal here, unlike in approve, because the deadline tested
  // below is read from it.
  if (question == state_.questions.end() || question->second.request_digest != proof.request_digest || !fresh(proof)) {
    return false;
  }
  // Also refuses when the run has no unconfirmed item, since an empty optional differs from every
  // id.
  if (first_unconfirmed(run.question) != item_id) return false;
  if (environment != kDevelopment && environment != kProduction) return false;
  const PendingRun* waiting = waiting_run(run.id);
  // The run passed in was used by the checks above, so it must equal the waiting one for them to
  // count. At the exact moment of the deadline the answer is already late.
  if (waiting == nullptr || *waiting != run || Clock::now() >= question->second.deadline) return false;

  settle(run.id, SettleKind::ApproveOnce, proof.channel, std::nullopt, std::nullopt, std::nullopt);
  // Added before the lock is released, so a waiter that reads the state under the lock sees the
  // approval and its classification together.
  state_.decisions[run.id].classification = Classification{environment, item_id};
  wakeup_.notify_all();
  return true;
}

// Takes no lock while it reads state_, so the caller must hold it.
bool ApprovalQueue::correction_offered(const PendingRun& run, std::uint64_t item_id) const {
  const PendingRun* waiting = waiting_run(run.id);
  if (waiting == nullptr || *waiting != run) return false;
  const QuestionInfo& question = waiting->question;
  const bool listed = std::find(question.item_ids.begin(), question.item_ids.end(), item_id) != question.item_ids.end();
  if (!listed || !offers(question, AnswerKind{AnswerKind::Tag::CorrectEnvironment})) return false;
  // Being listed is not enough. If item 7 is confirmed and item 8 is not, the correction is
  // offered for 8 alone.
  if (first_unconfirmed(question) != item_id) return false;
  const auto keyed = state_.questions.find(run.id);
  return keyed != state_.questions.end() && Clock::now() < keyed->second.deadline;
}

// A denial needs no owner proof and so has no channel to record. False means that the run can take
// no answer, and an earlier answer stands.
bool ApprovalQueue::deny(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (refuse_answer(id)) return false;
  settle(id, SettleKind::Deny, kNoChannel, std::nullopt, std::nullopt, std::nullopt);
  wakeup_.notify_all();
  return true;
}

bool ApprovalQueue::deny_with_comment(std::uint64_t id, std::string_view comment) {
  std::lock_guard lock(mutex_);
  if (refuse_answer(id)) return false;
  settle(id, SettleKind::Deny, kNoChannel, std::nullopt, std::nullopt, std::nullopt);
  // Stored in the text form refusal_comment gives it, and before the waiters are woken; a comment
  // of blanks becomes empty.
  state_.decisions[id].comment = refusal_comment(comment);
  wakeup_.notify_all();
  return true;
}

// Refuses the run and makes the vault stricter towards its agent. False means the run could take
// no answer and the vault was not touched; an error means the vault change did not succeed or the
// run has no question record.
std::expected<bool, vault::VaultError> ApprovalQueue::deny_stricter(std::uint64_t id, StricterMode mode,
                                                                    vault::Vault& vault) {
  std::lock_guard lock(mutex_);
  if (refuse_answer(id)) return false;
  const PendingRun* waiting = waiting_run(id);
  const auto question = state_.questions.find(id);
  // Without the record the agent is unknown, so this returns with the run still unanswered.
  if (question == state_.questions.end()) return std::unexpected(vault::VaultError(vault::VaultErrorKind::InvalidInput));

  // The vault's lock is taken inside these calls, always after the queue's.
  const auto agent = static_cast<std::int64_t>(question->second.agent);
  vault::Status changed;
  if (mode == StricterMode::Disconnect) {
    changed = vault.revoke_agent(agent);
  } else {
    const auto exception = mode == StricterMode::NeverForAgent ? vault::exceptions::ExceptionKind::Never
                                                               : vault::exceptions::ExceptionKind::AlwaysAsk;
    for (const auto item : waiting->question.item_ids) {
      changed = vault.add_agent_exception(agent, static_cast<std::int64_t>(item), exception);
      // Stops at the first failure. Exceptions added for earlier items are not taken back here.
      if (!changed) break;
    }
  }

  // Comes after the vault calls because the loop reads the waiting run. It does not depend on
  // their result: the run is denied even when the vault change failed, and the error is returned
  // afterwards.
  settle(id, SettleKind::Deny, kNoChannel, std::nullopt, std::nullopt, std::nullopt);
  wakeup_.notify_all();
  if (!changed) return std::unexpected(changed.error());
  return true;
}

}  // namespace tovrel::broker::approvals
