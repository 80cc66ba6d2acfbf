// The sync health log written to real files in a temporary HOME: which failures write a
// line and with what repeat count, the alerts, the line fields, rotation and the log's place.
#include "desktop/sync_worker/health.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::sync_health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tovrel::sync::FileStatus;
using ::tovrel::sync::RelayRefusal;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;

// A missing file gives an empty list, so tests can count lines before anything was written.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SyncHealthLog : public ::testing::Test {
 protected:
  void SetUp() override {
    health_.log_path = home_.path() / "logs" / "sync.log";
    // The clock reads `wall_` at each call, so a test moves the log's time by assigning to it.
    health_.clock = [this] { return wall_; };
  }

  std::optional<Alert> fail(SyncError error, Instant at, std::string id = "v1") {
    // Keeps both clocks in step: t0_ corresponds to 1'800'000'000, and a failure at t0_ + 1min is
    // logged 60 seconds after that.
    wall_ = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(at - t0_)) + 1'800'000'000s;
    return health_.failure(at, id, SyncKind::Relay, error, [] { return LogDetails{}; });
  }
  std::vector<std::string> lines() const { return lines_of(*health_.log_path); }

  tovrel::testing::TempHome home_;
  SyncHealth health_;
  const Instant t0_ = Clock::now();
  WallClock::time_point wall_{1'800'000'000s};
};

TEST_F(SyncHealthLog, ARepeatedErrorWritesOneLinePerTenMinutesWithTheRepeatsBetween) {
  const SyncError busy(SyncErrorKind::RelayBusy);
  fail(busy, t0_);
  fail(busy, t0_ + 1min);
  fail(busy, t0_ + 2min);
  // The first failure wrote the line; those at 1 and 2 minutes were just counted.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].find("repeats="), std::string::npos);
  // Eleven minutes after the last written line the 10-minute gap has passed, so this failure
  // writes and reports the two in between.
  fail(busy, t0_ + 11min);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lines()[1].ends_with(" repeats=2")) << lines()[1];

  // Another kind, and another inner kind of Relay, each write at once and drop the repeats.
  fail(busy, t0_ + 12min);
  // The failure at 12 minutes had raised the count to 1. The new error writes with a count of 0,
  // which is why the third line has no repeats field.
  fail(SyncError(SyncErrorKind::TimedOut), t0_ + 13min);
  fail(SyncError::relay(RelayRefusal::Busy), t0_ + 14min);
  fail(SyncError::relay(RelayRefusal::Conflict), t0_ + 15min);
  const auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all[2].find(" error=TimedOut "), std::string::npos);
  EXPECT_EQ(all[2].find("repeats="), std::string::npos);
  EXPECT_NE(all[3].find(" error=Relay(Busy) "), std::string::npos);
  EXPECT_NE(all[4].find(" error=Relay(Conflict) "), std::string::npos);
}

TEST_F(SyncHealthLog, ARecoveryEndsTheStreakWithOneLineAndASuccessWithoutAStreakWritesNothing) {
  health_.success("v1");
  EXPECT_FALSE(fs::exists(*health_.log_path));
  fail(SyncError(SyncErrorKind::RelayBusy), t0_);
  fail(SyncError(SyncErrorKind::RelayBusy), t0_ + 1min);
  // The second failure left the clock at 08:01:00, so the recovery is stamped 08:06:00 while
  // `since` keeps the first failure's 08:00:00.
  wall_ += 5min;
  health_.success("v1");
  // The streak is already gone, so this call must not add a third line.
  health_.success("v1");
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], "2027-01-15T08:06:00Z sync-ok vault=v1 kind=relay after=2 failures since=2027-01-15T08:00:00Z");
}

