/*
 * Runs the sharing list against a real directory database: signed entries go in through `append`,
 * and the tests then read back the returned result, rows fetched with plain SQL, and what `view`
 * and `lists` let another account see. The order of calls matters, because an entry is signed over
 * the version and hash of the list head before it, so a request built before another entry lands
 * no longer fits. One test needs no database and drives `ListState` by hand, alternating `check`
 * with `take`.
 */
#include "relay/peers/share_list.hpp"

#include <gtest/gtest.h>

#include "relay/account_service/vault_stores.hpp"
#include "relay/peers/list_reads.hpp"
#include "relay/peers/peers.hpp"
#include "relay/peers/peers_test_support.hpp"

namespace tovrel_relay::server::peers {
namespace {

using api::ListOp;
using testing::kNow;
using testing::Peer;

// Shared setup for the database tests. The helpers read the same directory store that `append`
// writes, so a test can compare what was answered with what was stored.
class ShareListTest : public testing::PeersFixture<account::testing::HubAccountsTest> {
 protected:
  // Two pinned accounts of one family, the first with a vault store.
  struct Pair {
    Peer owner, member;
    // `pinned_pair` passes a fresh id for this member, so the parsed constant is only the default
    // of a `Pair` built without one.
    ids::TeamId store = *ids::TeamId::parse("t_aaaaaaaaaa");
  };
  // Builds the smallest state in which a share can be appended and then joined. The family comes
  // first, since a pin of an account outside the family is refused. Each side then pins the other
  // in its own list: a share needs the owner's pin of the member, and a join needs the member's
  // pin of the owner. `third` enters the family but is pinned by nobody, which leaves it free for
  // a test of a first pin.
  Pair pinned_pair(const Peer* third = nullptr) {
    Pair out{account(), account(), fresh_store_id()};
    std::vector<const Peer*> members{&out.owner, &out.member};
    if (third) members.push_back(third);
    family(members);
    EXPECT_TRUE(append(*accounts_, out.owner.caller, pin(out.owner, out.member), kNow));
    EXPECT_TRUE(append(*accounts_, out.member.caller, pin(out.member, out.owner), kNow));
    // The store has to be made by the owner's account, because only the account that made a store
    // may share it.
    auto made = account::make_store(*accounts_, out.owner.caller, create_request(out.owner.device, out.store), kNow);
    EXPECT_TRUE(made) << made.error().message;
    return out;
  }

  // The hash of the account's latest list entry.
  static std::string head_hash(const Peer& peer) { return head_of(peer.caller.account_id).second; }

  // Everything an append may change.
  static std::string shares_footprint() {
    // Five counts joined by slashes, such as "7/0/0/0/4", so one string comparison covers them
    // all. Peer joins are counted only when confirmed, because a pin confirms an answer that is
    // already stored. The audit count makes a refusal that leaves an audit row show up too.
    return std::to_string(scalar("SELECT count(*) FROM account_list")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_join_share")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_store_removal")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_peer_join WHERE state = 'confirmed'")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM audit"));
  }
};

TEST_F(ShareListTest, AShareIsJoinedByItsHashAndItsDevicesLeaveWhenItEnds) {
  auto pair = pinned_pair();
  const std::string store = pair.store.str();
  ASSERT_TRUE(append(*accounts_, pair.owner.caller,
                     entry(pair.owner, ListOp::share, pair.member.caller.account_id, std::nullopt, store), kNow));
  // Taken while the share is still the owner's latest entry. The join names this hash, and the
  // unshare further down moves the head on.
  const std::string share_hash = head_hash(pair.owner);
  auto joined = append(*accounts_, pair.member.caller,
                       entry(pair.member, ListOp::join, pair.owner.caller.account_id, share_hash, store), kNow);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->op, ListOp::join);
  // The join goes into the member's list, not the owner's, so the owner's head is still the share
  // and its version is the one the join must have recorded.
  EXPECT_EQ(
      scalar("SELECT share_version FROM account_join_share WHERE account_id = '" + pair.member.caller.account_id + "'"),
      static_cast<std::int64_t>(head_of(pair.owner.caller.account_id).first));

  // The owner's device adds the member's device, which the share now allows.
  auto added = account::add_device(*accounts_, pair.owner.caller, pair.store,
                                   {pair.member.caller.device_id, pair.member.root()}, kNow);
  ASSERT_TRUE(added) << added.error().message;

  // Dated one second later than the steps before it, so the revocation time checked next can only
  // come from this entry.
  auto unshared =
      append(*accounts_, pair.owner.caller,
             entry(pair.owner, ListOp::unshare, pair.member.caller.account_id, std::nullopt, store), kNow + 1);
  ASSERT_TRUE(unshared) << unshared.error().message;
  // Reads the vault store's own database, not the directory: ending the share must reach into the
  // store and revoke the device added there.
  EXPECT_EQ(hub::testing::column(*hub().team(pair.store)->store(),
                                 "SELECT revoked_at FROM device WHERE id = " + std::to_string(added->store_device_id)),
            std::vector<std::string>{std::to_string(kNow + 1)});
  EXPECT_FALSE(account::add_device(*accounts_, pair.owner.caller, pair.store,
                                   {pair.member.caller.device_id, pair.member.root()}, kNow + 2))
      << "an ended share adds nobody";
}

