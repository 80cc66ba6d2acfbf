/*
 * Runs the store functions against an opened team store and checks both their results and the rows
 * they leave. Heads are mostly planted with SQL, so each test picks its own versions, sizes and
 * times without passing the push checks. The clock is a plain argument throughout, which lets the
 * tests step to the exact second where a limit changes.
 */
#include "relay/sync_routes/sync_store.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::sync {
namespace {

using hub::testing::column;
using hub::testing::exec;

// 512 of these make `kHourlyBytes`.
constexpr std::uint64_t kMiB = 1048576;

// A team with its owner's device (1) and a manager's device (2), heads pushed with SQL.
class SyncStore : public hub::testing::OpenTeam {
 protected:
  void SetUp() override {
    OpenTeam::SetUp();
    // A fatal assertion in the base `SetUp` returns only from that function, so without this check
    // the inserts would run on a team that failed to open.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec(store(),
                     "INSERT INTO member (name, role, created_at) VALUES ('bob', 'manager', 1);"
                     "INSERT INTO device (member_id, name, public_key, created_at) VALUES (2, 'phone', x'05', 1)"));
  }

  store::Store& store() { return *team_->store(); }

  // `still` here looks at no table and refuses only when the owner is asked for and the caller is
  // not one. A refusal for a revoked device therefore has to come from the store function itself.
  Caller caller(std::uint64_t member, std::uint64_t device, bool is_owner) {
    return Caller{member, device, is_owner ? api::Role::owner : api::Role::manager, [is_owner](Connection&, bool owner, std::uint64_t) -> RelayStatus {
                    if (owner && !is_owner) return tovrel::fail(error::forbidden("Only the owner can do this."));
                    return {};
                  }};
  }

  // The values go by position, so they must follow the column order of `sync_head`. Every row has
  // the same all-zero hashes and so does not link to the one before; the functions tested here do
  // not compare them.
  void add_head(std::uint64_t version, std::uint64_t size, std::uint64_t pushed_at, std::uint64_t device = 1) {
    ASSERT_TRUE(exec(store(), fmt::format("INSERT INTO sync_head VALUES ({}, 'v', zeroblob(32), {}, zeroblob(32), "
                                          "zeroblob(32), {}, 0, 'h', x'01', {})",
                                          version, size, device, pushed_at)));
  }

  template <class F>
  auto tx(F&& body) {
    return store().tx(std::forward<F>(body));
  }

  std::vector<std::string> actions(const std::string& action) {
    return column(store(), "SELECT detail FROM audit WHERE action = '" + action + "' ORDER BY id");
  }
};

TEST_F(SyncStore, AnEmptyChainIsVersionZeroAndTakesAReceiptOfZeroOnly) {
  auto version = store().with([](Connection& conn) { return current_version(conn); });
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 0u);
  auto head = store().with([](Connection& conn) { return current(conn); });
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
  const auto owner = caller(1, 1, true);
  auto zero = tx([&](Connection& conn) { return store_receipt(conn, *team_, owner, 500, 0); });
  ASSERT_TRUE(zero) << zero.error().message;
  EXPECT_EQ(zero->dump(), R"({"at":500,"version":0})");
  // Version 1 is above the current version 0, so it is a conflict, while 0 above was accepted.
  auto ahead = tx([&](Connection& conn) { return store_receipt(conn, *team_, owner, 500, 1); });
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().code, "conflict");
  EXPECT_EQ(ahead.error().message, "The relay has no version 1: the current version is 0.");
}

TEST_F(SyncStore, AReceiptReplacesTheLastAndIsAuditedOnlyWhenItsVersionChanges) {
  add_head(1, 10, 100);
  add_head(2, 10, 110);
  const auto owner = caller(1, 1, true);
  // The second receipt repeats version 2 and only moves the time; the third goes back to version
  // 1. That leaves one row, "1 220", and two audit rows.
  for (const auto& [version, at] : {std::pair{2u, 200u}, {2u, 210u}, {1u, 220u}}) {
    ASSERT_TRUE(tx([&](Connection& conn) { return store_receipt(conn, *team_, owner, at, version); }));
  }
  EXPECT_EQ(column(store(), "SELECT version || ' ' || at FROM sync_receipt"), (std::vector<std::string>{"1 220"}));
  EXPECT_EQ(actions("sync_received"),
            (std::vector<std::string>{R"({"device_id":1,"version":2})", R"({"device_id":1,"version":1})"}));
}

