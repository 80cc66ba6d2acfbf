// The approval queue: owner questions that agent requests wait on. A broker connection
// thread registers a question and blocks until the owner answers, the question times out,
// the vault is locked, the broker stops, or a newer call of the same agent takes the
// question over. The owner side lists the waiting runs and answers them.
//
// One queue per running broker, shared by std::shared_ptr. Thread-safe: every operation
// takes the state mutex for a short section. The caller's still-valid check and the owner
// notifier run with the state mutex released, so the caller's own locks (the vault slot)
// are always taken after the queue's and never while it is held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "broker/approval_queue/proof.hpp"
#include "common/boot_clock.hpp"
#include "questions/approval_records/records.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/types.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::approvals {

using Clock = BootClock;
using Digest = std::array<std::uint8_t, 32>;

// How many ended questions the queue keeps until the questions worker takes them.
inline constexpr std::size_t kMaxRunEnds = 256;
// Waiters look at their still-valid check at least this often.
inline constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The channel byte of an answer that no owner check confirmed.
inline constexpr std::uint8_t kNoChannel = 255;

// How the owner settled a question.
enum class SettleKind : std::uint8_t {
  ApproveOnce = 0,
  ApproveRemember = 1,
  ApproveFolderGrant = 2,
  ApproveInProject = 3,
  AllowProduction = 4,
  Deny = 5,
};

enum class Outcome : std::uint8_t {
  Approved = 0,
  ApprovedRemembered = 1,
  ApprovedFolderGrant = 2,
  Denied = 3,
  TimedOut = 4,
  Ended = 5,  // vault locked or changed, broker stopped, call cancelled or withdrawn, taken over
};

Outcome outcome_of(SettleKind kind);

// Identifies a question of one agent about one exact request.
struct WaitKey {
  std::uint64_t agent = 0;
  Digest request_digest{};   // of the exact request the owner is asked about
  Digest baseline_digest{};  // of what the decision depended on
};

struct RunEnd {
  std::uint64_t id = 0;
  Outcome outcome = Outcome::Ended;
  std::uint8_t channel = kNoChannel;
  friend bool operator==(const RunEnd&, const RunEnd&) = default;
};

// The environment the owner set for one unconfirmed item (classify and approve).
struct Classification {
  std::uint8_t environment = 0;
  std::uint64_t item_id = 0;
  friend bool operator==(const Classification&, const Classification&) = default;
};

struct Decision {
  SettleKind kind = SettleKind::Deny;
  std::uint8_t channel = kNoChannel;
  std::optional<std::string> comment;
  std::optional<GrantChoice> grant;
  std::optional<ProjectChoice> project_choice;
  std::optional<EvaluationChoice> evaluation;
  std::optional<std::string> answer_device;
  std::optional<Classification> classification;
};

struct Settled {
  Outcome outcome = Outcome::Ended;
  std::uint8_t channel = kNoChannel;
  bool joined = false;
  std::optional<std::string> comment;
  std::optional<GrantChoice> grant;
  std::optional<ProjectChoice> project_choice;
  std::optional<EvaluationChoice> evaluation;
  std::optional<std::string> answer_device;
  std::optional<Classification> classification;
};

// Another question of the same agent waits for a different request; nothing was registered.
struct Busy {};
// A newer call took this call's question over; the answer goes to that call.
struct Replaced {};
using WaitOutcome = std::variant<Busy, Replaced, Settled>;

// Called without any queue lock; false ends the wait (the vault was locked, the run stopped).
using StillValid = std::function<bool()>;

enum class ApproveError : std::uint8_t {
  WrongAction = 0,
  StaleCheck = 1,
  NotWaiting = 2,
  Changed = 3,
  NoPattern = 4,
  NoEvaluation = 5,
  NoFolderGrant = 6,
  DeclarationMismatch = 7,
  CannotRemember = 8,
  NoProduction = 9,
  NeedsProduction = 10,
  // The run no longer waits, and why: the answer came too late.
  RunTimedOut = 11,
  RunWithdrawn = 12,
  RunEnded = 13,
  RunAnswered = 14,
};

// The sentence the owner-side callers show.
std::string_view message(ApproveError error);
// Whether the answer failed only because the run no longer waits.
bool too_late(ApproveError error);

enum class StricterMode : std::uint8_t { NeverForAgent = 0, AlwaysAskForAgent = 1, Disconnect = 2 };

class ApprovalQueue {
 public:
  ApprovalQueue() = default;
  ApprovalQueue(const ApprovalQueue&) = delete;
  ApprovalQueue& operator=(const ApprovalQueue&) = delete;

  // ---- waits ----

  // Connector calls: a key and no offers, as a rule.
  WaitOutcome wait(PendingRun run, std::optional<FirstUseOffer> first_use, std::optional<EvaluationOffer> evaluation,
                   std::optional<WaitKey> key, Clock::duration timeout, const StillValid& still_valid);
  // Command runs.
  WaitOutcome wait_for_evaluation_question(PendingRun run, std::uint64_t agent, const Digest& request_digest,
                                           const Digest& baseline_digest, std::optional<EvaluationOffer> evaluation,
                                           Clock::duration timeout, const StillValid& still_valid);
  // Credential capture and ask-the-owner requests.
  WaitOutcome wait_for_question(PendingRun run, std::uint64_t agent, const Digest& request_digest,
                                const Digest& baseline_digest, Clock::duration timeout, const StillValid& still_valid);

