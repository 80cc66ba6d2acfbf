// Two accounts of one family pair by a share code on the account service in-process on
// loopback: both show the same six words, each confirms on its own word, the store is
// shared, joined, and ended from either side; a code or an answer that does not hold up is
// refused before anything is signed.
#include "connect/share/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "connect/share/testing/two_accounts.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::share {
namespace {

using testing::Mac;
using testing::TwoAccounts;
namespace act = broker::approvals::owner_auth::act;

// Adds to the two accounts of the base class a look at the store records one side holds, and one
// set of names for the actions.
class Pairing : public TwoAccounts {
 protected:
  // Looks in the state held by the computer, not at the service, so it shows that a confirm or a
  // join also left its record there. The owner has to match too: the owner's side files the store
  // under `kSelf`, the peer's side files the same store under the owner's account id.
  bool store_recorded(Mac& mac, std::string_view owner_id) {
    const auto& stores = mac.a().state().stores;
    return std::any_of(stores.begin(), stores.end(),
                       [&](const StoreShare& s) { return s.team_id == team && s.owner == owner_id; });
  }

  // One default-made value goes both into building an action and into carrying it out, so the two
  // describe it with the same names.
  ShareNames names;
};

// The steps share one test because each builds on what the earlier ones left: the pins of the
// first pairing let the later share go without a code, and the second join comes after the leave.
TEST_F(Pairing, BothSeeTheSameWordsConfirmAndTheStoreIsSharedJoinedAndEnded) {
  // The answer is a result around a bool, so the check is first that the call worked and then that
  // it said yes.
  auto needs = owner.a().needs_share_code(peer.id());
  ASSERT_TRUE(needs && *needs) << "no pin yet: a code is needed";
  auto [link, join] = code_and_join();
  EXPECT_EQ(join.account_id, owner.id());
  EXPECT_EQ(join.device_name, "Work Mac");
  // Six words have five spaces between them, so counting the spaces counts the words.
  EXPECT_EQ(std::count(join.safety_words.begin(), join.safety_words.end(), ' '), 5);

  const ShareRequest request = only_request(link);
  EXPECT_EQ(request.account_id, peer.id());
  EXPECT_EQ(request.device_name, "Home Mac");
  EXPECT_EQ(request.safety_words, join.safety_words) << "both computers show the same six words";

  auto action = owner.a().share_action(link, request, names);
  ASSERT_TRUE(action) << action.error();
  ASSERT_TRUE(action->is<act::ShareVault>());
  // The action itself carries the words, so what the owner gives a proof for names the same six
  // words the peer sees.
  EXPECT_EQ(action->get<act::ShareVault>()->safety_words, join.safety_words);
  auto confirmed = owner.a().confirm_share(link, request, names, proof(*action), vault);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_EQ(confirmed->added.size(), 1u) << "the peer's one device may now sync the store";
  EXPECT_EQ(confirmed->added[0].account_id, peer.id());
  EXPECT_TRUE(confirmed->failed.empty());
  EXPECT_TRUE(owner.a().is_pinned_peer(peer.id()));
  EXPECT_TRUE(store_recorded(owner, kSelf));

  // The accept action is built on the shares already in the peer's own list, so they are read
  // first and handed in.
  auto own = peer.a().own_shares();
  ASSERT_TRUE(own) << own.error();
  const auto accept = peer.a().accept_action_on(*own, join, names);
  ASSERT_TRUE(accept.is<act::AcceptShares>());
  ASSERT_TRUE(peer.a().accept_share(join, names, proof(accept), vault));
  EXPECT_TRUE(peer.a().is_pinned_peer(owner.id()));
  EXPECT_EQ(peer.a().person(owner.id()).first, join.list_name) << "the pin holds the name of the verified list";
  auto again = owner.a().needs_share_code(peer.id());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again) << "the peer's list now pins this account: later shares need no code";

  ASSERT_TRUE(peer.a().join_shared_store(team, owner.id(), {}, names,
                                         proof(peer.a().join_action(team, owner.id(), names)), vault));
  EXPECT_TRUE(store_recorded(peer, owner.id()));
  EXPECT_EQ(peer.a().join_shared_store(team, owner.id(), {}, names,
                                       proof(peer.a().join_action(team, owner.id(), names)), vault)
                .error()
                .kind(),
            ConnectErrorKind::DeviceUnverified)
      << "the same share cannot be joined twice";

