/*
 * Runs lists that are built and signed in memory through the learning functions and checks the
 * pins and stores they leave behind. The fixture owns both vectors, and the sharing state only
 * refers to them, so a test sees changes in its own members. Pins move in steps: the own list
 * creates a pin at version 0, the peer's list advances it, a foreign root suspends it and a repin
 * starts it over. Verifications are cached by account and root, so a list that grows under the
 * same root needs a new cache.
 */
#include "connect/share/learn.hpp"

#include <gtest/gtest.h>

#include "connect/trust/testing/list_builder.hpp"

namespace tovrel::connect::share {
namespace {

namespace dev = tovrel_relay::device;
using trust::testing::ListBuilder;
using trust::testing::new_signer;
using tovrel_relay::api::ListOp;

constexpr std::string_view kOrigin = "https://connect.example";
constexpr std::string_view kOwn = "acc_ownownown2";
constexpr std::string_view kPeer = "acc_peerpeer22";
constexpr std::string_view kStore = "t_abcdefgh27";

// This account's pins and stores, and a peer account whose list it follows.
class LearnListsTest : public ::testing::Test {
 protected:
  // The result refers to the fixture's vectors, so it must not outlive the fixture.
  SharingState sharing() { return {kOwn, peers, stores}; }
  // Holds the root but no learned head yet, which is also what learning the own list is expected
  // to produce for this peer.
  PeerPin pinned_peer() const { return PeerPin::make(std::string(kPeer), peer_list.root().key_text(), std::nullopt); }

  std::vector<PeerPin> peers;
  std::vector<StoreShare> stores;
  ListBuilder peer_list{std::string(kOrigin), std::string(kPeer), new_signer()};
  ListCache cache;
};

TEST_F(LearnListsTest, APeerListIsLearnedOnlyWhenItExtendsTheHeadThisMacSaw) {
  PeerPin pin = pinned_peer();
  auto [first, changed] = take_peer_list(pin, kOrigin, peer_list.entries, cache);
  ASSERT_TRUE(first);
  EXPECT_TRUE(changed);
  EXPECT_EQ(pin.list_version, 1u);
  EXPECT_EQ(pin.name, "Root Mac");

  auto second = new_signer();
  peer_list.device(ListOp::add, peer_list.root(), second->key_text(), std::string(43, 'A'), "Laptop");
  // The cache key holds no entries, so the earlier cache could answer for this longer list with
  // the one-entry result.
  ListCache next;
  auto grown = take_peer_list(pin, kOrigin, peer_list.entries, next);
  ASSERT_TRUE(grown.first);
  EXPECT_EQ(pin.known.size(), 2u);
  // Snapshot with both devices known, compared at the end to show that a refused list left the pin
  // as it was.
  const PeerPin learned = pin;

  // A list rewritten from its root no longer holds the pinned head at its place.
  ListBuilder rewritten{std::string(kOrigin), std::string(kPeer), new_signer()};
  // Copies the learned head but takes the new list's root, so the refusal comes from the missing
  // head and not from a root mismatch. The new list has one entry, while the pin is at version 2.
  PeerPin other_root = pin;
  other_root.root = rewritten.root().key_text();
  other_root.list_version = 2;
  ListCache third;
  EXPECT_FALSE(take_peer_list(other_root, kOrigin, rewritten.entries, third).first);
  EXPECT_EQ(other_root.list_version, 2u);  // unchanged
  // An older copy, shorter than what the pin learned, is ignored.
  std::vector<ListEntry> older(peer_list.entries.begin(), peer_list.entries.begin() + 1);
  pin.list_version = 2;
  ListCache fourth;
  EXPECT_FALSE(take_peer_list(pin, kOrigin, older, fourth).first);
  EXPECT_EQ(pin, learned);
}

TEST_F(LearnListsTest, AListStartingAtAnotherRootSuspendsThePinOnce) {
  PeerPin pin = pinned_peer();
  ListBuilder reset{std::string(kOrigin), std::string(kPeer), new_signer()};
  auto [none, changed] = take_peer_list(pin, kOrigin, reset.entries, cache);
  EXPECT_FALSE(none);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(pin.suspended);
  // The pin is already suspended, so the same list again reports no change.
  EXPECT_FALSE(take_peer_list(pin, kOrigin, reset.entries, cache).second);

  // A repin follows the new root from the start and keeps what it knew as former keys.
  pin.known = {peer_list.root().key_text()};
  pin.repin(reset.root().public_key());
  EXPECT_FALSE(pin.suspended);
  EXPECT_EQ(pin.list_version, 0u);
  EXPECT_EQ(pin.left, std::vector<std::string>{peer_list.root().key_text()});
  // The new root is a different cache key, so nothing cached under the old root stands in the way.
  EXPECT_TRUE(take_peer_list(pin, kOrigin, reset.entries, cache).first);
}

TEST_F(LearnListsTest, AStoreKeepsAMemberOnlyAsMemberAndTheFullStateEvictsAnEmptyStore) {
  // The first account is given both as member and as ended; membership wins and only the second
  // stays in ended.
  set_store(sharing(), kStore, kSelf, {"acc_aaaaaaaaaa"}, {"acc_aaaaaaaaaa", "acc_bbbbbbbbbb"});
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].ended, std::vector<std::string>{"acc_bbbbbbbbbb"});

