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
  // Pushes one event more than kMaxEvents, numbered 0 to 32, so exactly one must be dropped. The
  // 33 is a literal and has to move together with the cap.
  for (int i = 0; i < 33; ++i) out.push({SyncEvent::Notice{"v", std::to_string(i)}});
  ASSERT_EQ(out.events.size(), kMaxEvents);
  for (std::size_t i = 0; i < kMaxEvents; ++i) {
    // Event "0" was the oldest and is gone, so index 0 holds "1" and index 31 holds "32".
    EXPECT_EQ(std::get<SyncEvent::Notice>(out.events[i].value).text, std::to_string(i + 1));
  }
}

TEST(SyncSchedule, RelayFailuresInARowWaitLongerUpToAMinuteAndTheRelaysWaitAskWaitsAMinuteAtOnce) {
  const SyncError unreachable(SyncErrorKind::RelayUnreachable);
  // The first number counts the failures before this one, so a first failure passes 0 and waits 5
  // s. Plain doubling would give 80 s at 4; the cap makes it 60 s, and 9 shows that the wait stays
  // there.
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases{{0, 5s},  {1, 10s}, {2, 20s},
                                                                          {3, 40s}, {4, 60s}, {9, 60s}};
  for (const auto& [before, wait] : cases) EXPECT_EQ(relay_backoff(before, unreachable), wait) << before;
  // With no earlier failure the table above would give 5 s, so the 60 s can only come from the
  // kind of refusal.
  EXPECT_EQ(relay_backoff(0, SyncError::relay(RelayRefusal::RateLimited)), 60s);
}

TEST(SyncSchedule, TheRelayWaitersBackOffDoublesToAMinuteAndTheSchedulerSleepsAtLeast200Ms) {
  Clock::duration wait = kRelayFirstBackoff;
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
    // The smaller of the wait and 30 s is doubled: 20 s gives 40 s, 40 s is cut to 30 s and gives
    // 60 s, and 60 s gives 60 s again.
    wait = next_relay_backoff(wait);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s}));

  const Instant now = Clock::now();
  EXPECT_EQ(sleep_for(now, std::nullopt), kRefreshEvery);
  // The difference is negative here, so the lower bound has to apply after the subtraction, not
  // only to short positive waits.
  EXPECT_EQ(sleep_for(now, now - 1s), 200ms) << "a time that passed never makes a busy loop";
  EXPECT_EQ(sleep_for(now, now + 100ms), 200ms);
  EXPECT_EQ(sleep_for(now, now + 7s), 7s);

  // A change is taken once more than 4 whole seconds have passed since it was first seen.
  EXPECT_FALSE(settled(now, now + 4999ms));
  // The age counts in whole seconds and must exceed 4: 4999 ms still counts as 4, and 5 s is the
  // first whole second past it.
  EXPECT_TRUE(settled(now, now + 5s));
}

TEST(SyncStatusWords, EachStatusHasItsWordsAndOnlyTheWaitingFileNamesICloud) {
  // A fixed time keeps the ages in the texts constant: a sync at now - 120 reads "2 minutes ago".
  const std::int64_t now = 1'800'000'000;
  struct Case {
    UiStatus status;
    bool icloud;
    std::string words;
  };
  // The iCloud flag is set for one Synced and one Pending case to show that their words ignore it;
  // only the two WaitingForFile cases differ by it. A Synced status without a time leaves out the
  // sentence about the last folder sync.
  const std::vector<Case> cases{
      {{UiStatus::Synced{now - 120}}, false,
       "This computer matches the local file in the sync folder. Last folder sync 2 minutes ago. Receipt on another computer is "
       "not confirmed."},
      {{UiStatus::Synced{}}, true, "This computer matches the local file in the sync folder. Receipt on another computer is not confirmed."},
      {{UiStatus::Pending{}}, true, "Saved on this computer. A change waits for the sync folder."},
      {{UiStatus::WaitingForFile{}}, true, "Waiting for iCloud to download the synced file."},
      {{UiStatus::WaitingForFile{}}, false, "Waiting for the synced file to download."},
      {UiStatus::from_error(SyncErrorKind::NeedsPassphrase), false,
       "The passphrase changed on another computer. Type the new passphrase."},
      {UiStatus::from_error(SyncErrorKind::FolderUnavailable), false,
       "The synced folder is not available. Tovrel syncs when it is back."},
      {UiStatus::from_error(SyncErrorKind::Damaged), false, "The synced copy is damaged. Tovrel did not use it."},
      {UiStatus::from_error(SyncErrorKind::RelayBusy), false,
       "Sync: the relay is busy with another computer. Tovrel tries again."},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.status, c.icloud, now), c.words);
}

