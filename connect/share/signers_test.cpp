/*
 * Checks the signer policy and the entries behind a share, using keys generated for each run and
 * comparing whole lists, order included. The fixture holds the inputs of store_signer_policy as
 * fields; a test fills in pins and stores, asks for the policy, changes a field and asks again.
 * The remaining tests build a ListShares or an owner action by hand and look at the entries that
 * result.
 */
#include "connect/share/signers.hpp"

#include <gtest/gtest.h>

namespace tovrel::connect::share {
namespace {

namespace dev = tovrel_relay::device;

constexpr std::string_view kOwn = "acc_ownownown2";
constexpr std::string_view kPeer = "acc_peerpeer22";
constexpr std::string_view kOther = "acc_otherother";
constexpr std::string_view kStore = "t_abcdefgh27";

std::string key_text() { return dev::DeviceKey::generate()->public_key_b64(); }
// Unwraps without a check, so the text must be a valid key, as those from key_text are.
SignerKey key(const std::string& text) { return *trust::point(text); }

// This account's devices, a pinned peer and another member, each with its own keys.
class SignerPolicyTest : public ::testing::Test {
 protected:
  std::optional<StoreSigners> policy() const {
    // The fields are read at the moment of the call, so a policy fetched earlier does not follow
    // later changes.
    return store_signer_policy(kOwn, known, left, peers, stores, kStore);
  }
  PeerPin pin(std::string_view account, std::optional<std::string> via, std::vector<std::string> pin_known,
              std::vector<std::string> pin_left = {}) const {
    // The key given to make is random and turns up in no expectation, since the policy reads only
    // the `known` and `left` keys of a pin.
    PeerPin p = PeerPin::make(std::string(account), key_text(), std::move(via));
    p.known = std::move(pin_known);
    p.left = std::move(pin_left);
    return p;
  }

  // These must stay declared above `known` and `left`, which copy `mine` and `mine_before` while
  // the fixture is being built.
  std::string mine = key_text(), mine_before = key_text(), peers_key = key_text(), peers_old = key_text(),
              other_key = key_text();
  std::vector<std::string> known{mine};
  std::vector<std::string> left{mine_before};
  std::vector<PeerPin> peers;
  std::vector<StoreShare> stores;
};

TEST_F(SignerPolicyTest, AnOwnStoreAllowsItsMembersAndRemembersItsFormerSigners) {
  peers = {pin(kPeer, std::nullopt, {peers_key}, {peers_old}), pin(kOther, std::nullopt, {other_key})};
  // A suspended member is still a member, but its known key must move to the former signers.
  peers[1].suspended = true;
  stores = {{std::string(kStore), "self", {std::string(kPeer), std::string(kOther)}, {}}};
  auto signers = policy();
  ASSERT_TRUE(signers);
  // Own keys come first, then those of the members in the order the store names them.
  EXPECT_EQ(signers->allowed, (std::vector<SignerKey>{key(mine), key(peers_key)}));
  EXPECT_EQ(signers->former, (std::vector<SignerKey>{key(mine_before), key(peers_old), key(other_key)}));

  // An account whose share ended signs no more; a key it shares with a member stays allowed.
  peers[1].suspended = false;
  // peers_key is now known to one account and left by another. It first lands on both sides and is
  // then taken out of the former keys, so the expected lists are the same as before.
  peers[1].left = {peers_key};
  stores[0] = {std::string(kStore), "self", {std::string(kPeer)}, {std::string(kOther)}};
  signers = policy();
  EXPECT_EQ(signers->allowed, (std::vector<SignerKey>{key(mine), key(peers_key)}));
  EXPECT_EQ(signers->former, (std::vector<SignerKey>{key(mine_before), key(peers_old), key(other_key)}));
  EXPECT_FALSE(store_signer_policy(kOwn, known, left, peers, stores, "t_bbbbbbbbbb"));
}

TEST_F(SignerPolicyTest, AJoinedStoreThisAccountLeftAllowsNoKey) {
  // The other member is pinned through the peer, because members of a joined store are looked up
  // through its owner; a direct pin would not be found here.
  peers = {pin(kPeer, std::nullopt, {peers_key}), pin(kOther, std::string(kPeer), {other_key})};
  stores = {{std::string(kStore), std::string(kPeer), {std::string(kOwn), std::string(kOther)}, {}}};
  auto signers = policy();
  EXPECT_EQ(signers->allowed, (std::vector<SignerKey>{key(mine), key(peers_key), key(other_key)}));
  // Taking the own account out of the members is the only change, and it empties the allowed keys.
  stores[0].members = {std::string(kOther)};
  signers = policy();
  EXPECT_TRUE(signers->allowed.empty());
  // The four are mine_before, which was there from the start, and the three keys moved over: mine,
  // peers_key and other_key.
  EXPECT_EQ(signers->former.size(), 4u);
}

TEST_F(SignerPolicyTest, AStoreOfAResetOwnerNamesItsOwner) {
  peers = {pin(kPeer, std::nullopt, {peers_key})};
  stores = {{std::string(kStore), std::string(kPeer), {std::string(kOwn)}, {}}};
  EXPECT_FALSE(reset_owner(peers, stores, kStore));
  // The suspended flag alone makes the difference; store and pin stay the same.
  peers[0].suspended = true;
  EXPECT_EQ(reset_owner(peers, stores, kStore), std::string(kPeer));
}

TEST(ShareEntries, APeerIsPinnedBeforeItsShareAndANewRootUndoesTheOldShares) {
  const SignerKey old_root = key(key_text()), new_root = key(key_text());
  ListShares own;
  auto names = [](const std::vector<ShareEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  // With nothing pinned there is nothing to undo, so the entries are just the pin and the share
  // that depends on it.
  EXPECT_EQ(names(pin_and_share_entries(own, kPeer, new_root, kStore)), (std::vector<std::string>{"peer", "share"}));
  own.peers = {{std::string(kPeer), old_root}};
  own.stores = {std::string(kStore)};
  own.shares = {{std::string(kStore), std::string(kPeer)}};
  // The store counts as shared in `own`, yet it is shared again because the unshare at the front
  // undoes it.
  EXPECT_EQ(names(pin_and_share_entries(own, kPeer, new_root, kStore)),
            (std::vector<std::string>{"unshare", "unpeer", "peer", "share"}));
  // The same root undoes nothing and the pair already exists, so no entry is left to sign.
  EXPECT_TRUE(pin_and_share_entries(own, kPeer, old_root, kStore).empty());  // shared already
  EXPECT_EQ(ShareNames{}.vault(kStore), "this vault");
}

// The entries an owner action carries are those of its own kind, whichever group of kinds
// holds it; other kinds carry none.
TEST(ShareEntries, AnActionCarriesTheEntriesOfItsKind) {
  namespace act = broker::approvals::owner_auth::act;
  const std::vector<ShareEntry> entries{ShareEntry::make("peer", kPeer), ShareEntry::make("share", kPeer, kStore)};
  struct Case {
    broker::approvals::owner_auth::OwnerAction action;
    std::vector<ShareEntry> expected;
  };
  // Two kinds that carry entries stand beside one that has none; on failure the printed index
  // tells which kind it was.
  const Case cases[] = {
      {act::AcceptShares{{}, entries}, entries},
      {act::EndShare{true, {}, entries}, entries},
      {act::LetDeviceSync{"copy", "laptop", "key"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(share_entries_of(c.action), c.expected) << c.action.index();
}

}  // namespace
}  // namespace tovrel::connect::share
