/*
 * Checks `waits_long` on a table of statuses and start times against one fixed `now`, so no case
 * sleeps or reads a clock.
 */
#include "app/desktop_app/device_list_wait.hpp"

#include <gtest/gtest.h>

#include "sync/sync_error.hpp"

namespace tovrel::desktop::device_list_wait {
namespace {

using namespace std::chrono_literals;
using sync_worker::UiStatus;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;

// Both statuses come from `UiStatus::from_error`, so the test also depends on how that maps the
// two error kinds.
TEST(DeviceListWait, CountsAsLongFromTenMinutesOfTheDeviceListProblem) {
  const auto now = std::chrono::steady_clock::time_point() + 100h;
  const UiStatus checking = UiStatus::from_error(SyncError(SyncErrorKind::ChecksDeviceList));
  ASSERT_TRUE(checking.is<UiStatus::Problem>());
  const UiStatus unknown = UiStatus::from_error(SyncError(SyncErrorKind::UnknownSigner));
  struct Case {
    const char* what;
    std::optional<UiStatus> status;
    std::optional<std::chrono::steady_clock::time_point> since;
    bool long_wait;
  };
  // The limit is inclusive: a wait of 600 s counts, one a nanosecond shorter does not. The last
  // three rows keep a wait of an hour, so only the status can make them false.
  const Case cases[] = {
      {"599 s", checking, now - 599s, false},
      {"just under 600 s", checking, now - 600s + 1ns, false},
      {"600 s", checking, now - 600s, true},
      {"an hour", checking, now - 1h, true},
      {"no check under way", checking, std::nullopt, false},
      {"another problem", unknown, now - 1h, false},
      {"synced", UiStatus{UiStatus::Synced{}}, now - 1h, false},
      {"no status", std::nullopt, now - 1h, false},
  };
  // `EXPECT_EQ` lets the later rows run after a mismatch, and `what` names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(waits_long(c.status, c.since, now), c.long_wait) << c.what;
}

}  // namespace
}  // namespace tovrel::desktop::device_list_wait
