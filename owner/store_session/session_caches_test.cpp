/*
 * Checks two in-memory caches of the owner session: a table of revealed secret values that age out
 * after thirty seconds, and a small store of search answers tied to a key. The current time is
 * passed in as an argument, so expiry is tested without sleeping. Reading and removing are
 * separate steps in the table: live() refuses a value that is too old, while expire_at() takes the
 * entry out.
 */
#include "owner/store_session/session_caches.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::owner_store {
namespace {

using namespace std::chrono_literals;

const Instant kT0{std::chrono::hours(10)};

TEST(RevealTable, AValueLivesUntilThirtyWholeSeconds) {
  RevealTable t;
  t.put(5, "token", SecretText("s3cr3t"), kT0);
  ASSERT_NE(t.live(5, "token", kT0 + 29900ms), nullptr);
  EXPECT_EQ(t.live(5, "token", kT0 + 29900ms)->view(), "s3cr3t");
  EXPECT_EQ(t.live(5, "token", kT0 + 30s), nullptr);
  EXPECT_EQ(t.size(), 1u) << "a dead entry waits for expire_at";
  EXPECT_EQ(t.live(5, "tokens", kT0), nullptr);
  EXPECT_EQ(t.live(6, "token", kT0), nullptr);
  // A clock reading before the reveal counts as age zero.
  EXPECT_NE(t.live(5, "token", kT0 - 5s), nullptr);

  // At 29 s the entry stays and at exactly 30 s it goes, the same boundary live() uses.
  t.expire_at(kT0 + 29s);
  EXPECT_EQ(t.size(), 1u);
  t.expire_at(kT0 + 30s);
  EXPECT_TRUE(t.empty());
}

TEST(RevealTable, NextExpiryIsTheShortestTimeLeft) {
  RevealTable t;
  EXPECT_EQ(t.next_expiry(kT0), std::nullopt);
  t.put(1, "password", SecretText("a"), kT0);
  t.put(2, "password", SecretText("b"), kT0 + 5s);
  // The first value has 30 - 12.5 = 17.5 s left and the second, put 5 s later, has 22.5 s, so the
  // first decides.
  EXPECT_EQ(t.next_expiry(kT0 + 12500ms), std::chrono::nanoseconds(17500ms));
  // The first value is one second overdue here, and the result stops at zero instead of going
  // negative.
  EXPECT_EQ(t.next_expiry(kT0 + 31s), std::chrono::nanoseconds(0));
}

TEST(RevealTable, ForgettingOneItemLeavesTheOthers) {
  RevealTable t;
  t.put(1, "password", SecretText("a"), kT0);
  t.put(1, "token", SecretText("b"), kT0);
  t.put(2, "password", SecretText("c"), kT0);
  // Both fields of item 1 go at once, which leaves one entry of three.
  t.forget_item(1);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.live(2, "password", kT0), nullptr);
}

TEST(SearchCache, AnswersHoldForOneVaultStateAndAtMostFourQueries) {
  SearchCache cache;
  const SearchKey key{{1}, 7};
  const std::vector<OwnerSummary> rows{{1, "GitHub", vault::CredentialKind::Login, 1, "github", ""}};
  for (const char* q : {"a", "b", "c", "d", "e"}) cache.store(key, q, rows);
  EXPECT_EQ(cache.find(key, "a"), std::nullopt) << "the oldest of five is dropped";
  EXPECT_EQ(cache.find(key, "e"), rows);
  EXPECT_EQ(cache.find(key, "b"), rows);

  // Only the second number differs, 8 against 7. The lookup itself drops the old answers, so the
  // earlier key misses afterwards too.
  const SearchKey changed{{1}, 8};
  EXPECT_EQ(cache.find(changed, "e"), std::nullopt);
  EXPECT_EQ(cache.find(key, "e"), std::nullopt) << "a new state emptied the cache";

  cache.store(key, "x", rows);
  cache.reset();
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace tovrel::owner::owner_store