  // A proof for stopping is not one for leaving, and nothing is appended for it.
  const auto leave = peer.a().end_share_action(team, owner.id(), names, true);
  // The last argument alone tells the two actions apart: true is for leaving, false for stopping.
  // Store, account and names are equal, so the proof used below is wrong in this one respect.
  const auto stop_for_peer = peer.a().end_share_action(team, owner.id(), names, false);
  const auto before = peer.a().state().list_version;
  EXPECT_EQ(peer.a().leave_shared_store(team, owner.id(), names, proof(stop_for_peer), vault).error(),
            ConnectError::owner_proof_rejected(OwnerProofFault::WrongAction));
  EXPECT_EQ(peer.a().state().list_version, before);
  // The action built before the refused attempt still fits, because the refusal left the list as
  // it was.
  ASSERT_TRUE(peer.a().leave_shared_store(team, owner.id(), names, proof(leave), vault));
  auto left = peer.a().own_shares();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->joins.empty());

  // Now the owner acts and names the peer as the other account; the flag is false because the
  // owner stops sharing and does not leave.
  const auto stop = owner.a().end_share_action(team, peer.id(), names, false);
  ASSERT_TRUE(owner.a().stop_sharing(team, peer.id(), names, proof(stop), vault));
  auto after = owner.a().own_shares();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->shares.empty());
  // This is the action that just worked, so the answer is a conflict over the missing share and
  // not a rejected proof.
  EXPECT_EQ(owner.a().stop_sharing(team, peer.id(), names, proof(stop), vault).error().kind(),
            ConnectErrorKind::Conflict)
      << "a share that ended cannot end again";

  // Sharing again needs no code now, only the owner's word.
  auto share_again = owner.a().share_again_action(team, peer.id(), names);
  ASSERT_TRUE(share_again) << share_again.error();
  // No link and no request are passed: the pins of the first pairing outlive the share that ended
  // and take the place of the code.
  auto shared = owner.a().share_again(team, peer.id(), names, proof(*share_again), vault);
  ASSERT_TRUE(shared) << shared.error();
  ASSERT_TRUE(peer.a().join_shared_store(team, owner.id(), {}, names,
                                         proof(peer.a().join_action(team, owner.id(), names)), vault))
      << "a new share of a store that was left may be joined";
}