// Here the answer comes before the pin: b answers a's link while a has not pinned b, and a's later
// pin entry alone must turn that answer to confirmed.
TEST_F(ShareListTest, PinningAnAccountConfirmsItsPendingAnswers) {
  const Peer a = account(), b = account();
  family({&a, &b});
  const std::string hash =
      device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("pinned " + a.caller.account_id)));
  ASSERT_TRUE(link(*accounts_, a.caller, {hash, b.caller.account_id}, kNow));
  // The signed message covers both accounts, the link's hash, and b's root and device key, so each
  // of these must match what was given to `link` and what b's device holds.
  const api::PeerJoinRequest answer{
      a.caller.account_id, hash,
      b.device.sign(device::peer_join_message(testing::kOrigin, a.caller.account_id, hash, b.caller.account_id,
                                              b.root(), b.device.key.public_key_b64()))};
  auto joined = join(*accounts_, b.caller, answer, kNow);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_TRUE(append(*accounts_, a.caller, pin(a, b), kNow + 1));
  EXPECT_EQ(join_state(*accounts_, b.caller, joined->join_id, kNow + 1)->state, "confirmed");
}

TEST_F(ShareListTest, BadEntriesAreRefusedAndChangeNothing) {
  const Peer third = account();
  auto pair = pinned_pair(&third);
  // These two form a family of their own, which makes them real accounts that are still strangers
  // to the pair.
  const Peer outsider = account(), stranger = account();
  family({&outsider, &stranger});
  const std::string store = pair.store.str();
  const std::string& member = pair.member.caller.account_id;
  const std::string& owner_id = pair.owner.caller.account_id;
  const auto other_store = fresh_store_id();
  // The other store really exists, so the refusal of its share rests on who made it and not on an
  // unknown id.
  ASSERT_TRUE(account::make_store(*accounts_, outsider.caller, create_request(outsider.device, other_store), kNow));

  // Builds a fresh, valid share on each call. The three bad signatures below start from it and
  // replace only the statement, so nothing else can be the cause of their refusal.
  const auto share = [&] { return entry(pair.owner, ListOp::share, member, std::nullopt, store); };
  auto forged = share();
  forged.statement = pair.member.device.sign(tovrel::crypto::view("not the entry"));
  auto other_signer = share();
  // The message is the right one for the owner's next entry; only the signing key is wrong.
  other_signer.statement = stranger.device.sign(device::share_list_message(
      testing::kOrigin,
      {owner_id, forged.version, head_hash(pair.owner), "share", member, std::nullopt, store, pair.owner.root()}));
  auto older_head = share();  // signed over a head before the latest entry: the list would drop it
  {
    // The hash of the owner's first entry. The statement made from it carries the correct next
    // version but chains to an entry that is no longer the head.
    const auto previous = hub::testing::column(*directory_->store(),
                                               "SELECT hash FROM account_list WHERE "
                                               "account_id = '" +
                                                   owner_id + "' AND version = 1")[0];
    older_head.statement = pair.owner.device.sign(device::share_list_message(
        testing::kOrigin,
        {owner_id, older_head.version, previous, "share", member, std::nullopt, store, pair.owner.root()}));
  }
  // `third` is in the family and not yet pinned, so the pin would be acceptable but for its root,
  // which is a real root of a different account.
  const auto wrong_root = entry(pair.owner, ListOp::peer, third.caller.account_id, stranger.root(), std::nullopt);

  // An empty `message` means that only the refusal is checked and not its wording, as in the two
  // version cases.
  struct Case {
    const char* name;
    const Peer* by;
    api::AccountListAppend request;
    std::string message;
  };
  // All requests are built here, against the same list heads, before any of them is sent. The join
  // case names the owner's current head, a real list hash whose entry is not a share.
  const std::vector<Case> cases = {
      {"a device op", &pair.owner, entry(pair.owner, ListOp::add, std::nullopt, std::nullopt, std::nullopt),
       "This route takes the entries of section 16. A device is added by a confirmation and removed by a revoke."},
      {"a store entry naming an account", &pair.owner, entry(pair.owner, ListOp::store, member, std::nullopt, store),
       "A store entry names no account, and every other entry of section 16 names one."},
      {"a share naming no store", &pair.owner, entry(pair.owner, ListOp::share, member, std::nullopt, std::nullopt),
       "Only a share, unshare, join, leave, or store entry names a store, and each must."},
      {"a share with a root", &pair.owner, entry(pair.owner, ListOp::share, member, pair.member.root(), store),
       "A peer entry names the root it pins, and a join the list hash of the share it answers; no other entry names "
       "a root."},
      {"a forged signature", &pair.owner, forged,
       "The statement is not the signature of this device over the next entry of the device list. Nothing changed."},
      {"signed by another key", &pair.owner, other_signer,
       "The statement is not the signature of this device over the next entry of the device list. Nothing changed."},
      {"signed over an older head", &pair.owner, older_head,
       "The statement is not the signature of this device over the next entry of the device list. Nothing changed."},
      {"a replayed version", &pair.owner, entry(pair.owner, ListOp::share, member, std::nullopt, store, 0), ""},
      {"a version ahead", &pair.owner, entry(pair.owner, ListOp::share, member, std::nullopt, store, 2), ""},
      {"a pin of another root", &pair.owner, wrong_root,
       "That root is not the root of the other account's device list. Nothing changed."},
      {"a second pin", &pair.owner, pin(pair.owner, pair.member),
       "The device list does not allow this entry now. Read the account again."},
      {"a pin outside the family", &pair.owner, pin(pair.owner, stranger),
       "That device belongs to an account outside your family or team."},
      {"a share of another account's store", &pair.owner,
       entry(pair.owner, ListOp::share, member, std::nullopt, other_store.str()),
       "Only the account that made a vault store shares it."},
      {"a join of an unshared store", &pair.member,
       entry(pair.member, ListOp::join, owner_id, head_hash(pair.owner), store),
       "That account does not share this vault store with you by that share. Nothing changed."},
      {"a leave without a join", &pair.member, entry(pair.member, ListOp::leave, owner_id, std::nullopt, store),
       "The device list does not allow this entry now. Read the account again."},
  };
  // The footprint is taken anew for each case. An entry accepted by mistake would also move the
  // head and make later cases fail for the wrong reason, so the first name reported is the one to
  // look at.
  for (const Case& c : cases) {
    const auto before = shares_footprint();
    auto appended = append(*accounts_, c.by->caller, c.request, kNow);
    ASSERT_FALSE(appended) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(appended.error().message, c.message) << c.name;
    }
    EXPECT_EQ(shares_footprint(), before) << c.name;
  }
}

