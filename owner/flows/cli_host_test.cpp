/*
 * Exercises the session list, the answer tickets, background tasks and the code clipboard. Session
 * tests pass in made-up times, so hours of idling need no waiting. Ticket tests hold both ends of
 * a reply channel and read what the command line would receive, while clipboard tests put a
 * scripted pasteboard behind the real CodeClipboard. The task tests run real threads and therefore
 * synchronize through a wake counter or a promise.
 */
#include "owner/flows/cli_host.hpp"

#include <gtest/gtest.h>

#include <future>

#include "owner/flows/clipboard.hpp"
#include "owner/flows/owner_flows.hpp"
#include "owner/flows/task.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using owner_cli::CliHost;

// The initializer sets the first byte and leaves the rest zero, so the two epochs differ in that
// byte alone.
constexpr owner_cli::Epoch kEpoch{1};
constexpr owner_cli::Epoch kOtherEpoch{2};

TEST(CliSessions, ATokenIsKeptOnlyAsItsHashAndEndsIdleAfterTwelveHoursOrAtALock) {
  CliHost host;
  const BootClock::time_point t0(1000h);
  auto token = host.open_session(kEpoch, t0);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->view().starts_with("tovrel_cli_"));
  std::optional<SecretText> given(token->clone());
  EXPECT_TRUE(host.session_valid(given, kEpoch, t0 + 29min));
  EXPECT_TRUE(host.session_valid(given, kEpoch, t0 + 58min));  // each check counts as a use
  // The last accepted use was at 58 minutes, so exactly 30 idle minutes have passed, and the limit
  // itself already counts as expired.
  EXPECT_FALSE(host.session_valid(given, kEpoch, t0 + 58min + 30min));
  // The refused call also erased the entry; it did not merely report false.
  EXPECT_EQ(host.session_count(), 0u);

  auto busy = host.open_session(kEpoch, t0);
  std::optional<SecretText> busy_token(busy->clone());
  // Uses 20 minutes apart keep the idle limit out of play. The last falls at 11 h 40 min, so the
  // refusal at 12 h can come only from the lifetime.
  for (auto t = t0; t < t0 + 12h; t += 20min) ASSERT_TRUE(host.session_valid(busy_token, kEpoch, t));
  EXPECT_FALSE(host.session_valid(busy_token, kEpoch, t0 + 12h));

  auto locked = host.open_session(kEpoch, t0);
  std::optional<SecretText> locked_token(locked->clone());
  EXPECT_FALSE(host.session_valid(locked_token, kOtherEpoch, t0));  // the vault was locked and unlocked again
  // The call with the other epoch erased the session, so returning to its own epoch does not bring
  // it back.
  EXPECT_FALSE(host.session_valid(locked_token, kEpoch, t0));
  EXPECT_FALSE(host.session_valid(std::nullopt, kEpoch, t0));
}

TEST(CliTicket, AnswersOnce) {
  auto [reply, answer] = owner::socket::reply_channel<owner::wire::Response>();
  owner_cli::CliTicket ticket(std::move(reply));
  EXPECT_TRUE(ticket.send(owner::wire::Response::success("first")));
  EXPECT_FALSE(ticket.send(owner::wire::Response::success("second")));
  // The deadline is the present moment: the answer was sent before this call and must already be
  // in the channel.
  auto got = answer.wait_until(std::optional(std::chrono::steady_clock::now()));
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got).message, "first");
}

TEST(CliPending, CarriesOutOnlyWhileTheCommandLineWaitsAndAnswersCancelledWhenDropped) {
  using owner::wire::Response;
  const auto now = std::optional(std::chrono::steady_clock::now());
  int carried = 0;
  // The counter is captured by reference, so it adds up over all the blocks below although each
  // CliPending holds its own copy of the callable.
  auto finish = [&](broker::approvals::owner_auth::OwnerProof) {
    ++carried;
    return Response::success("done");
  };
  {
    auto [reply, answer] = owner::socket::reply_channel<Response>();
    owner_cli::CliPending pending(owner_cli::CliTicket(std::move(reply)), finish);
    EXPECT_TRUE(pending.live());
    pending.finish({});
    pending.finish({});  // a second proof carries nothing out
    EXPECT_EQ(carried, 1);
    EXPECT_EQ(std::get<0>(answer.wait_until(now)).message, "done");
  }
  {
    auto [reply, answer] = owner::socket::reply_channel<Response>();
    { owner_cli::CliPending closed(owner_cli::CliTicket(std::move(reply)), finish); }
    // The destructor sent this answer when the inner block ended.
    EXPECT_EQ(std::get<0>(answer.wait_until(now)).code, "cancelled");
  }
  {
    auto [reply, answer] = owner::socket::reply_channel<Response>();
    owner_cli::CliPending late(owner_cli::CliTicket(std::move(reply)), finish);
    { auto gone = std::move(answer); }  // the connection's deadline passed
    EXPECT_FALSE(late.live());
    late.finish({});
    // finish found the ticket no longer live and skipped the work, so the count still stands at
    // the one run of the first block.
    EXPECT_EQ(carried, 1);
  }
}