TEST(SyncEnded, ARelayThatServesOnlyTovrelConnectEndsThePathsCopiesUntilSyncOfItIsSetAgain) {
  // Only the retired answer means that the copies are over. An unreachable or busy relay may still
  // keep them, so those two answers give no value and do not end the path.
  EXPECT_EQ(ended_by(SyncError::relay(RelayRefusal::HostedRetired)), PathEnded::ConnectOnly);
  EXPECT_EQ(ended_by(SyncError(SyncErrorKind::RelayUnreachable)), std::nullopt);
  EXPECT_EQ(ended_by(SyncError::relay(RelayRefusal::Busy)), std::nullopt);

  Shared shared;
  ::tovrel::sync::RelayConfig config;
  config.vault_path = "/vaults/a.db";
  config.relay_url = "https://relay.tovrel.com";
  const ::tovrel::sync::RelaySync relay(config);
  EXPECT_EQ(ended_of(shared, relay), std::nullopt);
  // The path is spelled with an extra "." on purpose. std::filesystem::path counts "." as a
  // component, so the two spellings are unequal as raw map keys, and the match below depends on
  // the path being normalised.
  shared.show_ended("v1", "/vaults/./a.db", PathEnded::ConnectOnly);
  EXPECT_EQ(ended_of(shared, relay), PathEnded::ConnectOnly) << "paths compare component by component";
  // show_ended must also have written a status for the vault; at() throws if it has not.
  const UiStatus& shown = shared.output.statuses.at("v1");
  ASSERT_TRUE(shown.is<UiStatus::Account>());
  EXPECT_EQ(words(shown, false, 0),
            "relay.tovrel.com no longer keeps relay copies. The vault on this computer is safe and does not change. Make "
            "your own node the sync home of this vault, or move its copy to Tovrel Connect.");
  // Ending the copies raises the shared failure flag too, not just the status of the one vault.
  EXPECT_TRUE(shared.relay_failing->load());
}

