// The sync threads' shared record on a real vault and synced folder in a temporary HOME:
// the event cap, the relay back-off, the status words, a refresh that keeps what must stay
// shown, and the "tovrel-sync" thread pushing a change of the open vault into the folder.
#include "desktop/sync_worker/worker.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "sync/folder_sync.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::desktop::sync_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tovrel::sync::FolderSync;
using ::tovrel::sync::RelayRefusal;
using ::tovrel::sync::SyncConfig;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;

TEST(SyncOutput, AFullEventListDropsTheOldestAndKeepsTheNewest32InOrder) {
  Output out;
  for (int i = 0; i < 33; ++i) out.push({SyncEvent::Notice{"v", std::to_string(i)}});
  ASSERT_EQ(out.events.size(), kMaxEvents);
  for (std::size_t i = 0; i < kMaxEvents; ++i) {
    EXPECT_EQ(std::get<SyncEvent::Notice>(out.events[i].value).text, std::to_string(i + 1));
  }
}

TEST(SyncSchedule, RelayFailuresInARowWaitLongerUpToAMinuteAndTheRelaysWaitAskWaitsAMinuteAtOnce) {
  const SyncError unreachable(SyncErrorKind::RelayUnreachable);
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases{{0, 5s},  {1, 10s}, {2, 20s},
                                                                          {3, 40s}, {4, 60s}, {9, 60s}};
  for (const auto& [before, wait] : cases) EXPECT_EQ(relay_backoff(before, unreachable), wait) << before;
  EXPECT_EQ(relay_backoff(0, SyncError::relay(RelayRefusal::RateLimited)), 60s);
}

TEST(SyncStatusWords, EachStatusHasItsWordsAndOnlyTheWaitingFileNamesICloud) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    UiStatus status;
    bool icloud;
    std::string words;
  };
  const std::vector<Case> cases{
      {{UiStatus::Synced{now - 120}}, false,
       "This Mac matches the local file in the sync folder. Last folder sync 2 minutes ago. Receipt on another Mac is "
       "not confirmed."},
      {{UiStatus::Synced{}}, true, "This Mac matches the local file in the sync folder. Receipt on another Mac is not confirmed."},
      {{UiStatus::Pending{}}, true, "Saved on this Mac. A change waits for the sync folder."},
      {{UiStatus::WaitingForFile{}}, true, "Waiting for iCloud to download the synced file."},
      {{UiStatus::WaitingForFile{}}, false, "Waiting for the synced file to download."},
      {UiStatus::from_error(SyncErrorKind::NeedsPassphrase), false,
       "The passphrase changed on another Mac. Type the new passphrase."},
      {UiStatus::from_error(SyncErrorKind::FolderUnavailable), false,
       "The synced folder is not available. Tovrel syncs when it is back."},
      {UiStatus::from_error(SyncErrorKind::Damaged), false, "The synced copy is damaged. Tovrel did not use it."},
      {UiStatus::from_error(SyncErrorKind::RelayBusy), false,
       "Sync: the relay is busy with another Mac. Tovrel tries again."},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.status, c.icloud, now), c.words);
}

// The open vault in a shared slot, folder sync on into "Shared" of the temporary HOME.
class SyncWorkerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    tv_.close();
    auto opened = vault::Vault::open(tv_.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->unlock(vault::testing::kTestPassphrase));
    slot_->vault.emplace(std::move(*opened));
    folder_ = tv_.home() / "Shared";
    FolderSync folder(SyncConfig::in_data_dir(paths::data_dir(), tv_.path(), folder_, kId));
    auto enabled = folder.enable(*slot_->vault, "Personal");
    ASSERT_TRUE(enabled) << enabled.error().debug();
    target_.emplace(std::move(folder));
  }

  void add(std::string title) {
    std::lock_guard lock(slot_->mutex);
    vault::ItemDraft d;
    d.title = std::move(title);
    d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
    ASSERT_TRUE(slot_->vault->add(std::move(d)));
  }

  static constexpr std::string_view kId = "v1";
  vault::testing::TestVault tv_;
  vault::SharedVaultSlot slot_ = std::make_shared<vault::VaultSlot>();
  fs::path folder_;
  std::optional<VaultSync> target_;
};