TEST(Task, ResultsArriveOnceAndAFailedTaskReadsAsEnded) {
  std::atomic<int> wakes{0};
  auto ok = owner_check::spawn<int>([] { return 7; }, [&] { ++wakes; });
  auto failed = owner_check::spawn<int>([]() -> int { throw std::runtime_error("boom"); }, [&] { ++wakes; });
  while (wakes.load() < 2) std::this_thread::sleep_for(1ms);
  // Both wakes have come, the failed task's included, so no poll here meets a running task. Index
  // 1 carries the value; index 2 means nothing is left to deliver, either because the value was
  // taken or because the task threw.
  auto first = ok.poll();
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), 7);
  EXPECT_EQ(ok.poll().index(), 2u);
  EXPECT_EQ(failed.poll().index(), 2u);
}

// A pasteboard whose system clipboard the test can change behind its back.
class ScriptedPasteboard final : public clipboard::Pasteboard {
 public:
  explicit ScriptedPasteboard(std::string* board) : board_(board) {}
  std::optional<clipboard::Copied> write_concealed(std::string_view value) override {
    if (fail_write) return std::nullopt;
    board_->assign(value);
    return clipboard::Copied{"owner", ++count};
  }
  bool clear_if_unchanged(const clipboard::Copied& copied) override {
    // True makes CodeClipboard keep the entry for another try. False settles it, even when a
    // changed count means the board was left alone.
    if (fail_clear) return true;
    if (copied.change_count == count) board_->clear();
    return false;
  }
  std::uint64_t count = 0;
  bool fail_write = false;
  bool fail_clear = false;

 private:
  std::string* board_;
};

TEST(CodeClipboard, TakesBackOnlyItsOwnCopyAndRetriesAClearThatFailed) {
  std::string board;
  auto pb = std::make_unique<ScriptedPasteboard>(&board);
  // The clipboard takes ownership below; this raw pointer lets the test steer the pasteboard and
  // stays valid while cb lives.
  auto* script = pb.get();
  clipboard::CodeClipboard cb(std::move(pb));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(cb.copy_for(SecretText("first"), 30, kEpoch, now), std::optional<std::uint64_t>(30));
  EXPECT_EQ(cb.copy_for(SecretText("second"), 30, kEpoch, now), std::optional<std::uint64_t>(30));
  EXPECT_EQ(cb.pending()->copied.change_count, 2u);  // only the second is tracked

  // The count goes from 2 to 3 while the tracked copy still says 2, so clear_now must leave the
  // board alone and stop tracking.
  script->count++;  // another app copied something
  board = "theirs";
  cb.clear_now();
  EXPECT_EQ(board, "theirs");
  EXPECT_FALSE(cb.pending());

  ASSERT_TRUE(cb.copy_for(SecretText("code"), 10, kEpoch, now));
  script->fail_clear = true;
  cb.clear_now();
  ASSERT_TRUE(cb.pending());
  EXPECT_FALSE(cb.pending()->value);  // the value is wiped even while the clear retries
  script->fail_clear = false;
  // The count has not moved since the copy was written, so the retry matches it and empties the
  // board.
  cb.clear_now();
  EXPECT_EQ(board, "");
  EXPECT_FALSE(cb.pending());

  script->fail_write = true;
  // A refused write leaves no entry behind, so there is nothing to clear later.
  EXPECT_FALSE(cb.copy_for(SecretText("x"), 10, kEpoch, now));
  EXPECT_FALSE(cb.pending());
}

TEST(CodeClipboard, WithoutAHelperACopyFailsAndNothingIsTracked) {
  // The factory hands back an empty helper, so the copy has nothing to write through.
  clipboard::CodeClipboard cb([] { return owner_check::SharedHelper(); });
  EXPECT_FALSE(cb.copy_for(SecretText("x"), 10, kEpoch, std::chrono::steady_clock::now()));
  EXPECT_FALSE(cb.pending());
}

TEST(CodeSeconds, ACodeStaysBetweenTenAndThirtySeconds) {
  // 4 is raised to 10, 17 lies inside the range and passes unchanged, and 45 is cut to 30.
  EXPECT_EQ(owner_check::code_seconds(4), 10u);
  EXPECT_EQ(owner_check::code_seconds(17), 17u);
  EXPECT_EQ(owner_check::code_seconds(45), 30u);
}

// The app's exit waits for a window task that still runs, and only for as long as it runs.
TEST(WindowTasks, TheWaitForRunningTasksLastsUntilTheLastOneEnded) {
  // Running tasks are tracked across tests, so a leftover one could make the expected timeout
  // below pass for the wrong reason.
  ASSERT_TRUE(owner_check::tasks_ended_within(30s)) << "tasks of earlier tests still run";
  std::promise<void> release;
  // A shared future can be copied, which lets the task capture it by value.
  auto released = release.get_future().share();
  auto receiver = owner_check::spawn<int>(
      [released] {
        released.wait();
        return 7;
      },
      nullptr);
  EXPECT_FALSE(owner_check::tasks_ended_within(100ms)) << "the held task still runs";
  release.set_value();
  EXPECT_TRUE(owner_check::tasks_ended_within(30s));
  auto polled = receiver.poll();
  // The task has counted as ended by now, so a single poll must find the value without further
  // waiting.
  ASSERT_TRUE(std::holds_alternative<int>(polled)) << "the result came before the task counted as ended";
  EXPECT_EQ(std::get<int>(polled), 7);
}

}  // namespace
}  // namespace tovrel::desktop