TEST_F(Pairing, CountingTheSharesAgainNamesThePeopleOfTheVerifiedListAndClaimsOnlyAClaimableStore) {
  auto [link, join] = code_and_join();
  const ShareRequest request = only_request(link);
  auto action = owner.a().share_action(link, request, names);
  ASSERT_TRUE(action) << action.error();
  ASSERT_TRUE(owner.a().confirm_share(link, request, names, proof(*action), vault));

  // The append dropped the handle's verified list; the action is built from a fresh one.
  ASSERT_TRUE(owner.a().own_shares());
  // A store that was shared before is claimed through a recount, which names the people it is
  // shared with; `refresh_shares_with` claims a store without that past by itself.
  const auto count = owner.a().claim_store_action(team, names);
  ASSERT_TRUE(count.is<act::RecountShares>());
  // The two escapes are the opening and closing curly quotes that `label` also puts around a
  // verified name.
  EXPECT_EQ(count.get<act::RecountShares>()->shares,
            std::vector<std::string>{"\u201C" + owner.a().person(peer.id()).first + "\u201D"})
      << "the one person the store is shared with, by the name of the pin";
  // Taken after the share was confirmed, so an entry signed in one of the cases below would show
  // as a higher version.
  const auto before = owner.a().state().list_version;
  struct Case {
    std::string name;
    broker::approvals::owner_auth::OwnerAction action;
    ConnectError error;
  };
  // The cases differ only in the proof. With the wrong one the answer is the rejected proof
  // although the list holds the store as well; with the right one the refusal is about the store.
  const std::vector<Case> cases = {
      {"a proof for another store", owner.a().claim_store_action("team_other", names),
       ConnectError::owner_proof_rejected(OwnerProofFault::WrongAction)},
      {"a store the list holds", count, ConnectError(ConnectErrorKind::InvalidValue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner.a().claim_store(team, {team}, names, proof(c.action), vault).error(), c.error);
    EXPECT_EQ(owner.a().state().list_version, before) << "nothing was signed";
  }
}

TEST_F(Pairing, CodesThatDoNotHoldUpAreRefusedBeforeAnythingIsSigned) {
  auto link = owner.a().start_share(peer.id(), team);
  ASSERT_TRUE(link) << link.error();
  std::string upper(link->code.view());
  // Searching from index 91 leaves the first 91 characters as they were made. If the rest held no
  // letter from a to f there would be nothing to change, which the assertion reports.
  const auto hex = upper.find_first_of("abcdef", 91);
  ASSERT_NE(hex, std::string::npos);
  // Moves the letter to upper case by its distance from 'a': 'c' is 2 past 'a' and becomes 'C'. As
  // a hex digit it keeps its value, so the code is refused for its spelling alone.
  upper[hex] = static_cast<char>(upper[hex] - 'a' + 'A');
  // The peer makes this code itself and is then asked to accept it: an account cannot pair with
  // itself.
  auto own_code = peer.a().start_share(owner.id(), "t_aaaaaaaaaa");
  ASSERT_TRUE(own_code) << own_code.error();

  // Read after the peer made its own code, so that step cannot account for a change seen later.
  const std::uint64_t version = peer.a().state().list_version;
  struct Case {
    std::string text;
    ConnectErrorKind kind;
  } cases[] = {
      {"tovrel_shr_not-a-code", ConnectErrorKind::InvalidValue},
      {upper, ConnectErrorKind::InvalidValue},
      {std::string(own_code->code.view()), ConnectErrorKind::InvalidValue},  // a code of this account
  };
  for (const auto& c : cases) EXPECT_EQ(peer.a().accept_code(c.text).error().kind(), c.kind) << c.text;
  EXPECT_TRUE(owner.a().share_requests(*link)->empty()) << "nothing reached the service";

  // The same text in its right case is accepted, so the refusals above did not use the code up.
  auto join = peer.a().accept_code(link->code.view());
  ASSERT_TRUE(join) << join.error();
  EXPECT_EQ(peer.a().accept_code(link->code.view()).error().kind(), ConnectErrorKind::Forbidden)
      << "a code serves one join";
  // Even the accepted code appends nothing to the peer's own list.
  EXPECT_EQ(peer.a().state().list_version, version);

  // Words that differ from what the code and keys give confirm nothing.
  ShareRequest request = only_request(*link);
  request.safety_words = "one two three four five six";
  // The action is built from the request with the false words, so action and request agree and the
  // refusal comes from the words themselves.
  const auto action = owner.a().share_action(*link, request, names);
  ASSERT_TRUE(action);
  EXPECT_EQ(owner.a().confirm_share(*link, request, names, proof(*action), vault).error().kind(),
            ConnectErrorKind::SafetyWordsMismatch);
  join->safety_words = request.safety_words;
  // An empty `AcceptShares` is enough here: the answer is the mismatch of the words and not a
  // rejected proof.
  EXPECT_EQ(peer.a().accept_share(*join, names, proof(act::AcceptShares{}), vault).error().kind(),
            ConnectErrorKind::SafetyWordsMismatch);
  EXPECT_FALSE(owner.a().is_pinned_peer(peer.id()));
}

TEST_F(Pairing, ACodeThatCommitsToOtherKeysEndsItsJoinRequest) {
  // The owner's own code, but with a fingerprint of keys other than the account's.
  const auto other = *tovrel_relay::device::DeviceKey::generate();
  // The account id in the code is the owner's real one, so the code leads the joiner to the right
  // account and the mismatch shows when the keys are compared.
  auto code = words::ShareCode::generate(owner.id(), other.public_key(), other.public_key());
  ASSERT_TRUE(code);
  // Published by hand instead of through `start_share`; the service gets the hash of the code, not
  // the code.
  const PeerLinkRequest body{words::share_link_hash(code->view()), peer.id()};
  auto published = owner.a().with_token<PeerLinkAnswer>(
      [&](const SecretText& token) { return owner.a().client().peer_link<PeerLinkAnswer>(token, body); });
  ASSERT_TRUE(published) << published.error();
  // Put together from the service's answer so that `share_requests` can ask about this code. The
  // code is cloned because `code` is used again below.
  const ShareLink link{code->clone(), peer.id(), team, published->link_id, published->expires_at};

  EXPECT_EQ(peer.a().accept_code(code->view()).error().kind(), ConnectErrorKind::CodeAccountMismatch);
  auto requests = owner.a().share_requests(link);
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty()) << "the joiner ended its request";
}

