/*
 * Tests the limits on notification records, the parsing of the notifier's answers, and the lines
 * and exit statuses of the self-check. A fake notifier stands in for the real one: a test sets the
 * answer text, calls a helper method and then reads back the requests that were sent. An answer
 * stays in force until it is replaced, so one answer can serve several calls.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "native/native_test_support.hpp"
#include "native/notify_check.hpp"

namespace tovrel::native {
namespace {

using testing::FakeHelpers;

// The pairs have no braces and no ok field, so each test wraps them in its own answer.
// Authorization comes first, which lets a test cut it off and put another value in its place.
const std::string kStatusFields =
    R"("authorization":"provisional","alert_style":"banner","alert":"disabled","notification_center":"enabled","lock_screen":"enabled","sound":"enabled")";

TEST(Notifications, RecordsAreCheckedBeforeAnythingIsSent) {
  // An id of 64 characters passes and one of 65 does not; for the name below the limit lies
  // between 40 and 41.
  EXPECT_TRUE(Notification::make(std::string(64, 'a'), "claude", NotificationEvent::ApprovalWaiting));
  EXPECT_FALSE(Notification::make(std::string(65, 'a'), "claude", NotificationEvent::ApprovalWaiting));
  EXPECT_FALSE(Notification::make("run-1", "   ", NotificationEvent::ApprovalWaiting));
  EXPECT_TRUE(Notification::make("run-1", std::string(40, 'x'), NotificationEvent::ApprovalWaiting));
  EXPECT_FALSE(Notification::make("run-1", std::string(41, 'x'), NotificationEvent::ApprovalWaiting));
  EXPECT_FALSE(Notification::make("run-1", "a\tb", NotificationEvent::ApprovalWaiting));
  auto stuck = Notification::make("sync", "Work", NotificationEvent::SyncStuck);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text, "a sync notification has a reason: use Notification::sync_stuck");
  EXPECT_TRUE(Notification::sync_stuck("sync-work", "Work", SyncStuckReason::Damaged));

  FakeHelpers fake;
  const auto& h = fake.helpers();
  const auto note = *Notification::make("run-1", "claude", NotificationEvent::ApprovalWaiting);
  // Refused in turn: 64 upper-case letters as a route, a route of 63 characters, and a removal of
  // 513 ids.
  EXPECT_FALSE(h.notify_routed(note, std::string(64, 'A'), std::nullopt));
  EXPECT_FALSE(h.notify_routed(note, std::string(63, 'a'), std::nullopt));
  EXPECT_FALSE(h.notify_remove(std::vector<std::string>(513, "run-1")));
  // No process was recorded, which shows that the refusals came before the notifier was started.
  EXPECT_TRUE(FakeHelpers::pids(h.notifier).empty());
}

TEST(Notifications, AnswersAreReadStrictly) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  const auto note = *Notification::make("run-1", "claude", NotificationEvent::ApprovalWaiting);
  // The answer has ok and a full status but no delivered field, which must be an error and not be
  // read as false.
  FakeHelpers::answer(h.notifier, "{\"ok\":true," + kStatusFields + "}\n");
  auto missing = h.notify_routed(note, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "the response has no boolean delivered");
  EXPECT_EQ(FakeHelpers::requests(h.notifier).back(), R"({"agent":"claude","cmd":"notify","event":"approval_waiting","id":"run-1"})");

  // Cutting kStatusFields at alert_style drops its authorization pair, so the answer holds just
  // the one given here. An authorization word that is not recognised becomes Unknown and does not
  // fail the call.
  FakeHelpers::answer(h.notifier, R"({"ok":true,"delivered":false,"authorization":"ephemeral",)" +
                                      kStatusFields.substr(kStatusFields.find("\"alert_style\"")) + "}\n");
  auto posted = h.notify_routed(note, std::nullopt, std::nullopt);
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_FALSE(posted->first);
  EXPECT_EQ(posted->second.authorization, NotifyAuthorization::Unknown);

  FakeHelpers::answer(h.notifier, "{\"ok\":true,\"routes\":[" + std::string("\"") + std::string(64, 'A') + "\"]}\n");
  EXPECT_EQ(h.notify_activations().error().text, "invalid activation token");
  std::string many = "[";
  // Builds 129 tokens of the right length in lower case. The error differs from the one for a bad
  // token, so it is the count that is refused.
  for (int i = 0; i < 129; ++i) many += (i ? ",\"" : "\"") + std::string(64, 'a') + "\"";
  FakeHelpers::answer(h.notifier, "{\"ok\":true,\"routes\":" + many + "]}\n");
  EXPECT_EQ(h.notify_activations().error().text, "invalid notification activations");
  FakeHelpers::answer(h.notifier, "{\"ok\":true,\"routes\":[]}\n");
  EXPECT_EQ(h.notify_activations(), std::vector<std::string>{});
  EXPECT_TRUE(h.notify_reconcile({}));
  // An empty list is still sent as an explicit empty array.
  EXPECT_EQ(FakeHelpers::requests(h.notifier).back(), R"({"cmd":"notify_reconcile","waiting_keys":[]})");

  NotifyStatus status;
  // Provisional permission with alerts off can still deliver through the notification center.
  // Further down, full permission with both alerts and the center off cannot.
  status.authorization = NotifyAuthorization::Provisional;
  status.alert = NotifySetting::Disabled;
  status.notification_center = NotifySetting::Enabled;
  EXPECT_TRUE(status.can_deliver());
  status.authorization = NotifyAuthorization::Authorized;
  status.notification_center = NotifySetting::Disabled;
  EXPECT_FALSE(status.can_deliver());
}

// Joins both streams in one string, out first, so usage text and step lines are checked the same
// way. The rewind is required between writing to a file and reading it back.
std::string run(std::string_view argument, const NativeResult<NativeHelper>& helpers, int& code) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  code = check::run_notify_check_with(argument, helpers, out, err);
  std::string text;
  for (std::FILE* f : {out, err}) {
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return text;
}

TEST(NotifyCheck, PrintsOneLinePerStepAndItsStatus) {
  FakeHelpers fake;
  int code = 0;
  // The words are compared exactly, so the capital letter leads to the usage text and status 2.
  EXPECT_EQ(run("Status", fake.helpers(), code), "tovrel --notify-check takes status, authorize, or post.\n");
  EXPECT_EQ(code, 2);

  FakeHelpers::answer(fake.helpers().notifier, "{\"ok\":true,\"delivered\":false," + kStatusFields + "}\n");
  const auto posted = run("post", fake.helpers(), code);
  // The answer says delivered=false, yet the status is 0, because the call itself succeeded.
  EXPECT_EQ(code, 0);
  EXPECT_NE(posted.find("post event=approval_waiting id=n1-check-waiting-"), std::string::npos);
  EXPECT_NE(posted.find("delivered=false authorization=provisional alert=disabled alert_style=banner "
                        "notification_center=enabled can_deliver=true\n"),
            std::string::npos);
  const auto requests = FakeHelpers::requests(fake.helpers().notifier);
  ASSERT_EQ(requests.size(), 2u);
  // Cuts at the last hyphen of the request, the one before the milliseconds, since id is the last
  // key. Both pieces keep the same closing quote and brace.
  const auto stamp = [](const std::string& r) { return r.substr(r.rfind('-') + 1); };
  EXPECT_EQ(stamp(requests[0]), stamp(requests[1]));

  FakeHelpers::answer(fake.helpers().notifier,
                      R"({"ok":false,"error":"notifications_denied","message":"Notifications are off."})" "\n");
  const auto denied = run("post", fake.helpers(), code);
  EXPECT_EQ(code, 1);
  // Two equal lines show that the first refusal did not stop the second post.
  EXPECT_EQ(denied, "post error=notifications_denied message=notifications_denied: Notifications are off.\n"
                    "post error=notifications_denied message=notifications_denied: Notifications are off.\n");

  auto missing = NativeHelper::for_executable("/nonexistent/Contents/MacOS/tovrel");
  // The step named is status and not locate, so for_executable gives a value even for this path
  // and the failure comes from the call.
  EXPECT_EQ(run("status", missing, code).substr(0, 32), "status error=client message=the ");
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace tovrel::native