TEST_F(SyncStore, AFetchIsAuditedOncePerDeviceAndPush) {
  add_head(5, 10, 100);
  const auto owner = caller(1, 1, true);
  const auto fetch = [&](std::uint64_t now) {
    ASSERT_TRUE(tx([&](Connection& conn) { return audit_fetch(conn, *team_, owner, now, 5); }));
  };
  fetch(200);
  fetch(210);
  EXPECT_EQ(actions("sync_fetched").size(), 1u);
  // Deleting the chain keeps the audit rows, so the fetch at 200 is still on record when version 5
  // is pushed again at 400. The fetch at 410 gets its own row because 200 lies before the new
  // push.
  ASSERT_TRUE(tx([&](Connection& conn) { return delete_chain(conn, *team_, owner, 300, 5); }));
  add_head(5, 10, 400);
  fetch(410);
  EXPECT_EQ(actions("sync_fetched").size(), 2u);
  EXPECT_EQ(actions("sync_deleted"), (std::vector<std::string>{R"({"last_version":5})"}));
}

TEST_F(SyncStore, OnlyTheOwnerDeletesTheChain) {
  add_head(1, 10, 100);
  auto refused = tx([&](Connection& conn) { return delete_chain(conn, *team_, caller(2, 2, false), 300, 1); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");
  // The head survives because `still` is asked before the first DELETE.
  EXPECT_EQ(column(store(), "SELECT count(*) FROM sync_head"), (std::vector<std::string>{"1"}));
}

TEST_F(SyncStore, ThePushCountOfTheLastHourSlidesWithItsPushes) {
  for (std::uint64_t v = 1; v <= 3; ++v) add_head(v, 10, 1000 + v);
  const auto admit = [&](std::uint64_t now) {
    return store().with([&](Connection& conn) { return admit_push(conn, *team_, now, 3, 10); });
  };
  // At 2000 the pushes at 1001, 1002 and 1003 all fall in the last hour, which meets the limit of
  // 3.
  auto fourth = admit(2000);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().code, "team_limit");
  EXPECT_EQ(fourth.error().message, "The team's sync_pushes_per_hour limit is reached.");
  // At 4601 the cut-off is 1001 and the comparison is strict, so the first push has just left the
  // hour and two remain.
  auto later = admit(1001 + 3600);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*later));
  // At 5000 no push is in the hour any more, so this refusal comes from the limit of 0 alone.
  auto none = store().with([&](Connection& conn) { return admit_push(conn, *team_, 5000, 0, 10); });
  EXPECT_FALSE(none);
}

// The two pushes hold 500 MiB of the 512. At `t` + 1200 another 100 MiB fits once the first push
// leaves at `t` + 3600, which is 2400 seconds away. At `t` + 3599 that push still counts and the
// wait is the last second. A total of exactly 512 MiB is within the budget.
TEST_F(SyncStore, TheHourlyByteBudgetWaitsForTheOldestPushesToLeaveTheHour) {
  const std::uint64_t t = 10000;
  add_head(1, 300 * kMiB, t);
  add_head(2, 200 * kMiB, t + 600);
  struct Case {
    std::uint64_t now;
    std::uint64_t incoming;
    std::optional<std::uint64_t> wait;
  };
  const Case cases[] = {
      {t + 1200, 100 * kMiB, 2400},
      {t + 1200, 12 * kMiB, std::nullopt},  // exactly 512 MiB
      {t + 1200, 513 * kMiB, 3600},         // no push leaving the hour makes room
      {t + 3599, 100 * kMiB, 1},
  };
  for (const auto& c : cases) {
    auto wait = store().with([&](Connection& conn) { return bytes_wait(conn, c.now, c.incoming); });
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, c.wait) << c.now << " " << c.incoming;
  }
}

TEST_F(SyncStore, PruningKeepsTheNewestHeadsAndAlwaysOne) {
  for (std::uint64_t v = 1; v <= 4; ++v) add_head(v, 10, 100);
  // Deletes versions up to 4 - 2 = 2.
  ASSERT_TRUE(store().with([](Connection& conn) { return prune_heads(conn, 2); }));
  EXPECT_EQ(column(store(), "SELECT version FROM sync_head ORDER BY version"), (std::vector<std::string>{"3", "4"}));
  // A `keep` of 0 is raised to 1, so version 3 goes and the current head stays.
  ASSERT_TRUE(store().with([](Connection& conn) { return prune_heads(conn, 0); }));
  EXPECT_EQ(column(store(), "SELECT version FROM sync_head"), (std::vector<std::string>{"4"}));
}