TEST_F(Pairing, EitherSideCanStopAPendingRequest) {
  {
    // The braces end these names before the second pairing declares them again. That second
    // pairing also shows that a refused request does not block a new code.
    auto [link, join] = code_and_join();
    ASSERT_TRUE(owner.a().refuse_share_request(only_request(link)));
    EXPECT_TRUE(owner.a().share_requests(link)->empty());
  }
  auto [link, join] = code_and_join();
  // The join is handed over by move, so `join` is spent after this call; `link` stays for the
  // owner's check.
  ASSERT_TRUE(peer.a().cancel_share_answer(std::move(join)));
  EXPECT_TRUE(owner.a().share_requests(link)->empty());
  EXPECT_FALSE(owner.a().is_pinned_peer(peer.id()));
}

}  // namespace
}  // namespace tovrel::connect::share

namespace tovrel::connect::share {
namespace {

// Starts from an open share that the peer has accepted but not joined, and then compares what a
// refresh shows on either side.
class ShareRefresh : public Pairing {
 protected:
  // Pairs the two accounts and shares the store; both confirm.
  void pair() {
    // A fatal assertion in a helper returns from the helper alone, so the test that called `pair`
    // goes on running after a failure here.
    auto [link, join] = code_and_join();
    const ShareRequest request = only_request(link);
    auto action = owner.a().share_action(link, request, names);
    ASSERT_TRUE(action);
    ASSERT_TRUE(owner.a().confirm_share(link, request, names, proof(*action), vault));
    auto own = peer.a().own_shares();
    ASSERT_TRUE(own);
    ASSERT_TRUE(peer.a().accept_share(join, names, proof(peer.a().accept_action_on(*own, join, names)), vault));
  }

  // `held` names the stores this computer holds and bears on the offers. The candidates are passed
  // empty, so these refreshes claim no store.
  ShareStatus refreshed(Mac& mac, const std::vector<std::string>& held = {}) {
    auto status = mac.a().refresh_shares_with(held, {});
    // A fatal assertion cannot be used in a function that returns a value, so a failed refresh is
    // reported here and gives an empty status.
    EXPECT_TRUE(status) << status.error();
    return status ? std::move(*status) : ShareStatus{};
  }

