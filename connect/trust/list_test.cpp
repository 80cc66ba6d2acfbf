/*
 * Checks verification on lists that are really signed, with fresh keys for each test. The
 * fixture's builder starts with a root entry; a test appends signed entries to it or to a copy,
 * calls verify and looks at the result. Tampering is tested the other way round: entries are
 * changed after signing and handed to verify_list directly. The test of learn needs no signatures
 * and uses made-up key bytes.
 */
#include "connect/trust/list.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "connect/device_key.hpp"
#include "connect/trust/testing/list_builder.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::trust {
namespace {

using device_key::AccountSigner;
using device_key::ListPoint;
using tovrel_relay::api::ListOp;

constexpr std::string_view kOrigin = "https://connect.example";
constexpr std::string_view kAccount = "acc_abcdefgh27";
const std::string kLink(43, 'A');
using testing::new_signer;

// Fixes origin and account to the constants that the tests also pass to verify_list and root_hash,
// since both are part of the signed statements.
struct ListBuilder : testing::ListBuilder {
  explicit ListBuilder(std::shared_ptr<const AccountSigner> root)
      : testing::ListBuilder(std::string(kOrigin), std::string(kAccount), std::move(root)) {}
};

class VerifyListTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AccountSigner> root = new_signer();
  std::shared_ptr<const AccountSigner> second = new_signer();
  // Declared after root, because members are initialized in this order and the builder signs its
  // first entry with root.
  ListBuilder list{root};
};

TEST_F(VerifyListTest, AListFromItsRootVerifiesWithItsDevicesAndHashes) {
  list.device(ListOp::add, *root, second->key_text(), kLink, "Second");
  list.share(ListOp::store, *second, std::nullopt, std::nullopt, "t_abcdefgh27");
  auto verified = list.verify();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->entry_count, 3u);
  EXPECT_EQ(verified->hashes.front(), root_hash(kOrigin, kAccount, root->public_key(), "Root Mac"));
  EXPECT_EQ(verified->hashes.back(), list.head);
  EXPECT_EQ(verified->account_name, "Root Mac");
  EXPECT_EQ(verified->names, (std::vector<std::string>{"Root Mac", "Second"}));
  EXPECT_TRUE(verified->added(second->public_key(), root->public_key(), kLink));
  // The key and link match, but the adder was root, not second.
  EXPECT_FALSE(verified->added(second->public_key(), second->public_key(), kLink));
  EXPECT_EQ(verified->name_of(second->public_key()), "Second");

  // The root key has no special standing once another device is current: second may remove it.
  list.device(ListOp::remove, *second, root->key_text(), std::nullopt, std::nullopt);
  verified = list.verify();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->removed_keys, std::vector<Key>{root->public_key()});
  EXPECT_FALSE(verified->name_of(root->public_key()));
  // After the root is removed, what it signs is refused.
  list.device(ListOp::add, *root, new_signer()->key_text(), kLink, "Third");
  EXPECT_FALSE(list.verify());
}