TEST_F(SyncStore, TheSeenMarkMovesOnceAMinuteAndComesBackFromTheFuture) {
  const auto mark = [&](std::uint64_t now) -> std::string {
    // EXPECT is needed here: ASSERT returns without a value, which a lambda returning a string
    // cannot do.
    EXPECT_TRUE(store().with([&](Connection& conn) { return seen(conn, 2, now); }));
    return column(store(), "SELECT last_seen_at FROM device WHERE id = 2").at(0);
  };
  // The device starts without a mark, so the first call writes one. At 1059 it is 59 seconds old
  // and stays; at 1060 it is a full minute old and moves.
  EXPECT_EQ(mark(1000), "1000");
  EXPECT_EQ(mark(1059), "1000");
  EXPECT_EQ(mark(1060), "1060");
  ASSERT_TRUE(exec(store(), "UPDATE device SET last_seen_at = 9999 WHERE id = 2"));
  // The planted 9999 is later than 1070, so it is replaced although no minute has passed since the
  // mark at 1060.
  EXPECT_EQ(mark(1070), "1070");
}

TEST_F(SyncStore, TheViewShowsTheChainAfterSinceLiveReceiptsAndRemovedSigners) {
  add_head(1, 10, 100, 2);
  add_head(2, 10, 110, 1);
  // Only the member is revoked, not device 2 itself, so this covers the member half of the checks
  // in the receipts and the signers.
  ASSERT_TRUE(exec(store(), "INSERT INTO sync_receipt VALUES (1, 2, 120), (2, 1, 115); "
                            "UPDATE member SET revoked_at = 130 WHERE id = 2"));
  auto seen_view = store().with([](Connection& conn) { return view(conn, 0); });
  ASSERT_TRUE(seen_view) << seen_view.error().message;
  EXPECT_EQ(seen_view->version, 2u);
  EXPECT_EQ(seen_view->device_name, "laptop");
  ASSERT_EQ(seen_view->chain.size(), 2u);
  EXPECT_EQ(seen_view->chain_from, 1u);
  EXPECT_EQ(seen_view->kept_from, 1u);
  ASSERT_EQ(seen_view->receipts.size(), 1u);  // the removed member's receipt is not shown
  EXPECT_EQ(seen_view->receipts[0].device_id, 1u);
  ASSERT_EQ(seen_view->signers.size(), 2u);
  // Signers come in device id order, not chain order: index 0 is device 1, which signed version 2,
  // and index 1 is device 2, which signed version 1. A live signer has no last version.
  EXPECT_FALSE(seen_view->signers[0].removed);
  EXPECT_FALSE(seen_view->signers[0].last_version);
  EXPECT_TRUE(seen_view->signers[1].removed);
  EXPECT_EQ(seen_view->signers[1].last_version, 1u);
  // With `since` at the current version there is no chain left to list, so `chain_from` stays
  // empty too.
  auto latest = store().with([](Connection& conn) { return view(conn, 2); });
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->chain.empty());
  EXPECT_FALSE(latest->chain_from);
}

TEST_F(SyncStore, APushedHeadOfARevokedDeviceIsNotStored) {
  ASSERT_TRUE(exec(store(), "UPDATE device SET revoked_at = 5 WHERE id = 2"));
  // The text has to follow the head grammar, or `from_headers` would fail before the store is
  // reached. It describes version 1 with a size of 10, the numbers the audit row shows at the end.
  const std::string text = std::string(sync_head::kMagic) + "\n0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 1 " +
                           std::string(64, 'a') + " 10\n" + std::string(64, '0') + " " + made_.id.str() + "/2 5";
  auto head = sync_head::SignedHead::from_headers(tovrel::codec::base64url_encode(tovrel::codec::as_bytes(text)), "AA");
  ASSERT_TRUE(head);
  auto stored = tx([&](Connection& conn) { return store_pushed_head(conn, *team_, caller(2, 2, false), 200, *head); });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, "unauthenticated");
  // The same head goes in for a live device, which shows that the first refusal was about the
  // device and not the head.
  auto pushed = tx([&](Connection& conn) { return store_pushed_head(conn, *team_, caller(1, 1, true), 200, *head); });
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->version, 1u);
  // The view starts after the version just pushed, so its chain is empty although the head is
  // stored.
  EXPECT_TRUE(pushed->chain.empty());
  // A single row, as the refused push stopped before its audit write.
  EXPECT_EQ(actions("sync_pushed"), (std::vector<std::string>{R"({"device_id":1,"size":10,"version":1})"}));
}

}  // namespace
}  // namespace tovrel_relay::server::sync