TEST(SyncRegistration, TheAccountsDevicesAreRegisteredWithEveryRelayVaultEvery300SAndAfter30SWhenTheAccountIsAway) {
  Shared shared;
  ::tovrel::sync::RelayConfig config;
  config.vault_path = "/vaults/a.db";
  config.relay_url = "https://connect.tovrel.com";
  // Both relay entries use the same config, so the counts below show one request for each plan
  // entry, without merging equal vault paths.
  shared.plan.vaults = {{"r1", VaultSync(::tovrel::sync::RelaySync(config))},
                        {"f1", VaultSync(FolderSync(SyncConfig{"/vaults/b.db", "/drive", "/s/f1.json", "/s"}))},
                        {"r2", VaultSync(::tovrel::sync::RelaySync(config))}};
  Schedule schedule;
  const Instant start = Clock::now();
  // The empty AccountWork callback counts as an account that is away, so the next try is set 30 s
  // ahead, not 300 s.
  shared.register_devices(start, schedule);  // no account session: asked again soon
  EXPECT_EQ(schedule.next_registration, start + kRegisterRetry);

  int asked = 0;
  bool account_open = true;
  shared.account.register_devices = [&](const ::tovrel::sync::RelaySync&) {
    ++asked;
    return account_open;
  };
  // Times are offsets from start. At 30 s both relay vaults are asked and the next time becomes
  // 330 s; at 329 s nothing is due, so count and time stay; at 330 s both are asked again, which
  // makes 4, and the next time becomes 630 s.
  const struct {
    Clock::duration at;
    int asked;  // in all, after this step
    Clock::duration next;
  } steps[] = {
      {kRegisterRetry, 2, kRegisterRetry + kRegisterEvery},  // each relay vault, not the folder one
      {kRegisterRetry + 299s, 2, kRegisterRetry + kRegisterEvery},
      {kRegisterRetry + kRegisterEvery, 4, kRegisterRetry + 2 * kRegisterEvery},
  };
  for (const auto& step : steps) {
    shared.register_devices(start + step.at, schedule);
    EXPECT_EQ(asked, step.asked);
    EXPECT_EQ(schedule.next_registration, start + step.next);
  }
  account_open = false;
  // This is 630 s, the moment the last step scheduled, so registration is due. The callback now
  // answers false, which brings the next try to 660 s instead of 930 s.
  const Instant later = start + kRegisterRetry + 2 * kRegisterEvery;
  shared.register_devices(later, schedule);
  EXPECT_EQ(schedule.next_registration, later + kRegisterRetry);
}

// The open vault in a shared slot, folder sync on into "Shared" of the temporary HOME.
class SyncWorkerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's own handle is closed first, and the vault is then opened anew for the slot,
    // which the rounds work on.
    tv_.close();
    auto opened = vault::Vault::open(tv_.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->unlock(vault::testing::kTestPassphrase));
    slot_->vault.emplace(std::move(*opened));
    folder_ = tv_.home() / "Shared";
    FolderSync folder(SyncConfig::in_data_dir(paths::data_dir(), tv_.path(), folder_, kId));
    auto enabled = folder.enable(*slot_->vault, "Personal");
    ASSERT_TRUE(enabled) << enabled.error().debug();
    // Set last: a failed assertion above returns from SetUp, and googletest then skips the test
    // body, so no test runs with an empty target.
    target_.emplace(std::move(folder));
  }

  void add(std::string title) {
    // The sync thread may be using the same vault while a test adds an item, so the slot's mutex
    // is held for the whole change.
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
  // SetUp left vault and folder in step, so a plain recomputation would give Synced, as the next
  // part shows. The passphrase status has to outlive that.
  shared.output.statuses[std::string(kId)] = UiStatus::from_error(SyncErrorKind::NeedsPassphrase);
  shared.refresh(Clock::now());
  EXPECT_EQ(shared.output.statuses[std::string(kId)], UiStatus::from_error(SyncErrorKind::NeedsPassphrase));

  shared.output.statuses.clear();
  shared.refresh(Clock::now());
  EXPECT_TRUE(shared.output.statuses[std::string(kId)].is<UiStatus::Synced>());

  // The dirty flag speaks only of the open vault, so the plan must name one before the flag can
  // turn a Synced vault into Pending.
  shared.plan.open = Target{std::string(kId), *target_};
  shared.output.dirty = true;
  shared.refresh(Clock::now());
  EXPECT_TRUE(shared.output.statuses[std::string(kId)].is<UiStatus::Pending>());
}

