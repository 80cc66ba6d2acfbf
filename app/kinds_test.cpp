/*
 * Pins the exact texts that the shared value types read and print, then the rules for inbox
 * events: their ids, their order and which outcomes notify the owner. Each test calls plain
 * functions on literal values, so no setup or order between tests is needed.
 */
#include "app/kinds.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(CredentialKinds, OnlyTheExactWireNamesRead) {
  EXPECT_EQ(contracts::read_kind(json::Json("login")), contracts::CredentialKind::Login);
  for (const char* bad : {"Login", " login", "LOGIN", "api-key"}) {
    auto r = contracts::read_kind(json::Json(bad));
    // Must stop the test here on an unexpected success, since `r.error()` below needs a failed
    // result.
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find(bad), std::string::npos);
    EXPECT_NE(r.error().message.find("`api_key`, `login`, `ssh_key`, `database`, `custom`"), std::string::npos);
  }
  EXPECT_FALSE(contracts::read_kind(json::Json(3)));
  EXPECT_EQ(contracts::decision_name(contracts::Decision::RequireApproval), "RequireApproval");
  EXPECT_EQ(fmt::format("{}", contracts::RuleText{"as written"}), "as written");
}

TEST(InboxEvents, KeysNameTheirNotificationAndOrderByKindThenNumber) {
  using inbox = desktop::inbox::EventKey;
  EXPECT_EQ((inbox{inbox::Kind::Correction, 0}).notification_id(), "correction-0");
  EXPECT_EQ((inbox{inbox::Kind::Activity, 42}).notification_id(), "activity-42");
  // The kind is compared before the number, so Run 99 still sorts ahead of Request 1.
  EXPECT_LT((inbox{inbox::Kind::Run, 99}), (inbox{inbox::Kind::Request, 1}));
  EXPECT_LT((inbox{inbox::Kind::Request, 1}), (inbox{inbox::Kind::Request, 2}));
}

TEST(InboxEvents, OnlyDenialsTheOwnerDidNotCauseAreNotified) {
  using desktop::inbox::needs_notification;
  EXPECT_FALSE(needs_notification("deny", "The owner denied this run."));
  EXPECT_FALSE(needs_notification("deny", "The owner did not decide in 5 minutes. The run did not start."));
  EXPECT_TRUE(needs_notification("deny", "A hard rule forbids deleting production data."));
  // The leading space alone makes this differ from the owner's denial above, so it does notify.
  EXPECT_TRUE(needs_notification("deny", " The owner denied this run."));
  EXPECT_FALSE(needs_notification("allow", "A hard rule forbids it."));
  EXPECT_FALSE(needs_notification("error", "Anything."));
}

}  // namespace
}  // namespace tovrel
