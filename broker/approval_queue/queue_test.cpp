/*
 * Checks how ApprovalQueue registers, joins, replaces, settles and ends runs, seen from both
 * sides: a thread that blocks in a wait call and a test thread that answers, cancels or
 * invalidates. A test first polls pending() until the run is registered and then acts on it by id.
 * Each fresh queue numbers its questions from 1 upwards, which is why literal ids appear. The real
 * clock is used, so the time limits are chosen with wide gaps between the expected result and the
 * wrong one.
 */
#include "broker/approval_queue/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "broker/operations/marks.hpp"
#include "broker/testing/queue_fixture.hpp"

namespace tovrel::broker::approvals {
namespace {

using namespace std::chrono_literals;

// Two calls with the same arguments give equal runs, which the joining tests rely on; a test that
// needs a difference changes a field itself. The id is not set here, since the queue assigns it.
PendingRun run_of(std::string agent, std::vector<std::string> command) {
  PendingRun run;
  run.agent = std::move(agent);
  run.command = std::move(command);
  run.cwd = "/work/p";
  run.purpose = "deploy";
  run.question.item_ids = {7};
  run.question.action = ActionKind::Deploy;
  return run;
}

// One broker thread waiting in the queue.
class Waiter {
 public:
  // The queue is held by reference, so it must be declared before the Waiter and outlive it. The
  // two digests and the agent number form the key by which the queue decides between joining,
  // replacing and busy.
  Waiter(ApprovalQueue& queue, PendingRun run, std::uint64_t agent, Digest request, Digest baseline,
         Clock::duration timeout = 10s, StillValid still_valid = kAlwaysValid) {
    // The lambda owns its run and callback, because the constructor returns while the thread is
    // still waiting. It is mutable so that the run can be moved on into the queue.
    result_ = std::async(std::launch::async, [&queue, run = std::move(run), agent, request, baseline, timeout,
                                              still_valid = std::move(still_valid)]() mutable {
      return queue.wait_for_question(std::move(run), agent, request, baseline, timeout, still_valid);
    });
  }
  // A future gives up its result once, so a test that checks several fields stores the outcome
  // first.
  WaitOutcome get() { return result_.get(); }
  // Leaves the result in place, so get() can still follow.
  bool done_within(std::chrono::milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }

