// The marks handlers set on the operation their thread runs.
#include "broker/operations/marks.hpp"

#include <gtest/gtest.h>

#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::operations {
namespace {

TEST(CurrentOperation, WithoutAnOperationEverythingMayStartAndNothingIsMarked) {
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(start_effect());
  EXPECT_FALSE(cancelled());
  observed_effect();
  // Without a current operation the guard holds a null control, so both its constructor and
  // destructor must return before they lock anything.
  const Waiting guard = waiting();
}

TEST(CurrentOperation, CancellationStopsOnlyAnEffectThatHasNotStarted) {
  Control before;
  {
    ScopedOperation current_op(before);
    before.request_cancel();
    EXPECT_TRUE(cancelled());
    EXPECT_FALSE(start_effect());
    EXPECT_FALSE(before.snapshot().effect_started);
  }
  Control after;
  ScopedOperation current_op(after);
  EXPECT_TRUE(start_effect());
  // The effect is already marked as started, so this cancel sets its flag but the next
  // `start_effect` still answers true.
  after.request_cancel();
  EXPECT_TRUE(start_effect());
  EXPECT_TRUE(after.snapshot().effect_started);
}

TEST(CurrentOperation, AClosedOperationStartsNothingAndIsNotReportedCancelled) {
  Control control;
  ScopedOperation current_op(control);
  {
    // The fields are set directly because `request_cancel` sets only one of them. With both set,
    // `closed` must win: it refuses the effect and also keeps `cancelled` false.
    std::lock_guard lock(control.mutex);
    control.state.closed = true;
    control.state.cancel_requested = true;
  }
  EXPECT_FALSE(start_effect());
  EXPECT_FALSE(cancelled());
}

TEST(CurrentOperation, WaitingMarksLastAsLongAsTheGuard) {
  Control control;
  ScopedOperation current_op(control);
  {
    const Waiting guard = waiting();
    EXPECT_TRUE(control.snapshot().awaiting_owner);
  }
  EXPECT_FALSE(control.snapshot().awaiting_owner);
  // No `start_effect` came before, which shows that the mark is set without asking for permission.
  observed_effect();
  EXPECT_TRUE(control.snapshot().effect_started);
}

class BindAccessRequest : public vault::testing::SharedVaultTest {};

TEST_F(BindAccessRequest, BindsOrWithdrawsWhenCancelled) {
  Control open;
  {
    ScopedOperation current_op(open);
    // The id 41 need not exist in the vault: an operation that is neither cancelled nor closed
    // only records it and makes no vault call.
    auto bound = bind_access_request(41, vault(), 1);
    ASSERT_TRUE(bound.has_value());
    EXPECT_FALSE(*bound);
    EXPECT_EQ(open.snapshot().access_request, 41u);
  }
  // The scope has ended, so there is no operation to bind to, and the answer is false rather than
  // an error.
  auto outside = bind_access_request(41, vault(), 1);
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(*outside);

  // The withdrawal reaches the vault, which does not know this request.
  Control cancelled_op;
  cancelled_op.request_cancel();
  ScopedOperation current_op(cancelled_op);
  auto withdrawn = bind_access_request(987654, vault(), 1);
  // The id is recorded before the withdrawal is tried, so it stays bound even though the vault
  // answers with an error.
  EXPECT_EQ(cancelled_op.snapshot().access_request, 987654u);
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_EQ(withdrawn.error(), vault::VaultErrorKind::NotFound);
}

}  // namespace
}  // namespace tovrel::broker::operations
