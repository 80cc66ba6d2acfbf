/*
 * Drives one share state through entries applied in turn and checks which are accepted, refused or
 * stopped at a limit. The fixture's helpers build an entry, give it a hash from a running counter
 * and apply it to the same state, so an expectation depends on the entries accepted before it in
 * its test. The cases contrast a store made here with one joined from a peer, fill up the peers
 * and the shared pairs, and look at what remains of a share after it ends. The last test needs no
 * state and fixes which op names count as adding to a list.
 */
#include "connect/share/shares.hpp"

#include <gtest/gtest.h>

#include "connect/words.hpp"

namespace tovrel::connect::share {
namespace {

using tovrel_relay::api::ListOp;

constexpr std::string_view kOwnAccount = "acc_ownownown2";
constexpr std::string_view kPeerAccount = "acc_peerpeer22";
constexpr std::string_view kStoreTeam = "t_abcdefgh27";

// An account's share state built entry by entry, as a list verifies it.
class ListSharesTest : public ::testing::Test {
 protected:
  // An argument left out leaves its field unset rather than empty, so a test can build exactly the
  // shape an op needs, such as a store entry with no account.
  static ListEntry entry(ListOp op, std::optional<std::string_view> account, std::optional<std::string> root,
                         std::optional<std::string_view> team) {
    ListEntry e;
    e.op = op;
    e.by = "by";
    if (account) e.account_id = std::string(*account);
    e.root = std::move(root);
    if (team) e.team_id = std::string(*team);
    return e;
  }
  Outcome apply(ListOp op, std::optional<std::string_view> account = kPeerAccount, std::optional<std::string> root = {},
                std::optional<std::string_view> team = kStoreTeam) {
    // The counter moves on even when the entry is refused, so the number in a hash is the position
    // of the call in the test, not of the accepted entry.
    return state.apply(kOwnAccount, entry(op, account, std::move(root), team), "hash" + std::to_string(++count));
  }
  Outcome peer(std::string_view account) {
    // A new key is generated on each call, so two calls for one account carry different roots.
    return apply(ListOp::peer, account, tovrel_relay::device::DeviceKey::generate()->public_key_b64(), std::nullopt);
  }
  static std::string store_id(int i) {
    std::string id = "t_aaaaaaaaaa";
    // The last two characters write i in base 26: 128 gives 128 / 26 = 4 and 128 % 26 = 24, so the
    // id ends in "ey". Ids stay distinct up to i = 675.
    id[10] = static_cast<char>('a' + i / 26);
    id[11] = static_cast<char>('a' + i % 26);
    return id;
  }
  static std::string account_id(int i) {
    std::string id = "acc_aaaaaaaaaa";
    id[12] = static_cast<char>('a' + i / 26);
    id[13] = static_cast<char>('a' + i % 26);
    return id;
  }