  // The result points into `status`, which has to outlive it; the tests therefore keep a status in
  // a named variable before they ask. Null if the store is not in it.
  const StoreStatus* store_of(const ShareStatus& status) {
    for (const auto& s : status.stores)
      if (s.team_id == team) return &s;
    return nullptr;
  }
};

TEST_F(ShareRefresh, TheOfferTheJoinAndTheEndShowOnBothSides) {
  pair();
  ShareStatus offered = refreshed(peer);
  ASSERT_EQ(offered.offers.size(), 1u);
  EXPECT_EQ(offered.offers[0].team_id, team);
  EXPECT_EQ(offered.offers[0].owner, owner.id());
  EXPECT_EQ(offered.offers[0].owner_label, offered.name_of(owner.id()));
  EXPECT_TRUE(offered.offers[0].owner_label.starts_with("\u201C")) << "a pinned account is named by its verified list";
  // With the store in `held` and no join of it in the peer's list, `fill_offers` leaves the offer
  // out.
  EXPECT_TRUE(refreshed(peer, {team}).offers.empty())
      << "a store this computer holds is offered only by the account it was joined from";

  ShareStatus waiting = refreshed(owner);
  const StoreStatus* shared = store_of(waiting);
  ASSERT_TRUE(shared && shared->members.size() == 1u);
  EXPECT_EQ(shared->members[0].account, peer.id());
  // The peer's list has no join entry yet, but its accept has already pinned the owner's root, so
  // `pins_us` is true while `joined` is false.
  EXPECT_FALSE(shared->members[0].joined);
  EXPECT_TRUE(shared->members[0].pins_us);
  // `owner` is set for a store of another account, so an empty value marks this one as the owner's
  // own.
  EXPECT_FALSE(shared->owner);
  ASSERT_TRUE(waiting.group_members && waiting.group_members->size() == 2u);

  ASSERT_TRUE(peer.a().join_shared_store(team, owner.id(), {}, names,
                                         proof(peer.a().join_action(team, owner.id(), names)), vault));
  ShareStatus joined = refreshed(peer);
  EXPECT_TRUE(joined.offers.empty()) << "a joined share is no longer offered";
  const StoreStatus* theirs = store_of(joined);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->owner, owner.id());
  EXPECT_FALSE(theirs->not_member);
  // The own account is left out of `relied_on`, and no third account takes part, so the owner
  // stands alone.
  EXPECT_EQ(theirs->relied_on, std::vector<std::string>{owner.id()});
  EXPECT_TRUE(joined.asked_for(team).has_value()) << "the owner's list was read in this refresh";
  // The owner learns of the join from the peer's list, so it refreshes after the peer has joined.
  // `shared` points into `counted` from here on.
  const ShareStatus counted = refreshed(owner);
  shared = store_of(counted);
  ASSERT_TRUE(shared && shared->members.size() == 1u);
  EXPECT_TRUE(shared->members[0].joined);

  ASSERT_TRUE(peer.a().leave_shared_store(team, owner.id(), names,
                                          proof(peer.a().end_share_action(team, owner.id(), names, true)), vault));
  const ShareStatus left = refreshed(peer);
  ASSERT_EQ(left.left_stores.size(), 1u);
  // The leave was signed with this computer's key, and the device name is found by that same key.
  EXPECT_TRUE(left.left_stores[0].this_device);
  EXPECT_EQ(left.left_stores[0].device, "Home Mac");
  // The owner's refresh ends the share of a member that left, and says so.
  const ShareStatus ended = refreshed(owner);
  ASSERT_EQ(ended.notices.size(), 1u);
  EXPECT_TRUE(ended.notices[0].ends_with(" left this vault.")) << ended.notices[0];
  // By the next refresh the share is gone from the owner's list: the member shows as ended, and
  // `left` says that it went by itself.
  const ShareStatus after = refreshed(owner);
  shared = store_of(after);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->members.empty());
  ASSERT_EQ(shared->ended.size(), 1u);
  EXPECT_TRUE(shared->ended[0].left);
}

TEST(ShareLabels, AnAccountIsNamedByWhatIsVerifiedAndWhatTheServiceLists) {
  // A verified name stands in curly quotes, and the listed name follows in brackets only when it
  // differs.
  struct Case {
    std::string verified, listed, text;
  } cases[] = {
      {"", "", "a person of your family or team"},
      {"", "Bob", "Bob (not verified yet)"},
      {"Bob", "", "\u201CBob\u201D"},
      {"Bob", "Bob", "\u201CBob\u201D"},
      {"Bob", "Robert", "\u201CBob\u201D (Robert)"},
  };
  for (const auto& c : cases) EXPECT_EQ(label(c.verified, c.listed), c.text) << c.verified << "/" << c.listed;
  // 70 letters of one byte each, so the cut at 64 bytes falls between two characters.
  const std::string long_name(70, 'a');
  // The last letter takes two bytes in UTF-8, which makes 65 bytes in all; the cut at 64 would
  // split it, so the whole letter goes and 63 bytes stay.
  const std::string cut_inside = std::string(63, 'a') + "\u00e9";  // the 64th byte falls inside the letter
  struct Clean {
    std::string in, out;
  } cleaned[] = {{"  Bob  ", "Bob"}, {"Bo\ab", "Bob"}, {long_name, std::string(64, 'a')},
                 {cut_inside, std::string(63, 'a')}};
  for (const auto& c : cleaned) EXPECT_EQ(cleaned_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrel::connect::share
