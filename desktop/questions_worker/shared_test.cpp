/*
 * Checks the worker's threads, its pauses and back-off steps, the match between a binding and the
 * open vault, and what is left after a binding ends, all without a relay. The first test starts a
 * real worker and watches its threads through /proc, so it needs Linux. The others call a bare
 * `Shared` or the plain functions, and set fields without their mutexes because no loop runs
 * beside them. The vault tests rely on each further `fill` opening the same file under a new
 * epoch.
 */
#include "desktop/questions_worker/shared.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "desktop/questions_worker/testing/worker_fixture.hpp"

namespace tovrel::questions::worker {
namespace {

using namespace std::chrono_literals;
using testing::SlotVault;

// The OS names of this process's threads that the worker named, by thread id.
std::vector<std::string> worker_thread_names() {
  std::vector<std::pair<long, std::string>> found;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    // A thread can end between the listing and this read; its name then stays empty and matches no
    // prefix below.
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 bytes of a thread name, so each prefix is short enough to match a
    // name that was cut.
    if (name.starts_with("tovrel-questio") || name.starts_with("tovrel-access") || name.starts_with("tovrel-feed") ||
        name.starts_with("tovrel-connect")) {
      found.emplace_back(std::stol(tid), name);
    }
  }
  ::closedir(dir);
  // The directory promises no order. Sorting by the numeric id, where 999 comes before 1000, gives
  // the order of starting as long as the ids have not wrapped around.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [tid, name] : found) names.push_back(name);
  return names;
}

TEST(QuestionsWorker, StartsTheEightNamedThreadsInOrderAndStopJoinsThemAll) {
  auto slot = std::make_shared<vault::VaultSlot>();
  auto worker = QuestionsWorker::start(std::make_shared<ApprovalQueue>(), slot, nullptr, {});
  std::vector<std::string> expected;
  for (const auto* name : {"tovrel-questions-post", "tovrel-questions-read", "tovrel-questions-list",
                           "tovrel-access-requests", "tovrel-feed-publish", "tovrel-feed-actions", "tovrel-feed-read",
                           "tovrel-connect-cards"}) {
    expected.push_back(os_thread_name(name));
  }
  // A thread names itself once it runs; give the last one a moment.
  for (int i = 0; i < 100 && worker_thread_names().size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(worker_thread_names(), expected);

  // Taken while the worker lives and called after it is destroyed, to check that a waker may
  // outlive its worker.
  const auto waker = worker.waker();
  worker.stop();
  // Looked at straight after the stop, with no grace time, so a thread that was told to end but
  // not joined could still show up here.
  EXPECT_TRUE(worker_thread_names().empty());
  worker.stop();  // a second stop only wakes
  { QuestionsWorker gone = std::move(worker); }
  waker();  // the worker is gone: nothing happens
}

TEST(QuestionsWorker, AWakeUpBeforeAPauseBeganDoesNotShortenIt) {
  auto slot = std::make_shared<vault::VaultSlot>();
  auto shared = testing::make_shared_state(slot);
  // Raises the generation from 0 to 1. The pause below starts from 1 and waits for a further
  // change, so it runs its full 150 ms.
  shared->wake();  // raised while the loop "works"
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(shared->sleep(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);

  std::thread waker([&] {
    // Gives the main thread time to enter its pause; a wake raised before that would not count.
    std::this_thread::sleep_for(50ms);
    shared->wake();
  });
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(shared->sleep(60s));
  // The bound is loose so that a slow machine passes, yet still far from the 60 s of a pause that
  // nobody cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 30s);
  waker.join();

  shared->stopping = true;
  // Returns at once though nothing wakes it, because the stop flag is tested before the wait
  // begins.
  EXPECT_FALSE(shared->sleep(60s));
}

TEST(QuestionsWorkerBackoff, RelayAndFeedPausesGrowToTheirCaps) {
  // Indexed by the number of failures so far. Doubling 16 s would give 32 s, which the cap holds
  // at 30 s.
  const std::vector<std::chrono::seconds> relay{2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (std::size_t i = 0; i < relay.size(); ++i) EXPECT_EQ(relay_backoff(i), relay[i]) << i;

  const std::vector<std::chrono::seconds> feed{5s, 10s, 20s, 40s, 60s, 60s};
  // The feed pause grows from the previous pause instead of a count: none gives the 5 s base, and
  // 40 s doubled is cut from 80 s to 60 s.
  std::optional<std::chrono::nanoseconds> last;
  for (const auto expected : feed) {
    last = next_feed_backoff(last, 5s);
    EXPECT_EQ(*last, expected);
  }
  // The stretch is random, so it is drawn many times; a quarter of 8 s is 2 s, hence the 10 s
  // limit.
  for (int i = 0; i < 50; ++i) {
    const auto stretched = with_jitter(8s);
    EXPECT_GE(stretched, 8s);
    EXPECT_LE(stretched, 10s);
  }
}

class QuestionsWorkerVault : public ::testing::Test {
 protected:
  SlotVault vault;
};

TEST_F(QuestionsWorkerVault, TheBindingsVaultIsOnlyTheSameOpeningOfTheSameFile) {
  vault.fill();
  const Active binding = vault.binding("team-a");
  {
    // Held for this block only, since `fill` and `binding` lock the slot themselves.
    std::lock_guard lock(vault.slot->mutex);
    EXPECT_NE(Shared::vault_of(*vault.slot, binding), nullptr);
    Active elsewhere = binding;
    // Keeps the epoch and changes only the path, so the path check alone must refuse it.
    elsewhere.vault_path = binding.vault_path.parent_path() / "other.db";
    EXPECT_EQ(Shared::vault_of(*vault.slot, elsewhere), nullptr);
  }
  vault.fill();  // the same file opened and unlocked again
  const Active reopened = vault.binding("team-a");
  {
    std::lock_guard lock(vault.slot->mutex);
    // Here the path is the same and only the epoch differs.
    EXPECT_EQ(Shared::vault_of(*vault.slot, binding), nullptr);
    EXPECT_NE(Shared::vault_of(*vault.slot, reopened), nullptr);
    // The path and epoch still match after this; the vault is refused only because it is no longer
    // unlocked.
    ASSERT_TRUE(vault.slot->vault->lock());
    EXPECT_EQ(Shared::vault_of(*vault.slot, reopened), nullptr);
  }
}

TEST_F(QuestionsWorkerVault, RelayRefusalsAreLoggedOncePerTeamAndEndedForgetsTheBinding) {
  vault.fill();
  auto shared = testing::make_shared_state(vault.slot);
  int changes = 0;
  shared->on_change = [&] { ++changes; };
  const Active binding = vault.binding("team-a");
  shared->state.active = binding;

  shared->mark_unsupported("team-a", "claude");
  shared->mark_unsupported("team-a", "claude");
  EXPECT_TRUE(shared->unsupported_now());
  EXPECT_TRUE(shared->view.unsupported);
  EXPECT_EQ(shared->view.relay_problem, std::string(kUnsupportedText));
  EXPECT_TRUE(shared->state.active.has_value());  // the binding stays

  shared->mark_ended(binding, "claude");
  // The first call dropped the binding, so it is put back to let the same team be refused again.
  // The ended mark outlived it, which is why "codex" gets no entry.
  shared->state.active = binding;
  shared->mark_ended(binding, "codex");
  EXPECT_FALSE(shared->state.active.has_value());
  EXPECT_TRUE(shared->view.ended);
  EXPECT_EQ(shared->view.relay_problem, ended_text());
  EXPECT_EQ(shared->state.ended_for, "team-a");

  const std::vector<std::pair<std::string, std::string>> expected{{"claude", std::string(kUnsupportedText)},
                                                                  {"claude", ended_text()}};
  EXPECT_EQ(vault.activity(), expected);
  // Each of the four calls reports a change, logged or not; ending a binding may report more, so
  // this is a lower bound.
  EXPECT_GE(changes, 4);
}

TEST_F(QuestionsWorkerVault, ForgetEmptiesTheQuestionsAndTheViewButKeepsRelayMarks) {
  vault.fill();
  auto shared = testing::make_shared_state(vault.slot);
  shared->state.active = vault.binding("team-a");
  shared->state.kept_local[7] = "kept";
  shared->state.environment_marks[3] = EnvironmentMark{1, 2};
  shared->state.unsupported_for = "team-a";
  shared->view.linked = true;
  shared->view.team = "team-a";
  shared->view.posted_runs[7] = "qid";
  // Not a field of the binding, so it must survive; `mark_ended` relies on that when it sets its
  // text before forgetting.
  shared->view.relay_problem = "a problem";
  shared->remote.next_number = 9;
  int changes = 0;
  shared->on_change = [&] { ++changes; };

  shared->forget();

  EXPECT_FALSE(shared->state.active);
  EXPECT_TRUE(shared->state.kept_local.empty());
  EXPECT_TRUE(shared->state.environment_marks.empty());
  EXPECT_EQ(shared->state.unsupported_for, "team-a");
  EXPECT_FALSE(shared->view.linked);
  EXPECT_FALSE(shared->view.team);
  EXPECT_TRUE(shared->view.posted_runs.empty());
  EXPECT_EQ(shared->view.relay_problem, "a problem");
  EXPECT_EQ(shared->remote.next_number, 9u);
  // Moves from 0 to 1 though there were no remote questions to drop.
  EXPECT_EQ(shared->remote.generation, 1u);
  // Only the emptied view reports a change; the remote list was already empty and stays silent.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace tovrel::questions::worker