// Follows one account's list by hand: pin, join, leave. `check` is const and leaves the state
// alone, so a successful check has no effect until `take` folds the entry in.
TEST(ListStateTest, TheStateFoldsTheListAndChecksTheNextEntry) {
  const Bytes root{1, 2, 3}, hash_a(32, 0xa), hash_b(32, 0xb);
  const std::optional<std::string> none, a = "acc_aaaaaaaaaa", t = "t_aaaaaaaaaa";
  const std::optional<Bytes> no_root;
  ListState state;
  // The root is only three bytes long and still passes: the state does not judge a root's length.
  EXPECT_TRUE(state.check(ListOp::peer, a, none, root));
  EXPECT_EQ(state.check(ListOp::peer, a, t, root).error().message, "This entry has fields that its op does not take.");
  EXPECT_EQ(state.check(ListOp::share, a, t, no_root).error().code, "conflict") << "not pinned";
  state.take(ListOp::peer, a, root, none);
  EXPECT_TRUE(state.check(ListOp::join, a, t, hash_a));
  state.take(ListOp::join, a, hash_a, t);
  EXPECT_EQ(state.check(ListOp::store, none, t, no_root).error().code, "conflict") << "a joined store";
  EXPECT_EQ(state.check(ListOp::unpeer, a, none, no_root).error().code, "conflict") << "a live join names it";
  // Only checked, never taken, so the live join still answers `hash_a` when the leave below ends
  // it.
  EXPECT_TRUE(state.check(ListOp::join, a, t, hash_b)) << "a new share of the same owner replaces the join";
  state.take(ListOp::leave, a, no_root, t);
  // Leaving ends the join but not the memory of it: `hash_a` stays answered, and coming back takes
  // a share with a new hash.
  EXPECT_EQ(state.check(ListOp::join, a, t, hash_a).error().code, "conflict") << "a share answered before";
  EXPECT_TRUE(state.check(ListOp::unpeer, a, none, no_root));
}