  // ---- the owner side ----

  std::vector<PendingRun> pending() const;
  std::vector<std::pair<PendingRun, Clock::duration>> pending_with_age() const;
  std::vector<RunEnd> take_ended();
  std::optional<EvaluationOffer> evaluation_offer(std::uint64_t id) const;
  // The request digest of the question waiting under `id`, which an approval of it must
  // carry. Each caller forms it its own way (a run, a connector call, a capture), so the
  // owner side takes it from here; a question keeps it for its whole life, so it is the
  // one the owner saw. All zero when no question with a wait key waits there.
  Digest request_digest(std::uint64_t id) const;
  void note_answer_device(std::uint64_t id, std::string name);
  void forget_answer_device(std::uint64_t id);
  void set_notifier(std::function<void()> notifier);
  void notify_owner();

  // Ends every question: the vault was locked, left or replaced.
  void invalidate_all();
  // The broker stops: every question ends and every later wait returns at once.
  void close();

  // ---- answers ----

  // Approves the run that the proof's action names. Consumes the proof.
  std::expected<void, ApproveError> approve(ApprovalProof proof);
  // Approves while setting the environment of the question's first unconfirmed item
  // (development 1 or production 3). False when anything does not match; nothing recorded.
  bool classify_and_approve(const PendingRun& run, std::uint8_t environment, std::uint64_t item_id,
                            ApprovalProof proof);
  // Runs `action` under the queue's lock while the run still offers correcting the item's
  // environment; nothing otherwise. The action must not call back into the queue.
  template <class F>
  auto with_pending_development(const PendingRun& run, std::uint64_t item_id, F&& action)
      -> std::optional<std::invoke_result_t<F>> {
    std::lock_guard lock(mutex_);
    if (!correction_offered(run, item_id)) return std::nullopt;
    return std::forward<F>(action)();
  }
  // Why the run under `id` takes no answer: the way it stopped waiting, or NotWaiting when
  // the queue no longer knows it.
  ApproveError why_not_waiting(std::uint64_t id) const;

  bool deny(std::uint64_t id);
  bool deny_with_comment(std::uint64_t id, std::string_view comment);
  // Denies and also tightens the agent's policy in the vault. False when the run no longer
  // waits; the first vault failure otherwise, after the run was denied all the same. A run
  // without a keyed question stays waiting and gives "the input is invalid".
  std::expected<bool, vault::VaultError> deny_stricter(std::uint64_t id, StricterMode mode, vault::Vault& vault);

 private:
  struct Question {
    PendingRun run;  // the baseline copy
    Clock::time_point deadline;
    std::uint64_t agent = 0;
    Digest request_digest{};
    Digest baseline_digest{};
    std::uint64_t joins = 0;
  };

  struct State {
    std::vector<PendingRun> pending;
    std::deque<RunEnd> ended;
    std::uint64_t next_id = 0;
    std::uint64_t epoch = 0;
    std::map<std::uint64_t, FirstUseOffer> first_use;
    std::map<std::uint64_t, EvaluationOffer> evaluations;
    std::map<std::uint64_t, Question> questions;
    std::set<std::uint64_t> taken_over;
    std::map<std::uint64_t, Decision> decisions;
    std::map<std::uint64_t, Clock::time_point> asked_at;
    std::map<std::uint64_t, std::string> answer_devices;
    std::map<std::uint64_t, Clock::time_point> deadlines;
    // How the last runs stopped waiting, oldest first, for an answer that comes late.
    std::deque<std::pair<std::uint64_t, ApproveError>> stopped;
    bool closed = false;
  };

  WaitOutcome wait_common(PendingRun run, std::optional<FirstUseOffer> first_use,
                          std::optional<EvaluationOffer> evaluation, std::optional<WaitKey> key,
                          Clock::duration timeout, const StillValid& still_valid);

  // The following run with the state mutex held.
  const PendingRun* waiting_run(std::uint64_t id) const;
  void push_end(RunEnd end);
  void remove_question(std::uint64_t id);
  void forget(std::uint64_t id, Outcome outcome);
  void note_stopped(std::uint64_t id, ApproveError why);
  ApproveError stopped_why(std::uint64_t id) const;
  // Nothing when the run under `id` still takes an answer; why not otherwise. A run past
  // its deadline that its waiter has not seen yet times out here.
  std::optional<ApproveError> refuse_answer(std::uint64_t id);
  void settle(std::uint64_t id, SettleKind kind, std::uint8_t channel, std::optional<GrantChoice> grant,
              std::optional<ProjectChoice> project_choice, std::optional<EvaluationChoice> evaluation);
  bool fresh(const ApprovalProof& proof) const;
  bool correction_offered(const PendingRun& run, std::uint64_t item_id) const;
  std::expected<ProjectChoice, ApproveError> answer_choice(const PendingRun& run, const Project& project,
                                                           ActionKind kind, bool production) const;
  std::expected<GrantChoice, ApproveError> grant_choice(std::uint64_t id, const FirstUseOffer& offer,
                                                        const std::vector<FirstUseDeclaration>& declarations) const;
  std::expected<EvaluationChoice, ApproveError> evaluation_choice(
      const PendingRun& run, std::uint64_t agent, std::uint64_t id, const EvaluationOffer& offer,
      const std::vector<EvaluationConfirmation>& confirmations) const;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  State state_;

  std::mutex notifier_mutex_;
  std::function<void()> notifier_;
};

}  // namespace tovrel::broker::approvals