 private:
  // A future from std::async blocks in its destructor until the thread ends. A test that leaves
  // early therefore stays here until its wait settles or times out.
  std::future<WaitOutcome> result_;
};

// Waits until `count` runs wait (the waiters run on their own threads).
std::vector<PendingRun> await_pending(const ApprovalQueue& queue, std::size_t count) {
  // 400 rounds of 5 ms give the waiters about two seconds to register before the test is marked as
  // failed.
  for (int i = 0; i < 400; ++i) {
    auto runs = queue.pending();
    if (runs.size() >= count) return runs;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no run started waiting";
  return {};
}

// Returns a reference into the outcome, so a temporary may be passed only when the field is read
// in the same expression. For another alternative the check fails and an empty Settled stands in,
// so the test goes on without a null dereference.
const Settled& settled(const WaitOutcome& outcome) {
  static const Settled none;
  const auto* s = std::get_if<Settled>(&outcome);
  EXPECT_NE(s, nullptr) << "outcome index " << outcome.index();
  return s != nullptr ? *s : none;
}

TEST(ApprovalQueue, ZeroTimeoutRegistersNotifiesAndTimesOut) {
  ApprovalQueue queue;
  int notified = 0;
  queue.set_notifier([&] { ++notified; });
  // With a zero timeout the call returns by itself, so it can run on the test thread without a
  // Waiter.
  auto outcome = queue.wait_for_question(run_of("a", {"date"}), 1, digest(1), digest(2), 0s, kAlwaysValid);
  EXPECT_EQ(settled(outcome).outcome, Outcome::TimedOut);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(queue.pending().empty());
  // Taking the ends also clears them, so the second call finds nothing.
  EXPECT_EQ(queue.take_ended(), (std::vector<RunEnd>{{1, Outcome::TimedOut, kNoChannel}}));
  EXPECT_TRUE(queue.take_ended().empty());
}

TEST(ApprovalQueue, DenialWakesTheWaiterOnce) {
  ApprovalQueue queue;
  Waiter waiter(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  const auto runs = await_pending(queue, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, 1u);
  EXPECT_EQ(runs[0].question.id, 1u);
  // The device is noted before the answer, because the outcome handed to the waiter carries the
  // name known at that time.
  queue.note_answer_device(1, "Phone");
  EXPECT_TRUE(queue.deny(1));
  // The first denial settles the run at once, so a second one is refused even if the waiter has
  // not yet woken.
  EXPECT_FALSE(queue.deny(1));
  const auto outcome = waiter.get();
  EXPECT_EQ(settled(outcome).outcome, Outcome::Denied);
  EXPECT_EQ(settled(outcome).answer_device, "Phone");
  EXPECT_FALSE(settled(outcome).joined);
  EXPECT_EQ(queue.take_ended(), (std::vector<RunEnd>{{1, Outcome::Denied, kNoChannel}}));
}

TEST(ApprovalQueue, OneQuestionPerAgent) {
  ApprovalQueue queue;
  Waiter first(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  // Waiting here makes sure that agent 1 holds the question with id 1 before the rival calls
  // start.
  await_pending(queue, 1);

  // Another request of the same agent is busy; another agent waits beside it.
  EXPECT_TRUE(std::holds_alternative<Busy>(
      queue.wait_for_question(run_of("a", {"date"}), 1, digest(9), digest(2), 10s, kAlwaysValid)));
  // The request digest matches this time, but the command differs, and that alone rules out
  // joining. These calls run on the test thread and must return without using up their 10 s.
  EXPECT_TRUE(std::holds_alternative<Busy>(
      queue.wait_for_question(run_of("a", {"ls"}), 1, digest(1), digest(2), 10s, kAlwaysValid)));
  // A first-use offer never joins.
  EXPECT_TRUE(std::holds_alternative<Busy>(queue.wait(run_of("a", {"date"}), FirstUseOffer{"/work", {}, 0}, std::nullopt,
                                                       WaitKey{1, digest(1), digest(2)}, 10s, kAlwaysValid)));
  // The digests equal those of the first waiter; only the agent number differs, and that is enough
  // for a separate question.
  Waiter other(queue, run_of("b", {"date"}), 2, digest(1), digest(2));
  EXPECT_EQ(await_pending(queue, 2).size(), 2u);
  EXPECT_TRUE(queue.deny(1));
  EXPECT_TRUE(queue.deny(2));
  EXPECT_EQ(settled(first.get()).outcome, Outcome::Denied);
  EXPECT_EQ(settled(other.get()).outcome, Outcome::Denied);
}

TEST(ApprovalQueue, SameRequestJoinsAndKeepsTheFirstDeadline) {
  ApprovalQueue queue;
  int notified = 0;
  queue.set_notifier([&] { ++notified; });
  // The short deadline belongs to the first call; the second asks for 30 s and must not get it.
  Waiter first(queue, run_of("a", {"date"}), 1, digest(1), digest(2), 400ms);
  await_pending(queue, 1);
  // Differs only in fields that do not decide joining.
  PendingRun again = run_of("a", {"date"});
  again.risk = "high";
  again.question.why = "because";
  again.question.headline = 9;
  again.remember = RememberOffer{"date", 1, 3};
  const auto start = Clock::now();
  Waiter second(queue, std::move(again), 1, digest(1), digest(2), 30s);
  // The earlier call is released as soon as another takes over its question, so one thread at a
  // time waits for the answer.
  EXPECT_TRUE(std::holds_alternative<Replaced>(first.get()));
  const auto outcome = second.get();
  EXPECT_EQ(settled(outcome).outcome, Outcome::TimedOut);
  EXPECT_TRUE(settled(outcome).joined);
  // Five seconds lies far above the first deadline of 400 ms and far below the 30 s asked for, so
  // it tells which deadline counted.
  EXPECT_LT(Clock::now() - start, 5s);
  // Joining keeps the question that is already registered, so the notifier does not run a second
  // time.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(queue.pending().size(), 0u);
}

TEST(ApprovalQueue, JoinedCallReceivesTheAnswer) {
  ApprovalQueue queue;
  Waiter first(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  await_pending(queue, 1);
  Waiter second(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  EXPECT_TRUE(std::holds_alternative<Replaced>(first.get()));
  // The question keeps id 1 across the join. The comment arrives trimmed at both ends: the two
  // leading spaces, the trailing space and the newline are gone.
  EXPECT_TRUE(queue.deny_with_comment(1, "  not today \n"));
  const auto outcome = second.get();
  EXPECT_EQ(settled(outcome).outcome, Outcome::Denied);
  EXPECT_TRUE(settled(outcome).joined);
  EXPECT_EQ(settled(outcome).comment, "not today");
}

TEST(ApprovalQueue, ChangedGroundTakesTheQuestionOver) {
  ApprovalQueue queue;
  Waiter first(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  await_pending(queue, 1);
  // Only the baseline digest changes, from 2 to 3. The request is the same, yet the old question
  // no longer fits and a new one replaces it.
  Waiter second(queue, run_of("a", {"date"}), 1, digest(1), digest(3));
  // This has to come before await_pending: the old run alone would also satisfy a count of 1, and
  // the ids below would then be wrong.
  EXPECT_TRUE(std::holds_alternative<Replaced>(first.get()));
  const auto runs = await_pending(queue, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, 2u);
  // The replaced question is recorded as ended under its old id, although its waiting call
  // received Replaced and not a settled outcome.
  EXPECT_EQ(queue.take_ended(), (std::vector<RunEnd>{{1, Outcome::Ended, kNoChannel}}));
  EXPECT_FALSE(queue.deny(1));
  EXPECT_TRUE(queue.deny(2));
  const auto outcome = second.get();
  EXPECT_EQ(settled(outcome).outcome, Outcome::Denied);
  // Taking over is not joining: the second call had its own question, so the flag stays false.
  EXPECT_FALSE(settled(outcome).joined);
}

TEST(ApprovalQueue, ChangedEvaluationOfferTakesTheQuestionOver) {
  ApprovalQueue queue;
  EvaluationOffer offer;
  offer.agent = 1;
  offer.items = {EvaluationItem{"db", EvaluationConfirmation{7, 3, 1, 0, {}}}};
  // The flag is captured by value because the thread outlives this call. The queue and the offer
  // are captured by reference and are declared before the futures, so they outlive the threads.
  auto wait_with = [&](bool with_offer) {
    return std::async(std::launch::async, [&queue, &offer, with_offer] {
      return queue.wait_for_evaluation_question(run_of("a", {"date"}), 1, digest(1), digest(2),
                                                with_offer ? std::make_optional(offer) : std::nullopt, 10s,
                                                kAlwaysValid);
    });
  };
  auto first = wait_with(true);
  await_pending(queue, 1);
  EXPECT_EQ(queue.evaluation_offer(1), offer);
  // Agent, command and digests are unchanged; the missing offer alone makes this a new question
  // with id 2.
  auto second = wait_with(false);
  EXPECT_TRUE(std::holds_alternative<Replaced>(first.get()));
  await_pending(queue, 1);
  EXPECT_EQ(queue.pending()[0].id, 2u);
  EXPECT_FALSE(queue.evaluation_offer(2).has_value());
  queue.invalidate_all();
  EXPECT_EQ(settled(second.get()).outcome, Outcome::Ended);
}

TEST(ApprovalQueue, InvalidationEndsWaitersButNotLaterOnes) {
  ApprovalQueue queue;
  queue.invalidate_all();  // nothing waits: only the epoch moves
  Waiter a(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  Waiter b(queue, run_of("b", {"date"}), 2, digest(1), digest(2));
  await_pending(queue, 2);
  queue.invalidate_all();
  EXPECT_EQ(settled(a.get()).outcome, Outcome::Ended);
  EXPECT_EQ(settled(b.get()).outcome, Outcome::Ended);
  EXPECT_EQ(queue.take_ended().size(), 2u);
  // Timing out, and not ending, shows that an earlier invalidation does not touch a wait that
  // starts after it.
  EXPECT_EQ(settled(queue.wait_for_question(run_of("c", {"x"}), 3, digest(1), digest(2), 0s, kAlwaysValid)).outcome,
            Outcome::TimedOut);
}

TEST(ApprovalQueue, FailedStillValidCheckEndsTheWaitAndDropsItsAnswer) {
  ApprovalQueue queue;
  // Both values are shared between the test thread and the callback, hence the atomics.
  std::atomic<bool> valid{true};
  std::atomic<int> checks{0};
  Waiter waiter(queue, run_of("a", {"date"}), 1, digest(1), digest(2), 10s, [&] {
    ++checks;
    return valid.load();
  });
  await_pending(queue, 1);
  while (checks.load() == 0) std::this_thread::sleep_for(5ms);  // the 100 ms poll calls it
  valid = false;
  queue.deny(1);  // whether or not this lands first, the lock of the vault wins
  // Two seconds against a timeout of 10 s shows that the failed check ended the wait and not the
  // deadline.
  EXPECT_TRUE(waiter.done_within(2s));
  EXPECT_EQ(settled(waiter.get()).outcome, Outcome::Ended);
  EXPECT_TRUE(queue.pending().empty());
}

TEST(ApprovalQueue, ClosedQueueEndsEveryWaitAtOnce) {
  ApprovalQueue queue;
  int notified = 0;
  queue.set_notifier([&] { ++notified; });
  Waiter waiter(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  await_pending(queue, 1);
  queue.close();
  EXPECT_EQ(settled(waiter.get()).outcome, Outcome::Ended);
  // Runs on the test thread: a closed queue must settle the call at once instead of holding it for
  // 10 s.
  const auto later = queue.wait_for_question(run_of("b", {"date"}), 2, digest(1), digest(2), 10s, kAlwaysValid);
  EXPECT_EQ(settled(later).outcome, Outcome::Ended);
  EXPECT_FALSE(settled(later).joined);
  // The one notification comes from the first wait; the call made after closing adds none.
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(queue.pending().empty());
}

TEST(ApprovalQueue, CancelledOperationRegistersNothing) {
  ApprovalQueue queue;
  operations::Control marks;
  // The wait takes no operation argument, so this scope is what ties the call to `marks`.
  operations::ScopedOperation current(marks);
  marks.request_cancel();
  EXPECT_EQ(settled(queue.wait_for_question(run_of("a", {"date"}), 1, digest(1), digest(2), 10s, kAlwaysValid)).outcome,
            Outcome::Ended);
  // Even an end is missing here, unlike with a zero timeout, which registers the run first and
  // then records how it ended.
  EXPECT_TRUE(queue.take_ended().empty());
  EXPECT_FALSE(marks.snapshot().awaiting_owner);
}

TEST(ApprovalQueue, WaitMarksTheOperationAsWaitingForTheOwner) {
  ApprovalQueue queue;
  operations::Control marks;
  std::atomic<bool> seen_waiting{false};
  auto result = std::async(std::launch::async, [&] {
    // The scope is built inside the lambda because the operation has to be current on the thread
    // that waits.
    operations::ScopedOperation current(marks);
    // The validity callback runs during the wait, so it serves as a probe that sees the mark while
    // it is set.
    return queue.wait_for_question(run_of("a", {"date"}), 1, digest(1), digest(2), 10s, [&] {
      seen_waiting = marks.snapshot().awaiting_owner;
      return true;
    });
  });
  await_pending(queue, 1);
  while (!seen_waiting.load()) std::this_thread::sleep_for(5ms);
  marks.request_cancel();  // a cancellation reaches a waiting operation within a poll
  EXPECT_EQ(settled(result.get()).outcome, Outcome::Ended);
  // The mark is cleared again once the wait returns, also when a cancellation ended it.
  EXPECT_FALSE(marks.snapshot().awaiting_owner);
}

// An answer that comes once the run stopped waiting settles nothing, and the queue says how
// the run stopped, for the owner's surfaces to tell. A waiter held up past its deadline is
// timed out by the late answer itself, not approved.
TEST(ApprovalQueue, ALateAnswerIsRefusedAndSaysHowTheRunStopped) {
  ApprovalQueue queue;
  // An id that was never given out gets the plain reason, not one of the late ones.
  EXPECT_EQ(queue.why_not_waiting(99), ApproveError::NotWaiting);

  // While this is set, the callback keeps the waiter's thread busy, so the waiter cannot notice
  // its own deadline.
  std::atomic<bool> hold{true};
  Waiter slow(queue, run_of("a", {"date"}), 1, digest(1), digest(2), 200ms, [&] {
    while (hold.load()) std::this_thread::sleep_for(5ms);
    return true;
  });
  const auto id = await_pending(queue, 1).front().id;
  std::this_thread::sleep_for(400ms);  // past the deadline, with the waiter still held
  // The run is 400 ms old with a limit of 200 ms, so the answer is refused and the run leaves the
  // list before the waiter is released.
  EXPECT_FALSE(queue.deny(id));
  EXPECT_TRUE(queue.pending().empty());
  hold = false;
  EXPECT_EQ(settled(slow.get()).outcome, Outcome::TimedOut);
  EXPECT_EQ(queue.why_not_waiting(id), ApproveError::RunTimedOut);

  operations::Control marks;
  auto cancelled = std::async(std::launch::async, [&] {
    operations::ScopedOperation current(marks);
    return queue.wait_for_question(run_of("b", {"date"}), 2, digest(1), digest(2), 10s, kAlwaysValid);
  });
  // The earlier run has already settled, so the front entry is the new one. The same holds for the
  // two ids read below.
  const auto withdrawn = await_pending(queue, 1).front().id;
  marks.request_cancel();
  // A cancelled run and an invalidated one both give their waiter Ended; only why_not_waiting
  // tells them apart, as withdrawn and as ended.
  EXPECT_EQ(settled(cancelled.get()).outcome, Outcome::Ended);

  Waiter locked(queue, run_of("c", {"date"}), 3, digest(1), digest(2));
  const auto ended = await_pending(queue, 1).front().id;
  queue.invalidate_all();
  EXPECT_EQ(settled(locked.get()).outcome, Outcome::Ended);

  Waiter denied(queue, run_of("d", {"date"}), 4, digest(1), digest(2));
  const auto answered = await_pending(queue, 1).front().id;
  EXPECT_TRUE(queue.deny(answered));
  EXPECT_EQ(settled(denied.get()).outcome, Outcome::Denied);

  const struct {
    std::uint64_t id;
    ApproveError why;
    std::string_view said;
  } table[] = {
      {id, ApproveError::RunTimedOut, "The run timed out before your answer. Nothing was approved or opened."},
      {withdrawn, ApproveError::RunWithdrawn,
       "The run was withdrawn: its agent stopped waiting before your answer. Nothing was approved or opened."},
      {ended, ApproveError::RunEnded, "The run ended before your answer. Nothing was approved or opened."},
      {answered, ApproveError::RunAnswered, "The run was already answered. Nothing more was approved."},
  };
  // The reasons are asked for after all four runs have stopped, so each must be kept under its own
  // id and not be overwritten by a later run.
  for (const auto& row : table) {
    EXPECT_EQ(queue.why_not_waiting(row.id), row.why) << row.id;
    EXPECT_EQ(message(row.why), row.said);
    EXPECT_TRUE(too_late(row.why));
    EXPECT_FALSE(queue.deny(row.id)) << row.id;
    EXPECT_FALSE(queue.deny_with_comment(row.id, "late")) << row.id;
  }
}

TEST(ApprovalQueue, EndRingKeepsTheNewest256) {
  ApprovalQueue queue;
  for (std::uint64_t agent = 1; agent <= 300; ++agent) {
    // Each wait times out before the next begins, so the ends are recorded in the order of the
    // ids.
    queue.wait_for_question(run_of("a", {"date"}), agent, digest(1), digest(2), 0s, kAlwaysValid);
  }
  const auto ends = queue.take_ended();
  ASSERT_EQ(ends.size(), kMaxRunEnds);
  // 300 ends were recorded and the newest 256 kept: 300 - 256 = 44 were dropped, so the oldest one
  // left is 45.
  EXPECT_EQ(ends.front().id, 45u);
  EXPECT_EQ(ends.back().id, 300u);
}

TEST(ApprovalQueue, AnswerDevicesOnlyForWaitingRuns) {
  ApprovalQueue queue;
  // No run with id 5 waits, so this name has nothing to attach to.
  queue.note_answer_device(5, "Watch");
  Waiter waiter(queue, run_of("a", {"date"}), 1, digest(1), digest(2));
  await_pending(queue, 1);
  queue.note_answer_device(1, "Watch");
  // Forgetting the name before the denial leaves the outcome without a device.
  queue.forget_answer_device(1);
  const auto aged = queue.pending_with_age();
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_GE(aged[0].second, Clock::duration::zero());
  EXPECT_TRUE(queue.deny(1));
  EXPECT_FALSE(settled(waiter.get()).answer_device.has_value());
}

}  // namespace
}  // namespace tovrel::broker::approvals