TEST_F(ShareListTest, AMemberReadsTheOwnersListThroughAStoreUpToTheUnshare) {
  auto pair = pinned_pair();
  const std::string store = pair.store.str();
  const Peer outsider = account();
  ASSERT_TRUE(append(*accounts_, pair.owner.caller,
                     entry(pair.owner, ListOp::share, pair.member.caller.account_id, std::nullopt, store), kNow));
  ASSERT_TRUE(append(*accounts_, pair.member.caller,
                     entry(pair.member, ListOp::join, pair.owner.caller.account_id, head_hash(pair.owner), store),
                     kNow));
  // Reads the owner's account again on each call, so the same lambda shows the view before and
  // after the unshare.
  const auto owner_view = [&] { return view(*accounts_, pair.member.caller, pair.owner.caller.account_id); };
  // Versions start at 1 and have no gaps, so a complete list is as long as its head's version.
  EXPECT_EQ(owner_view()->device_list.size(), head_of(pair.owner.caller.account_id).first);

  // Out of the family, only the store links the two accounts.
  ASSERT_TRUE(exec("DELETE FROM group_member WHERE account_id = '" + pair.member.caller.account_id + "'"));
  ASSERT_TRUE(append(*accounts_, pair.owner.caller,
                     entry(pair.owner, ListOp::unshare, pair.member.caller.account_id, std::nullopt, store), kNow));
  // Kept before the phone is added, because that entry moves the owner's head past the point the
  // member may read.
  const auto [unshare_version, unshare_hash] = head_of(pair.owner.caller.account_id);
  testing::ClientDevice phone;
  add_device(pair.owner.caller, pair.owner.device, phone);  // after the unshare: not readable

  auto bounded = owner_view();
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_EQ(bounded->device_list.back().version, unshare_version);
  ASSERT_EQ(bounded->devices.size(), 1u) << "the devices as they stood at the unshare";
  EXPECT_EQ(bounded->devices[0].device_id, pair.owner.caller.device_id);
  EXPECT_TRUE(view(*accounts_, pair.owner.caller, pair.member.caller.account_id))
      << "the owner reads whoever joined its store";
  EXPECT_EQ(view(*accounts_, outsider.caller, pair.owner.caller.account_id).error().code, "not_in_group");
  EXPECT_EQ(view(*accounts_, pair.owner.caller, pair.owner.caller.account_id).error().message,
            "That is this account. Read GET /v1/account.");

  // The first pin matches the bound exactly, so it is answered "same" with no list. The second
  // names an account with no link to the member and is refused on its own, without failing the
  // whole request.
  const api::PeerListsRequest request{
      {{pair.owner.caller.account_id, unshare_version, unshare_hash}, {outsider.caller.account_id, 0, ""}}};
  auto refreshed = lists(*accounts_, pair.member.caller, request);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  ASSERT_EQ(refreshed->accounts.size(), 2u);
  EXPECT_EQ(refreshed->accounts[0].state, "same");
  EXPECT_FALSE(refreshed->accounts[0].device_list);
  EXPECT_EQ(refreshed->accounts[1].state, "refused");

  const auto owner_pin = [&](std::uint64_t version, std::string head) {
    return api::PeerListsRequest{{{pair.owner.caller.account_id, version, std::move(head)}}};
  };
  EXPECT_EQ(lists(*accounts_, pair.member.caller, owner_pin(unshare_version + 1, ""))->accounts[0].state, "refused")
      << "a bounded read past its bound";
  // A pin behind the bound gets the whole readable list from its first entry, not just the entries
  // after version 1.
  auto newer = lists(*accounts_, pair.member.caller, owner_pin(1, ""));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->accounts[0].state, "newer");
  EXPECT_EQ(newer->accounts[0].device_list->size(), unshare_version);

  // One pin over the limit. The pins also repeat one account, yet the expected message is the one
  // about the number, so the size is checked before duplicates.
  std::vector<api::PeerListPin> too_many(kMaxListPins + 1, {outsider.caller.account_id, 0, ""});
  const std::vector<std::pair<api::PeerListsRequest, std::string>> refused = {
      {{}, "Name 1 to 64 other accounts."},
      {{too_many}, "Name 1 to 64 other accounts."},
      {{{{outsider.caller.account_id, 0, ""}, {outsider.caller.account_id, 0, ""}}},
       "Each account is another account, named once."},
      {{{{pair.member.caller.account_id, 0, ""}}}, "Each account is another account, named once."},
      {owner_pin(1, unshare_hash.substr(1)), "The head of a pin is a list hash, or empty for none."},
  };
  for (const auto& [body, message] : refused) {
    EXPECT_EQ(lists(*accounts_, pair.member.caller, body).error().message, message);
  }
}

}  // namespace
}  // namespace tovrel_relay::server::peers
