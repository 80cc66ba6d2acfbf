/*
 * Lets a request thread register a run, block until it is decided, and return the result.
 * wait_common enters the run into state_ and loops; an answer is stored by settle as a Decision
 * under the run's id, where the waiter finds it. mutex_ guards state_, and one condition variable
 * serves all waiters, so each checks its own id after waking. Vault changes and shutdown reach
 * waiters through the epoch counter, a newer call of the same agent through the join count or
 * taken_over.
 */
#include "broker/approval_queue/queue.hpp"

#include <algorithm>

#include "broker/operations/marks.hpp"

namespace tovrel::broker::approvals {

// Project and production approvals both come out as plain Approved: the waiter gets no SettleKind,
// only the outcome and the choices beside it. A value outside the enum falls through to Denied.
Outcome outcome_of(SettleKind kind) {
  switch (kind) {
    case SettleKind::ApproveRemember: return Outcome::ApprovedRemembered;
    case SettleKind::ApproveFolderGrant: return Outcome::ApprovedFolderGrant;
    case SettleKind::Deny: return Outcome::Denied;
    case SettleKind::ApproveOnce:
    case SettleKind::ApproveInProject:
    case SettleKind::AllowProduction: return Outcome::Approved;
  }
  return Outcome::Denied;
}

namespace {

Settled ended() { return Settled{}; }

Settled from_decision(Decision&& decision, bool joined) {
  Settled settled;
  settled.outcome = outcome_of(decision.kind);
  settled.channel = decision.channel;
  settled.joined = joined;
  settled.comment = std::move(decision.comment);
  settled.grant = std::move(decision.grant);
  settled.project_choice = std::move(decision.project_choice);
  settled.evaluation = std::move(decision.evaluation);
  settled.answer_device = std::move(decision.answer_device);
  settled.classification = decision.classification;
  return settled;
}

}  // namespace

// ---- locked helpers ----

const PendingRun* ApprovalQueue::waiting_run(std::uint64_t id) const {
  for (const auto& run : state_.pending) {
    if (run.id == id) return &run;
  }
  return nullptr;
}

// Keeps the newest 256 ends: when the list is full, the oldest gives way.
void ApprovalQueue::push_end(RunEnd end) {
  if (state_.ended.size() >= kMaxRunEnds) state_.ended.pop_front();
  state_.ended.push_back(end);
}

// Leaves decisions and answer_devices alone: settle and forget deal with the device themselves,
// and a decision must outlive its question until the waiter takes it.
void ApprovalQueue::remove_question(std::uint64_t id) {
  std::erase_if(state_.pending, [id](const PendingRun& run) { return run.id == id; });
  state_.asked_at.erase(id);
  state_.deadlines.erase(id);
  state_.first_use.erase(id);
  state_.evaluations.erase(id);
  state_.questions.erase(id);
}

// Holds one entry per id, the last reason winning. end_here relies on this when it turns the
// RunEnded that forget noted into RunWithdrawn. Erasing first also keeps a repeated id from
// pushing another run out of a full list.
void ApprovalQueue::note_stopped(std::uint64_t id, ApproveError why) {
  std::erase_if(state_.stopped, [id](const auto& entry) { return entry.first == id; });
  if (state_.stopped.size() >= kMaxRunEnds) state_.stopped.pop_front();
  state_.stopped.emplace_back(id, why);
}

ApproveError ApprovalQueue::why_not_waiting(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return waiting_run(id) == nullptr ? stopped_why(id) : ApproveError::NotWaiting;
}

ApproveError ApprovalQueue::stopped_why(std::uint64_t id) const {
  for (const auto& [stopped, why] : state_.stopped) {
    if (stopped == id) return why;
  }
  return ApproveError::NotWaiting;
}

// An answer at the exact deadline is already too late. The run is timed out here although its
// waiter may still be asleep; the waiter then finds it gone and learns from stopped_why that it
// was a timeout.
std::optional<ApproveError> ApprovalQueue::refuse_answer(std::uint64_t id) {
  if (waiting_run(id) == nullptr) return stopped_why(id);
  const auto deadline = state_.deadlines.find(id);
  if (deadline == state_.deadlines.end() || Clock::now() < deadline->second) return std::nullopt;
  forget(id, Outcome::TimedOut);
  wakeup_.notify_all();
  return ApproveError::RunTimedOut;
}

// The end is recorded only while the run still waits, so a second call for the same id, such as
// end_here after invalidate_all, does not report it twice.
void ApprovalQueue::forget(std::uint64_t id, Outcome outcome) {
  if (waiting_run(id) != nullptr) {
    push_end({id, outcome, kNoChannel});
    note_stopped(id, outcome == Outcome::TimedOut ? ApproveError::RunTimedOut : ApproveError::RunEnded);
  }
  state_.answer_devices.erase(id);
  remove_question(id);
}

// Removes the run and stores the decision under one hold of the mutex, so a second answer meets
// RunAnswered even before the waiter has woken. This wakes nobody itself; without a notify the
// waiter sees the decision only at its next poll.
void ApprovalQueue::settle(std::uint64_t id, SettleKind kind, std::uint8_t channel, std::optional<GrantChoice> grant,
                           std::optional<ProjectChoice> project_choice, std::optional<EvaluationChoice> evaluation) {
  if (waiting_run(id) != nullptr) {
    push_end({id, outcome_of(kind), channel});
    note_stopped(id, ApproveError::RunAnswered);
  }
  std::optional<std::string> device;
  if (auto it = state_.answer_devices.find(id); it != state_.answer_devices.end()) {
    device = std::move(it->second);
    state_.answer_devices.erase(it);
  }
  remove_question(id);
  Decision decision;
  decision.kind = kind;
  decision.channel = channel;
  decision.grant = std::move(grant);
  decision.project_choice = std::move(project_choice);
  decision.evaluation = std::move(evaluation);
  decision.answer_device = std::move(device);
  state_.decisions[id] = std::move(decision);
}

// ---- waits ----

WaitOutcome ApprovalQueue::wait(PendingRun run, std::optional<FirstUseOffer> first_use,
                                std::optional<EvaluationOffer> evaluation, std::optional<WaitKey> key,
                                Clock::duration timeout, const StillValid& still_valid) {
  return wait_common(std::move(run), std::move(first_use), std::move(evaluation), key, timeout, still_valid);
}

WaitOutcome ApprovalQueue::wait_for_evaluation_question(PendingRun run, std::uint64_t agent,
                                                        const Digest& request_digest, const Digest& baseline_digest,
                                                        std::optional<EvaluationOffer> evaluation,
                                                        Clock::duration timeout, const StillValid& still_valid) {
  return wait_common(std::move(run), std::nullopt, std::move(evaluation), WaitKey{agent, request_digest, baseline_digest},
                     timeout, still_valid);
}

WaitOutcome ApprovalQueue::wait_for_question(PendingRun run, std::uint64_t agent, const Digest& request_digest,
                                             const Digest& baseline_digest, Clock::duration timeout,
                                             const StillValid& still_valid) {
  return wait_common(std::move(run), std::nullopt, std::nullopt, WaitKey{agent, request_digest, baseline_digest},
                     timeout, still_valid);
}

WaitOutcome ApprovalQueue::wait_common(PendingRun run, std::optional<FirstUseOffer> first_use,
                                       std::optional<EvaluationOffer> evaluation, std::optional<WaitKey> key,
                                       Clock::duration timeout, const StillValid& still_valid) {
  const auto waiting = operations::waiting();
  std::unique_lock lock(mutex_);
  if (state_.closed || operations::cancelled()) return ended();

  const std::uint64_t epoch = state_.epoch;
  PendingRun baseline = baseline_copy(run);
  std::uint64_t id = 0;
  std::uint64_t joins = 0;
  Clock::time_point deadline{};
  bool joined = false;

  if (key) {
    // An agent has at most one keyed question: a call that finds one is turned away as Busy, joins
    // it, or displaces it.
    auto existing = std::find_if(state_.questions.begin(), state_.questions.end(),
                                 [&](const auto& entry) { return entry.second.agent == key->agent; });
    if (existing != state_.questions.end()) {
      Question& question = existing->second;
      if (first_use || question.request_digest != key->request_digest || question.run != baseline) return Busy{};
      const auto offer = state_.evaluations.find(existing->first);
      const bool same_offer = offer == state_.evaluations.end() ? !evaluation.has_value()
                                                                 : evaluation.has_value() && *evaluation == offer->second;
      if (question.baseline_digest == key->baseline_digest && same_offer) {
        // The first caller registered with 0 joins; the next call makes it 1, and the first then
        // sees a count other than its own and returns Replaced. The joiner inherits the old
        // deadline, so calling again does not extend the owner's time.
        joins = ++question.joins;
        id = existing->first;
        deadline = question.deadline;
        joined = true;
      } else {
        // Copied because forget erases the entry that existing points to. The mark then tells the
        // older waiter that it was replaced, not ended.
        const std::uint64_t old_id = existing->first;
        forget(old_id, Outcome::Ended);
        state_.taken_over.insert(old_id);
      }
    }
  }

  if (!joined) {
    deadline = Clock::now() + timeout;
    id = ++state_.next_id;
    run.id = id;
    run.question.id = id;
    state_.pending.push_back(std::move(run));
    state_.asked_at[id] = Clock::now();
    state_.deadlines[id] = deadline;
    if (first_use) state_.first_use[id] = std::move(*first_use);
    if (evaluation) state_.evaluations[id] = std::move(*evaluation);
    if (key) state_.questions[id] = Question{std::move(baseline), deadline, key->agent, key->request_digest,
                                             key->baseline_digest, 0};
  }

  // Wakes the older call that was just joined or displaced, so it returns without waiting for its
  // next poll.
  wakeup_.notify_all();
  lock.unlock();
  if (!joined) notify_owner();

  // A later call joining the same question owns it from then on.
  auto joined_by_later_call = [&] {
    if (!key) return false;
    const auto question = state_.questions.find(id);
    return question != state_.questions.end() && question->second.joins != joins;
  };
  auto end_here = [&](std::optional<ApproveError> why = std::nullopt) {
    forget(id, Outcome::Ended);
    if (why) note_stopped(id, *why);
    state_.decisions.erase(id);
    return WaitOutcome(ended());
  };
  auto timed_out = [&] {
    Settled settled;
    settled.outcome = Outcome::TimedOut;
    settled.joined = joined;
    return WaitOutcome(settled);
  };

  for (;;) {
    lock.lock();
    // Comes first because forget has already removed the run of a displaced call, and the later
    // checks would report it as ended. Erasing also uses up the mark.
    if (state_.taken_over.erase(id) > 0) return Replaced{};
    if (state_.epoch != epoch) return end_here();
    if (operations::cancelled()) return end_here(ApproveError::RunWithdrawn);
    if (joined_by_later_call()) return Replaced{};
    // Has to precede the check for a missing run: settle takes the run off the list in the same
    // step, so the other order would turn an answer into Ended. It also precedes the deadline
    // check, so an answer accepted in time counts even if the waiter wakes late.
    if (auto decision = state_.decisions.find(id); decision != state_.decisions.end()) {
      Decision taken = std::move(decision->second);
      state_.decisions.erase(decision);
      return from_decision(std::move(taken), joined);
    }
    if (waiting_run(id) == nullptr) {
      // An answer that came past the deadline timed the run out before this waiter saw it.
      return stopped_why(id) == ApproveError::RunTimedOut ? timed_out() : WaitOutcome(ended());
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      forget(id, Outcome::TimedOut);
      return timed_out();
    }
    // With 30 ms left this waits up to 30 ms, with more than 100 ms left up to 100 ms. The result
    // is ignored, as the next round checks everything again.
    wakeup_.wait_for(lock, std::min<Clock::duration>(deadline - now, kPollInterval));
    lock.unlock();

    // An agent that closed its connection waits for nothing: its run is withdrawn, so an
    // answer that comes later opens nothing and the owner is no longer asked.
    const bool gone = operations::caller_gone();
    if (!gone && (!still_valid || still_valid())) continue;
    lock.lock();
    // The mutex was free during the checks above, so a newer call may have joined or displaced
    // this one meanwhile. Ending without looking again would end the question that call now waits
    // on.
    if (state_.taken_over.erase(id) > 0) return Replaced{};
    if (joined_by_later_call()) return Replaced{};
    return end_here(gone ? std::optional(ApproveError::RunWithdrawn) : std::nullopt);
  }
}

// ---- the owner side ----

std::vector<PendingRun> ApprovalQueue::pending() const {
  std::lock_guard lock(mutex_);
  return state_.pending;
}

std::vector<std::pair<PendingRun, Clock::duration>> ApprovalQueue::pending_with_age() const {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::vector<std::pair<PendingRun, Clock::duration>> out;
  out.reserve(state_.pending.size());
  for (const auto& run : state_.pending) {
    const auto asked = state_.asked_at.find(run.id);
    out.emplace_back(run, asked == state_.asked_at.end() ? Clock::duration::zero() : now - asked->second);
  }
  return out;
}

Digest ApprovalQueue::request_digest(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto question = state_.questions.find(id);
  return question == state_.questions.end() ? Digest{} : question->second.request_digest;
}

// Reached by the owner-question workers, which are not built yet.
std::vector<RunEnd> ApprovalQueue::take_ended() {
  std::lock_guard lock(mutex_);
  std::vector<RunEnd> out(state_.ended.begin(), state_.ended.end());
  state_.ended.clear();
  return out;
}

std::optional<EvaluationOffer> ApprovalQueue::evaluation_offer(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto offer = state_.evaluations.find(id);
  if (offer == state_.evaluations.end()) return std::nullopt;
  return offer->second;
}

// Reached by the owner-question workers, which are not built yet.
void ApprovalQueue::note_answer_device(std::uint64_t id, std::string name) {
  std::lock_guard lock(mutex_);
  // A name stored for a run that no longer waits would stay in the map, since settle or forget has
  // already cleared its entry.
  if (waiting_run(id) != nullptr) state_.answer_devices[id] = std::move(name);
}

// Reached by the owner-question workers, which are not built yet.
void ApprovalQueue::forget_answer_device(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  state_.answer_devices.erase(id);
}

void ApprovalQueue::set_notifier(std::function<void()> notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

// The callback runs with notifier_mutex_ held, which is not recursive: it must not call
// notify_owner or set_notifier, and a set_notifier from another thread waits until it returns.
void ApprovalQueue::notify_owner() {
  std::lock_guard lock(notifier_mutex_);
  if (notifier_) notifier_();
}

void ApprovalQueue::invalidate_all() {
  std::lock_guard lock(mutex_);
  // Waiters compare this with the value they registered under and end when it differs. Answers
  // stored but not yet collected are dropped below, so such a waiter gets Ended too. next_id keeps
  // counting, so an old id is not given to another run.
  ++state_.epoch;
  for (const auto& run : state_.pending) {
    push_end({run.id, Outcome::Ended, kNoChannel});
    note_stopped(run.id, ApproveError::RunEnded);
  }
  state_.pending.clear();
  state_.asked_at.clear();
  state_.deadlines.clear();
  state_.first_use.clear();
  state_.evaluations.clear();
  state_.questions.clear();
  state_.decisions.clear();
  state_.answer_devices.clear();
  wakeup_.notify_all();
}

// The flag is set before the questions are ended, so a call arriving in between returns at once
// instead of registering. The inner block releases the mutex, which invalidate_all takes again.
void ApprovalQueue::close() {
  {
    std::lock_guard lock(mutex_);
    state_.closed = true;
  }
  invalidate_all();
}

}  // namespace tovrel::broker::approvals