TEST_F(SyncWorkerFolder, ARefreshKeepsAStickyStatusWhileInStepAndShowsADirtyOpenVaultAsPending) {
  Shared shared;
  shared.plan.vaults = {{std::string(kId), *target_}};
  shared.output.statuses[std::string(kId)] = UiStatus::from_error(SyncErrorKind::NeedsPassphrase);
  shared.refresh(Clock::now());
  EXPECT_EQ(shared.output.statuses[std::string(kId)], UiStatus::from_error(SyncErrorKind::NeedsPassphrase));

  shared.output.statuses.clear();
  shared.refresh(Clock::now());
  EXPECT_TRUE(shared.output.statuses[std::string(kId)].is<UiStatus::Synced>());

  shared.plan.open = Target{std::string(kId), *target_};
  shared.output.dirty = true;
  shared.refresh(Clock::now());
  EXPECT_TRUE(shared.output.statuses[std::string(kId)].is<UiStatus::Pending>());
}

TEST_F(SyncWorkerFolder, ARoundOfALockedVaultChangesNothing) {
  Shared shared;
  shared.output.statuses[std::string(kId)] = UiStatus{UiStatus::Pending{}};
  ASSERT_TRUE(slot_->vault->lock());
  Schedule s;
  const Instant now = Clock::now();
  shared.sync_open(now, s, std::string(kId), *target_, *slot_);
  EXPECT_TRUE(shared.output.events.empty());
  EXPECT_TRUE(shared.output.statuses[std::string(kId)].is<UiStatus::Pending>());
  // The next try waits for the next change check, so the thread does not spin while locked.
  ASSERT_TRUE(s.next_round);
  EXPECT_EQ(*s.next_round, now + kChangeCheckEvery);
}

// The CPU ticks (user and system) that the thread named `name` of this process has used.
std::optional<long> thread_ticks(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt, fields 3 to 13
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  }
  return std::nullopt;
}

TEST(SyncWorkerIdle, WithoutAnOpenVaultTheSyncThreadSleepsUntilItsNextRefresh) {
  SyncWorker worker;
  worker.start([] {});
  // The app tracks "no vault" on its start screen: a new plan generation with nothing open.
  worker.track_sync(std::nullopt, nullptr);
  std::this_thread::sleep_for(200ms);
  const auto before = thread_ticks("tovrel-sync");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(1s);
  const auto after = thread_ticks("tovrel-sync");
  ASSERT_TRUE(after);
  // A thread that woke at once, again and again, would use most of that second.
  EXPECT_LT(*after - *before, 10) << "ticks of 1/100 s";
  worker.stop();
}

TEST_F(SyncWorkerFolder, TheSyncThreadPushesALocalChangeOfTheOpenVaultIntoTheFolderAndReportsIt) {
  SyncWorker worker;
  std::atomic<int> repaints = 0;
  worker.start([&] { ++repaints; });
  worker.track_sync(Target{std::string(kId), *target_}, slot_);
  add("Reaches the folder");

  const auto pushed_after_change = [&] {
    std::lock_guard lock(worker.shared()->output_mutex);
    for (const auto& e : worker.shared()->output.events) {
      const auto* synced = std::get_if<SyncEvent::Synced>(&e.value);
      if (synced && synced->outcome.pushed) return true;
    }
    return false;
  };
  const auto until = Clock::now() + 20s;
  while (!pushed_after_change() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pushed_after_change());

  // The folder file holds what the vault holds now.
  {
    std::lock_guard lock(slot_->mutex);
    FolderSync check = *target_->folder();
    auto changed = check.local_changed(*slot_->vault);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
  }
  {
    std::lock_guard lock(worker.shared()->output_mutex);
    EXPECT_TRUE(worker.shared()->output.statuses[std::string(kId)].is<UiStatus::Synced>());
  }
  EXPECT_GT(repaints.load(), 0);
  worker.stop();
  EXPECT_FALSE(worker.running());
}

}  // namespace
}  // namespace tovrel::desktop::sync_worker