TEST_F(VerifyListTest, AChangedOrOutOfPlaceEntryBreaksTheWholeList) {
  list.device(ListOp::add, *root, second->key_text(), kLink, "Second");
  ASSERT_TRUE(list.verify());
  struct Case {
    const char* what;
    std::function<void(std::vector<ListEntry>&)> edit;
  } cases[] = {
      {"a renamed device", [](auto& e) { e[1].name = "Other"; }},
      {"a version gap", [](auto& e) { e[1].version = 3; }},
      {"an entry taken out of the middle", [](auto& e) { e.erase(e.begin()); }},
      {"a root that is not the pinned one", [&](auto& e) { e[0].key = second->key_text(); }},
      {"a second root", [](auto& e) { e[1].op = ListOp::root; }},
      {"a signature past 72 bytes", [](auto& e) { e[1].signature = tovrel_relay::device::encode_b64(Key(73, 1)); }},
      {"a store entry naming an account", [](auto& e) { e[1].account_id = "acc_abcdefgh26"; }},
      {"an empty list", [](auto& e) { e.clear(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the edits do not add up. The new name, for example, no longer
    // matches the signed statement, and version 3 at index 1 fails where 2 is due.
    auto entries = list.entries;
    c.edit(entries);
    EXPECT_FALSE(verify_list(kOrigin, kAccount, root->public_key(), entries)) << c.what;
  }
  // The statement carries the origin and the account: the same list elsewhere is not this one.
  EXPECT_FALSE(verify_list("https://other.example", kAccount, root->public_key(), list.entries));
  EXPECT_FALSE(verify_list(kOrigin, "acc_abcdefgh26", root->public_key(), list.entries));
}

TEST_F(VerifyListTest, DeviceLimitsAndReaddsAreRefused) {
  list.device(ListOp::add, *root, second->key_text(), kLink, "Second");
  list.device(ListOp::remove, *root, second->key_text(), std::nullopt, std::nullopt);
  ASSERT_TRUE(list.verify());
  // The refused entry goes into a copy, since one bad entry would spoil list for the steps below.
  auto readded = list;
  readded.device(ListOp::add, *root, second->key_text(), kLink, "Second again");
  EXPECT_FALSE(readded.verify());

  // Root and these nine make 10 current keys; the removed second no longer counts toward the
  // limit.
  for (int i = 0; i < 9; ++i) list.device(ListOp::add, *root, new_signer()->key_text(), kLink, "D" + std::to_string(i));
  ASSERT_TRUE(list.verify());
  EXPECT_EQ(list.verify()->keys.size(), 10u);
  auto eleventh = list;
  eleventh.device(ListOp::add, *root, new_signer()->key_text(), kLink, "Eleven");
  EXPECT_FALSE(eleventh.verify());
  // Removing the newest key frees a place, 10 to 9, so the same kind of add now passes.
  list.device(ListOp::remove, *root, list.entries.back().key.value(), std::nullopt, std::nullopt);
  list.device(ListOp::add, *root, new_signer()->key_text(), kLink, "Eleven");
  EXPECT_TRUE(list.verify());
}

TEST_F(VerifyListTest, AKeyOffTheCurveIsNeitherAddedNorRemoved) {
  Key off = second->public_key();
  off[64] ^= 1;  // y no longer on the curve
  const std::string off_text = tovrel_relay::device::encode_b64(off);
  auto added = list;
  added.device(ListOp::add, *root, off_text, kLink, "Off");
  EXPECT_FALSE(added.verify());
  list.device(ListOp::add, *root, second->key_text(), kLink, "Second");
  auto removed = list;
  // off is not among the current keys, so there is nothing to remove.
  removed.device(ListOp::remove, *root, off_text, std::nullopt, std::nullopt);
  EXPECT_FALSE(removed.verify());
  EXPECT_TRUE(list.verify());
}

TEST_F(VerifyListTest, OnlyEntriesThatTakeAwayMayStandPastVersion822) {
  list.device(ListOp::add, *root, second->key_text(), kLink, "Second");
  // A peer pinned and let go, over and over: each entry is one the share state accepts.
  while (list.entries.size() < 822) {
    // The last op tells whether the peer is pinned. After root and add, version 3 pins and version
    // 4 lets go, so version 822 is an unpeer.
    const bool pinned = list.entries.back().op == ListOp::peer;
    list.share(pinned ? ListOp::unpeer : ListOp::peer, *root, "acc_peerpeer22",
               pinned ? std::nullopt : std::optional<std::string>(second->key_text()), std::nullopt);
  }
  ASSERT_TRUE(list.verify());
  auto growing = list;
  growing.share(ListOp::store, *root, std::nullopt, std::nullopt, "t_abcdefgh27");
  EXPECT_FALSE(growing.verify());
  // The removal takes version 823, the same as the refused store, and passes because the limit
  // binds only entries that add.
  list.device(ListOp::remove, *root, second->key_text(), std::nullopt, std::nullopt);
  EXPECT_TRUE(list.verify());
  while (list.entries.size() <= kMaxListEntries) list.entries.push_back(list.entries.back());
  // verify_list refuses on the count alone, before it reads an entry.
  EXPECT_FALSE(list.verify());  // 1025 entries
}

TEST(LearnTest, CurrentKeysBecomeKnownAndGoneOnesLeft) {
  const Key a(65, 1), b(65, 2), c(65, 3);
  std::vector<Key> known = {a, b}, left;
  EXPECT_FALSE(learn(known, left, {a, b}, {}));
  EXPECT_TRUE(learn(known, left, {a, c}, {}));
  EXPECT_EQ(known, (std::vector<Key>{a, c}));
  EXPECT_EQ(left, std::vector<Key>{b});
  // A key that comes back is no longer left.
  EXPECT_TRUE(learn(known, left, {a, b}, {c}));
  // c was known and is also given as removed, yet it enters left once.
  EXPECT_EQ(left, std::vector<Key>{c});
}

}  // namespace
}  // namespace tovrel::connect::trust