TEST_F(SyncHealthLog, ALongFailureAlertsOnceAfterItsKindsTimeAndAnUnreachableRelayNever) {
  struct Case {
    SyncError error;
    std::chrono::seconds after;
    std::optional<std::uint8_t> alert;
  };
  const std::vector<Case> cases{
      {SyncErrorKind::NotDownloaded, 600s, 0}, {SyncErrorKind::NeedsPassphrase, 300s, 1},
      {SyncErrorKind::Damaged, 300s, 2},       {SyncErrorKind::StaleCopy, 300s, 3},
      {SyncErrorKind::RelayUnreachable, 0s, std::nullopt}, {SyncErrorKind::FolderUnavailable, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    // The error's name doubles as the vault id, giving each case a streak of its own.
    const std::string id = std::string(::tovrel::sync::kind_name(c.error.kind()));
    EXPECT_FALSE(fail(c.error, t0_, id)) << id;
    if (c.alert) {
      // One second short of the limit must stay silent; the next call lands exactly on it and must
      // alert, because the limit itself counts as long enough.
      EXPECT_FALSE(fail(c.error, t0_ + c.after - 1s, id)) << id;
    }
    const auto alert = fail(c.error, t0_ + c.after, id);
    if (!c.alert) {
      EXPECT_FALSE(fail(c.error, t0_ + 10h, id)) << id;
      continue;
    }
    ASSERT_TRUE(alert) << id;
    EXPECT_EQ(*alert, (Alert{id, *c.alert}));
    // Still the same streak, so even 10 hours later there is no second alert.
    EXPECT_FALSE(fail(c.error, t0_ + 10h, id)) << id;
  }
}

TEST_F(SyncHealthLog, RetainForgetsTheStreaksOfOtherVaultsWithoutALine) {
  const SyncError busy(SyncErrorKind::RelayBusy);
  fail(busy, t0_, "a");
  fail(busy, t0_, "b");
  health_.retain(std::string("b"));
  ASSERT_EQ(lines().size(), 2u) << "forgetting writes nothing";
  health_.success("a");  // no streak any more: no recovery line
  // One minute after b's line and with the same error, this adds to the repeat count and not to
  // the log. Had b's streak been forgotten too, a third line would appear.
  fail(busy, t0_ + 1min, "b");
  ASSERT_EQ(lines().size(), 2u) << "b's streak goes on";
  fail(busy, t0_ + 1min, "a");
  ASSERT_EQ(lines().size(), 3u) << "a starts a new streak";
  // With no current vault both streaks go, so the two successes below find nothing to close.
  health_.retain(std::nullopt);
  health_.success("a");
  health_.success("b");
  EXPECT_EQ(lines().size(), 3u);
}

TEST(SyncHealthLine, TheFieldsOfAFailureLineAreCleanedShortenedOrDashed) {
  const WallClock::time_point at{1'800'000'000s};
  const std::string upper(64, 'A');
  const LogDetails folder{upper, std::string("0123456789abcdef"), FileStatus::Changed};
  // The space, the slash and both bytes of the accented letter drop out of the id, and the
  // upper-case hash is shortened to 12 characters in lower case.
  EXPECT_EQ(failure_line(at, "vault 1/\u00e9", SyncKind::Folder, SyncError::vault(vault::VaultErrorKind::Busy), folder, 0),
            "2027-01-15T08:00:00Z sync-failed vault=vault1 kind=folder error=Vault(Busy) text=\"" +
                SyncError::vault(vault::VaultErrorKind::Busy).text() +
                "\" file=Changed hash=aaaaaaaaaaaa last=0123456789ab\n");
  // The first value is long enough but holds a "g", which is no hex digit; the second is all hex
  // but one character short. Both must come out as a dash.
  const LogDetails bad{std::string("0123456789ag"), std::string("0123456789a"), std::nullopt};
  const std::string line = failure_line(at, "///", SyncKind::Connect, SyncErrorKind::RelayBusy, bad, 3);
  EXPECT_NE(line.find(" vault=- kind=connect "), std::string::npos) << line;
  EXPECT_NE(line.find(" file=- hash=- last=- repeats=3\n"), std::string::npos) << line;
  // Characters past the 64th are cut.
  EXPECT_EQ(clean_id(std::string(80, 'x')), std::string(64, 'x'));
  EXPECT_EQ(utc(WallClock::time_point{-5s}), "1970-01-01T00:00:00Z");
}

TEST(SyncHealthFile, AFullLogMovesToDotOneAndTheNewLogStartsWithTheLine) {
  tovrel::testing::TempHome home;
  const fs::path log = home.path() / "a" / "b" / "sync.log";
  // Neither "a" nor "b" exists yet, so this also covers the creation of nested folders, whose mode
  // is checked below.
  append(log, "first\n");
  ASSERT_EQ(lines_of(log), std::vector<std::string>{"first"});
  struct stat st{};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { std::ofstream(log, std::ios::trunc) << std::string(262'000, 'x'); }
  // 199 characters and a newline make 200 bytes, which would take the log from 262'000 to 262'200
  // and so past the limit.
  const std::string line = std::string(199, 'y') + "\n";
  append(log, line);
  // The old log keeps its full size under the new name, showing that the line went to a fresh
  // file.
  EXPECT_EQ(fs::file_size(fs::path(log.string() + ".1")), 262'000u);
  EXPECT_EQ(lines_of(log), std::vector<std::string>{std::string(199, 'y')});
  append(std::nullopt, line);  // no path: nothing, and no failure
}

TEST(SyncHealthFile, TheLogLivesInTheStateFolderForTheDefaultDataDirectoryElseInItsLogsFolder) {
  tovrel::testing::TempHome home;
  EXPECT_EQ(sync_log_path(paths::data_dir()), home.path() / ".local" / "state" / "tovrel" / "logs" / "sync.log");
  EXPECT_EQ(sync_log_path(home.path() / "other"), home.path() / "other" / "logs" / "sync.log");
  // Taken while HOME is still set, so that the last check passes the same folder as the first and
  // differs just in the environment.
  const fs::path data = paths::data_dir();
  tovrel::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(sync_log_path(data), data / "logs" / "sync.log");
}

}  // namespace
}  // namespace tovrel::desktop::sync_health