TEST_F(SyncWorkerFolder, ARoundOfALockedVaultChangesNothing) {
  Shared shared;
  // A status set beforehand makes any write by the round visible.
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

TEST_F(SyncWorkerFolder, AFailedRoundWritesTheHealthLogWithoutSecretsAndTheNextGoodRoundEndsTheStreak) {
  constexpr std::string_view kSecret = "sk-live-Zebra-4471-unseen";
  {
    // The lock ends with this block, before sync_open is handed the same slot.
    std::lock_guard lock(slot_->mutex);
    vault::ItemDraft d;
    d.title = "Payments API";
    d.fields.push_back(vault::Field{"token", vault::SecretValue(kSecret), true});
    ASSERT_TRUE(slot_->vault->add(std::move(d)));
  }
  Shared shared;
  const fs::path log = tv_.home() / ".local" / "state" / "tovrel" / "logs" / "sync.log";
  shared.health.log_path = sync_health::sync_log_path(paths::data_dir());
  ASSERT_EQ(*shared.health.log_path, log);
  std::vector<std::pair<std::string, std::uint8_t>> alerts;
  shared.notifier = [&](const std::string& id, const std::string&, std::uint8_t kind) { alerts.emplace_back(id, kind); };

  // The synced file is replaced by bytes that are no vault.
  for (const auto& f : fs::directory_iterator(folder_)) std::ofstream(f.path(), std::ios::trunc) << "not a vault file";
  Schedule s;
  shared.sync_open(Clock::now(), s, std::string(kId), *target_, *slot_);
  ASSERT_TRUE(fs::exists(log));
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  const std::string logged = text.str();
  EXPECT_NE(logged.find(" sync-failed vault=v1 kind=folder error="), std::string::npos) << logged;
  EXPECT_NE(logged.find(" file=Changed hash="), std::string::npos) << logged;
  // The item's title counts as private here as well, along with the field's secret and the
  // passphrase.
  for (std::string_view secret : {kSecret, vault::testing::kTestPassphrase, std::string_view("Payments API")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(alerts.empty()) << "a first failure alerts no one";

  // The file comes back in step: the round succeeds and the streak ends with one line.
  for (const auto& f : fs::directory_iterator(folder_)) fs::remove(f.path());
  shared.sync_open(Clock::now(), s, std::string(kId), *target_, *slot_);
  std::stringstream after;
  after << std::ifstream(log).rdbuf();
  EXPECT_NE(after.str().find(" sync-ok vault=v1 kind=folder after=1 failures since="), std::string::npos) << after.str();
  shared.health.success(std::string(kId));  // the streak is gone: no second recovery line
  std::stringstream again;
  again << std::ifstream(log).rdbuf();
  EXPECT_EQ(again.str(), after.str());
}

// The CPU ticks (user and system) that the thread named `name` of this process has used.
std::optional<long> thread_ticks(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    // getline drops the newline that ends comm, so the name can be compared whole. A prefix match
    // would not do, because "tovrel-sync-relay" begins with the same text.
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The second field of stat is the thread name in parentheses and may itself hold spaces or
    // brackets, so counting starts after the last ")". Adding 2 skips that bracket and the space,
    // which leaves field 3 first.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt, fields 3 to 13
    long user = 0, system = 0;
    // Fields 14 and 15 are the user and system time in clock ticks.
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
  // Gives the new thread time to take its name and finish its first pass, so that start-up work is
  // not counted.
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
  // Atomic because the callback runs on the worker's side while the test thread reads the count.
  std::atomic<int> repaints = 0;
  worker.start([&] { ++repaints; });
  worker.track_sync(Target{std::string(kId), *target_}, slot_);
  add("Reaches the folder");

  const auto pushed_after_change = [&] {
    // Held for one scan only and released between polls, so the sync thread can append its events.
    std::lock_guard lock(worker.shared()->output_mutex);
    for (const auto& e : worker.shared()->output.events) {
      // A Synced event alone is not enough: a round that found nothing to send may report one too,
      // so the outcome must say that it pushed.
      const auto* synced = std::get_if<SyncEvent::Synced>(&e.value);
      if (synced && synced->outcome.pushed) return true;
    }
    return false;
  };
  // The thread looks for changes every 3 s and lets one settle for more than 4 whole seconds, so
  // the push comes several seconds after the edit. The deadline leaves room for that and ends the
  // wait if no push comes.
  const auto until = Clock::now() + 20s;
  while (!pushed_after_change() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pushed_after_change());

  // The folder file holds what the vault holds now.
  {
    // The sync thread is still running, so the vault is read under the slot's mutex.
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
