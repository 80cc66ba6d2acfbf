/*
 * Follows records through the key table as they are replaced, offered, taken, removed, retained
 * and cleared. Each test builds its own table, and key_of fills the public key with one tag byte,
 * so a check can tell which insert a record came from.
 */
#include "relay/runkeys/run_keys.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::runkeys {
namespace {

PendingKey key_of(std::uint8_t tag, bool flag = false) {
  PendingKey key;
  key.key.private_key = tovrel::SecretBytes::zeroed(32);
  key.key.public_key.fill(tag);
  key.flag = flag;
  return key;
}

TEST(RunKeys, ASecondInsertReplacesTheFirst) {
  RunKeys keys;
  keys.insert(ids::RunId(1), key_of(1));
  keys.insert(ids::RunId(1), key_of(2, true));
  auto offer = keys.offer(ids::RunId(1));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->public_key[0], 2);
  EXPECT_TRUE(offer->flag);
}

TEST(RunKeys, AnOfferLeavesTheRecordAndATakeRemovesIt) {
  RunKeys keys;
  EXPECT_FALSE(keys.offer(ids::RunId(7)));
  keys.insert(ids::RunId(7), key_of(7));
  EXPECT_TRUE(keys.offer(ids::RunId(7)));
  // The second successful offer shows that the first did not consume the record.
  EXPECT_TRUE(keys.offer(ids::RunId(7)));
  auto taken = keys.take(ids::RunId(7));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->key.private_key.size(), 32u);
  EXPECT_FALSE(keys.take(ids::RunId(7)));
  EXPECT_FALSE(keys.offer(ids::RunId(7)));
}

TEST(RunKeys, RetainKeepsOnlyRunsStillWaiting) {
  RunKeys keys;
  for (std::uint64_t run = 1; run <= 3; ++run) keys.insert(ids::RunId(run), key_of(static_cast<std::uint8_t>(run)));
  // All three runs are listed, so nothing may be dropped; the next call lists run 2 alone, and run
  // 1 must go.
  keys.retain({ids::RunId(1), ids::RunId(2), ids::RunId(3)});
  for (std::uint64_t run = 1; run <= 3; ++run) EXPECT_TRUE(keys.offer(ids::RunId(run)));
  keys.retain({ids::RunId(2)});
  EXPECT_FALSE(keys.offer(ids::RunId(1)));
  EXPECT_TRUE(keys.offer(ids::RunId(2)));
  // An empty waiting set drops whatever is left, here run 2.
  keys.retain({});
  EXPECT_FALSE(keys.offer(ids::RunId(2)));
}

TEST(RunKeys, AfterClearNewInsertsWork) {
  RunKeys keys;
  keys.insert(ids::RunId(1), key_of(1));
  keys.remove(ids::RunId(1));
  EXPECT_FALSE(keys.offer(ids::RunId(1)));
  keys.insert(ids::RunId(2), key_of(2));
  keys.clear();
  EXPECT_FALSE(keys.offer(ids::RunId(2)));
  keys.insert(ids::RunId(3), key_of(3));
  EXPECT_TRUE(keys.offer(ids::RunId(3)));
}

}  // namespace
}  // namespace tovrel_relay::server::runkeys