  ListShares state;
  int count = 0;
};

TEST_F(ListSharesTest, AStoreIsSharedOnlyByItsMakerAndJoinedOnlyFromAnother) {
  ASSERT_EQ(peer(kPeerAccount), Outcome::Accepted);
  ASSERT_EQ(apply(ListOp::store, std::nullopt), Outcome::Accepted);
  ASSERT_EQ(apply(ListOp::share), Outcome::Accepted);
  // The peer entry took hash1 and the store entry hash2, so the share is known by hash3.
  EXPECT_EQ(state.share_hash(kStoreTeam, kPeerAccount), "hash3");
  EXPECT_EQ(apply(ListOp::join), Outcome::Refused);  // its own store
  EXPECT_EQ(apply(ListOp::share), Outcome::Refused);  // already shared
  EXPECT_EQ(apply(ListOp::unpeer, kPeerAccount, {}, std::nullopt), Outcome::Refused);  // a share still names it
  ASSERT_EQ(apply(ListOp::unshare), Outcome::Accepted);
  EXPECT_EQ(apply(ListOp::unpeer, kPeerAccount, {}, std::nullopt), Outcome::Accepted);

  // A store joined from a peer is neither shared nor made here.
  ListShares joined;
  // Only the state starts over; the counter runs on, so later hashes do not repeat earlier ones.
  state = joined;
  ASSERT_EQ(peer(kPeerAccount), Outcome::Accepted);
  // A join carries the hash of the owner's share entry in its root field, and that hash decides
  // whether a second join is a repeat or answers a newer share.
  const std::string first = words::link_hash("the owner's share entry");
  const std::string second = words::link_hash("a newer share entry");
  ASSERT_EQ(apply(ListOp::join, kPeerAccount, first), Outcome::Accepted);
  EXPECT_EQ(apply(ListOp::share), Outcome::Refused);
  EXPECT_EQ(apply(ListOp::store, std::nullopt), Outcome::Refused);
  EXPECT_EQ(apply(ListOp::join, kPeerAccount, first), Outcome::Refused);  // the same share again
  EXPECT_EQ(apply(ListOp::join, kPeerAccount, second), Outcome::Accepted);
  // The second join replaces the first: after three accepted entries, one peer and two joins,
  // there is one join and two ops.
  EXPECT_EQ(state.joins.size(), 1u);
  EXPECT_EQ(state.ops.size(), 2u);
  EXPECT_EQ(state.join_share(kStoreTeam, kPeerAccount), second);
  ASSERT_EQ(apply(ListOp::leave), Outcome::Accepted);
  // join_shared_store asks for the same memory of a left share, so that a share once left is not
  // joined again.
  EXPECT_TRUE(state.left_share(kStoreTeam, kPeerAccount, second));
}

TEST_F(ListSharesTest, PeersAndPairsStopAtTheirLimits) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(peer(account_id(i)), Outcome::Accepted);
  EXPECT_EQ(peer(kPeerAccount), Outcome::OverLimit);
  // With the list full, a known account still gets Refused and not OverLimit. A new root needs an
  // unpeer first, the order pin_and_share_entries follows.
  EXPECT_EQ(peer(account_id(0)), Outcome::Refused);  // already a peer, whatever its root
  ASSERT_EQ(apply(ListOp::unpeer, account_id(63), {}, std::nullopt), Outcome::Accepted);
  EXPECT_EQ(peer(kPeerAccount), Outcome::Accepted);

  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(apply(ListOp::store, std::nullopt, {}, store_id(i)), Outcome::Accepted);
    ASSERT_EQ(apply(ListOp::share, kPeerAccount, {}, store_id(i)), Outcome::Accepted);
  }
  ASSERT_EQ(apply(ListOp::store, std::nullopt, {}, store_id(127)), Outcome::Accepted);
  ASSERT_EQ(apply(ListOp::share, kPeerAccount, {}, store_id(127)), Outcome::Accepted);  // the 128th pair
  // The 129th store is itself accepted, so the OverLimit below comes from the number of shared
  // pairs and not of stores.
  ASSERT_EQ(apply(ListOp::store, std::nullopt, {}, store_id(128)), Outcome::Accepted);
  EXPECT_EQ(apply(ListOp::share, kPeerAccount, {}, store_id(128)), Outcome::OverLimit);
}

TEST_F(ListSharesTest, AnAccountWhoseShareEndedTwiceIsListedOnceAndNotWhileSharedAgain) {
  ASSERT_EQ(peer(kPeerAccount), Outcome::Accepted);
  ASSERT_EQ(apply(ListOp::store, std::nullopt), Outcome::Accepted);
  // Two rounds end the same share twice, which would list the account twice if ended shares were
  // merely appended.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(apply(ListOp::share), Outcome::Accepted);
    EXPECT_TRUE(state.ended_of(kStoreTeam).empty());  // not while it is shared
    ASSERT_EQ(apply(ListOp::unshare), Outcome::Accepted);
  }
  EXPECT_EQ(state.ended_of(kStoreTeam), std::vector<std::string>{std::string(kPeerAccount)});
  ASSERT_EQ(apply(ListOp::share), Outcome::Accepted);
  EXPECT_TRUE(state.ended_of(kStoreTeam).empty());
}

TEST(ShareOps, OnlyAddingOpsGrowAList) {
  for (auto op : {"add", "store", "share", "join", "peer"}) EXPECT_TRUE(adds(op)) << op;
  for (auto op : {"remove", "unpeer", "unshare", "leave", "root", ""}) EXPECT_FALSE(adds(op)) << op;
}

}  // namespace
}  // namespace tovrel::connect::share