  stores.clear();
  for (std::size_t i = 0; i < kMaxStoreShares; ++i) {
    std::string team = "t_aaaaaaaaaa";
    // The last two characters count in base 26 to give distinct ids: i = 2 ends in "ac", i = 191
    // in "hj".
    team[10] = static_cast<char>('a' + i / 26);
    team[11] = static_cast<char>('a' + i % 26);
    // Only the third store has neither members nor ended accounts.
    set_store(sharing(), team, kSelf, i == 2 ? std::vector<std::string>{} : std::vector<std::string>{"acc_aaaaaaaaaa"},
              {});
  }
  // Copied before the next call, because the eviction shifts what stores[2] refers to.
  const std::string third = stores[2].team_id;
  // One store beyond the limit. The store without members or ended accounts makes room, and the
  // new one goes to the end.
  set_store(sharing(), kStore, kSelf, {}, {});
  EXPECT_EQ(stores.size(), kMaxStoreShares);
  EXPECT_TRUE(std::none_of(stores.begin(), stores.end(), [&](const StoreShare& s) { return s.team_id == third; }));
  EXPECT_EQ(stores.back().team_id, kStore);
}

TEST_F(LearnListsTest, TheOwnListPinsItsPeersAndRecordsItsSharedStores) {
  auto own_root = new_signer();
  ListBuilder own{std::string(kOrigin), std::string(kOwn), own_root};
  own.share(ListOp::peer, *own_root, std::string(kPeer), peer_list.root().key_text(), std::nullopt);
  own.share(ListOp::store, *own_root, std::nullopt, std::nullopt, std::string(kStore));
  own.share(ListOp::share, *own_root, std::string(kPeer), std::nullopt, std::string(kStore));
  auto verified = own.verify();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(learn_own(sharing(), verified->share_state));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], pinned_peer());
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0], (StoreShare{std::string(kStore), "self", {std::string(kPeer)}, {}}));
  // Learning the same state twice reports no change, so true means that something really differs.
  EXPECT_FALSE(learn_own(sharing(), verified->share_state));

  // The peer's own list is learned in the same pass.
  Lists lists;
  lists.emplace(std::string(kPeer), peer_list.entries);
  auto learned = learn_lists_with(sharing(), verified->share_state, kOrigin, lists, {}, {}, cache);
  EXPECT_EQ(learned.verified_accounts, std::set<std::string>{std::string(kPeer)});
  EXPECT_EQ(learned.device_names.at(peer_list.root().key_text()), (std::pair<std::string, std::string>{std::string(kPeer), "Root Mac"}));
  EXPECT_EQ(peers[0].list_version, 1u);

  // After the unshare and the unpeer the pin is no longer needed; the store remembers the
  // account whose share ended.
  own.share(ListOp::unshare, *own_root, std::string(kPeer), std::nullopt, std::string(kStore));
  own.share(ListOp::unpeer, *own_root, std::string(kPeer), std::nullopt, std::nullopt);
  verified = own.verify();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(learn_own(sharing(), verified->share_state));
  EXPECT_EQ(stores[0], (StoreShare{std::string(kStore), "self", {}, {std::string(kPeer)}}));
  ASSERT_EQ(peers.size(), 1u);  // still needed: the store names it as ended
  // With the store gone and the peer unpinned in the own list, nothing needs the pin any more.
  stores.clear();
  drop_unused_pins(sharing(), verified->share_state);
  EXPECT_TRUE(peers.empty());
}

}  // namespace
}  // namespace tovrel::connect::share
