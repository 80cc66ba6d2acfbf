/*
 * Drives share codes through their whole life: an account makes a code with link, the other
 * account answers it with join, and both devices then follow the answer through pending,
 * join_state and join_end. Time is an argument of each call, so codes lapse by passing another
 * `now`, not by waiting. Requests that must change nothing are checked by comparing table counts
 * taken before and after them. The remaining tests match paths to endpoints and count calls per
 * device.
 */
#include "relay/peers/peers.hpp"

#include <gtest/gtest.h>

#include "relay/peers/peers_test_support.hpp"

namespace tovrel_relay::server::peers {
namespace {

using testing::kNow;
using testing::kOrigin;
using testing::Peer;

// The helpers play the client's part: they hash a code, sign an answer and build the requests,
// while the fixture base supplies accounts and families. A test therefore has to call family
// before code, since link refuses accounts that are not active members of one group.
class PeersTest : public testing::PeersFixture<account::testing::AccountsTest> {
 protected:
  // The counter is static, so no two calls in one run give the same hash. Link refuses a hash it
  // has seen before, even an expired one, so a repeated value would fail with "conflict".
  static std::string fresh_hash() {
    static int next = 0;
    return device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("share code " + std::to_string(next++))));
  }

  // The answer of `by` to the code, signed as a client signs it.
  static api::PeerJoinRequest answer(const Peer& by, std::string_view inviting, const std::string& hash) {
    // The signature covers the origin, both account ids, the link hash, the root and the signing
    // key. Root and signing key are the same key here, because each test account has a single
    // device.
    return {std::string(inviting), hash,
            by.device.sign(device::peer_join_message(kOrigin, inviting, hash, by.caller.account_id, by.root(),
                                                     by.device.key.public_key_b64()))};
  }

  // `from` makes a code for `to`; its hash.
  std::string code(const Peer& from, const Peer& to, std::uint64_t now = kNow) {
    // A code made with an earlier `now` is already partly or wholly used up at kNow: made at kNow
    // - 600, it ends exactly at kNow. A failed link is reported but the hash is still returned, so
    // the test goes on.
    const auto hash = fresh_hash();
    auto made = link(*accounts_, from.caller, {hash, to.caller.account_id}, now);
    EXPECT_TRUE(made) << made.error().message;
    return hash;
  }

  // What a refused request must leave as it was.
  static std::string footprint() {
    // The five counts are codes, used codes, answers, pending answers and audit rows, joined by
    // slashes. An inserted row, a code marked as used or an answer leaving "pending" each changes
    // the string.
    return std::to_string(scalar("SELECT count(*) FROM account_peer_link")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_peer_link WHERE used_at IS NOT NULL")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_peer_join")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account_peer_join WHERE state = 'pending'")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM audit"));
  }
};

// Follows one code from both sides: b's answer returns a's device and list, a's pending list
// returns b's, and a retry of the same request finds the join already made.
TEST_F(PeersTest, AnAnsweredCodeShowsEachSideTheOthersListAndARepeatAnswersTheSameJoin) {
  const Peer a = account(), b = account();
  family({&a, &b});
  const auto hash = code(a, b);
  const auto request = answer(b, a.caller.account_id, hash);

  auto joined = join(*accounts_, b.caller, request, kNow + 1);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->inviter.account_id, a.caller.account_id);
  EXPECT_EQ(joined->inviter.device_id, a.caller.device_id);
  EXPECT_EQ(joined->inviter.public_key, a.device.key.public_key_b64());
  // The answer ends with its code, counted from when the code was made: kNow + 600, not kNow + 1 +
  // 600.
  EXPECT_EQ(joined->expires_at, kNow + kShareCodeSeconds);
  ASSERT_EQ(joined->device_list.size(), 1u);
  EXPECT_EQ(joined->device_list[0].key, a.device.key.public_key_b64());

  auto waiting = peers::pending(*accounts_, a.caller, kNow + 2);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].join_id, joined->join_id);
  EXPECT_EQ((*waiting)[0].account_id, b.caller.account_id);
  EXPECT_EQ((*waiting)[0].public_key, b.device.key.public_key_b64());
  EXPECT_EQ((*waiting)[0].signature, request.signature);
  EXPECT_EQ((*waiting)[0].device_list.size(), 1u);
  // Both devices of the answer may read its state, the one that made the code and the one that
  // answered it.
  for (const auto* side : {&a.caller, &b.caller}) {
    EXPECT_EQ(join_state(*accounts_, *side, joined->join_id, kNow + 2)->state, "pending");
  }

  const auto before = footprint();
  // The same request body counts as a retry, as after a lost response, so it gets the first join
  // id again although the code is already used.
  auto again = join(*accounts_, b.caller, request, kNow + 3);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->join_id, joined->join_id);
  EXPECT_EQ(footprint(), before) << "a repeat writes nothing";

  // The code was used by the first answer, so a request that differs from it gets the refusal of a
  // used code, not the stored join.
  auto other_body = answer(b, a.caller.account_id, hash);  // a new signature makes a new body
  EXPECT_EQ(join(*accounts_, b.caller, other_body, kNow + 3).error().code, "forbidden");
}

// Runs each refusal against one shared set of accounts and codes. The cases can share it because
// each must leave the footprint unchanged.
TEST_F(PeersTest, BadCodesAndAnswersAreRefusedAndChangeNothing) {
  const Peer a = account(), b = account(), c = account(), e = account(), outside = account(), waiting = account();
  family({&a, &b, &c, &e});
  // The first account of a family is active as its owner, so `outside` is active here and
  // `waiting` is the pending one. The pending-member case thus fails because of the invited side.
  family({&outside, &waiting}, "pending");
  const auto used = code(a, b);
  ASSERT_TRUE(join(*accounts_, b.caller, answer(b, a.caller.account_id, used), kNow));
  const auto for_b = code(a, b);
  // Made 600 seconds before kNow, this code ends exactly at kNow, and the cases below expect it to
  // be expired at that second.
  const auto stale = code(a, c, kNow - kShareCodeSeconds);
  const auto revoked = code(e, c);
  // The code itself is unused and within its time, so the revoked device is what makes the answer
  // to it fail.
  ASSERT_TRUE(exec("UPDATE account_device SET revoked_at = 1 WHERE id = '" + e.caller.device_id + "'"));

  struct Case {
    const char* name;
    // The call is stored and not run while the table is built, so that the loop can take the
    // footprint first.
    std::function<tovrel::Error()> call;
    std::string code;
    std::string message;
  };
  const auto link_error = [&](const Peer& by, std::string hash, std::string to) {
    // The strings are copied because these parameters end when the helper returns, before the call
    // runs. The peers are locals of the test and outlive the table, so references to them suffice.
    return [&, hash, to] { return link(*accounts_, by.caller, {hash, to}, kNow).error(); };
  };
  const auto join_error = [&](const Peer& by, api::PeerJoinRequest request) {
    return [&, request] { return join(*accounts_, by.caller, request, kNow).error(); };
  };
  // The statement names b's key as the signing key, but c's device signs it.
  auto wrong_signer = answer(b, a.caller.account_id, for_b);
  wrong_signer.signature =
      c.device.sign(device::peer_join_message(kOrigin, a.caller.account_id, for_b, b.caller.account_id,
                                              b.device.key.public_key_b64(), b.device.key.public_key_b64()));
  // Here the right device signs, but for another origin, so an answer made for one relay must not
  // count at another.
  auto other_origin = answer(b, a.caller.account_id, for_b);
  other_origin.signature =
      b.device.sign(device::peer_join_message("https://other.example", a.caller.account_id, for_b, b.caller.account_id,
                                              b.device.key.public_key_b64(), b.device.key.public_key_b64()));
  // The signature bytes are right and only the base64 text has padding, which gets a message of
  // its own, apart from that of a signature that does not match.
  auto padded = answer(b, a.caller.account_id, for_b);
  padded.signature += "=";
  // Four causes share one "forbidden" text: a used code, an expired one, one for another account
  // and one of a revoked device. A caller cannot tell from the answer which applied.
  const std::vector<Case> cases = {
      {"short link hash", link_error(a, "abc", b.caller.account_id), "invalid_request",
       "The link hash is b64u of 32 bytes."},
      {"own account", link_error(a, fresh_hash(), a.caller.account_id), "invalid_request",
       "The account id is not another account."},
      {"not an account id", link_error(a, fresh_hash(), "dev_aaaaaaaaaa"), "invalid_request",
       "The account id is not another account."},
      {"outside the group", link_error(a, fresh_hash(), outside.caller.account_id), "not_in_group",
       "That device belongs to an account outside your family or team."},
      {"a pending member", link_error(outside, fresh_hash(), waiting.caller.account_id), "not_in_group",
       "That device belongs to an account outside your family or team."},
      {"a hash made before", link_error(c, used, a.caller.account_id), "conflict",
       "This code was made before. Make a new code."},
      {"an expired code's hash", link_error(c, stale, a.caller.account_id), "conflict",
       "This code was made before. Make a new code."},
      {"signed by another device", join_error(b, wrong_signer), "invalid_request",
       "The signature is not one of this device over the answer of this Connect."},
      {"signed for another relay", join_error(b, other_origin), "invalid_request",
       "The signature is not one of this device over the answer of this Connect."},
      {"padded signature", join_error(b, padded), "invalid_request", "The signature is not valid."},
      {"answer to oneself", join_error(b, answer(b, b.caller.account_id, for_b)), "invalid_request",
       "The account id or the link hash is not valid."},
      {"a used code", join_error(b, answer(b, a.caller.account_id, used)), "forbidden",
       "The code is not valid, was used, expired, or is for another account."},
      {"the code of another account", join_error(c, answer(c, a.caller.account_id, for_b)), "forbidden",
       "The code is not valid, was used, expired, or is for another account."},
      {"an expired code", join_error(c, answer(c, a.caller.account_id, stale)), "forbidden",
       "The code is not valid, was used, expired, or is for another account."},
      {"the code of a revoked device", join_error(c, answer(c, e.caller.account_id, revoked)), "forbidden",
       "The code is not valid, was used, expired, or is for another account."},
      {"an answer from outside the group", join_error(outside, answer(outside, a.caller.account_id, for_b)),
       "not_in_group", "That device belongs to an account outside your family or team."},
  };
  for (const Case& c_ : cases) {
    // Taken anew for each case, so a write is reported under the name of the case that made it.
    const auto before = footprint();
    const auto error = c_.call();
    EXPECT_EQ(error.code, c_.code) << c_.name;
    EXPECT_EQ(error.message, c_.message) << c_.name;
    EXPECT_EQ(footprint(), before) << c_.name;
  }
}

// The limit counts codes that have not ended, whether or not they were answered. The steps run in
// time order, and each later request relies on the codes left live by the earlier ones.
TEST_F(PeersTest, ADeviceHoldsThreeLiveCodesAndARefusalOrAnExpiryFreesOne) {
  const Peer a = account(), b = account();
  family({&a, &b});
  code(a, b, kNow - kShareCodeSeconds + 5);  // ends at kNow + 5
  code(a, b);
  const auto third = code(a, b);
  // At kNow the code ending at kNow + 5 is still live, which makes three, so a fourth is refused.
  const auto refused = link(*accounts_, a.caller, {fresh_hash(), b.caller.account_id}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "account_limit");
  EXPECT_EQ(refused.error().message, "This device made 3 share codes in the last 10 minutes. Wait until one ends.");
  // At kNow + 5 the first code has ended. Two remain, and this one fills the third place again.
  EXPECT_TRUE(link(*accounts_, a.caller, {fresh_hash(), b.caller.account_id}, kNow + 5)) << "the first code ended";

  auto joined = join(*accounts_, b.caller, answer(b, a.caller.account_id, third), kNow + 6);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(link(*accounts_, a.caller, {fresh_hash(), b.caller.account_id}, kNow + 6)) << "an answered code counts";
  // Ended by the device that made the code, so the state is "refused" and the code stops counting
  // at once, which lets the next link at the same second succeed.
  auto ended = join_end(*accounts_, a.caller, joined->join_id, kNow + 7);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "refused");
  EXPECT_TRUE(link(*accounts_, a.caller, {fresh_hash(), b.caller.account_id}, kNow + 7)) << "a refusal ends its code";
}

// Uses two answers, one cancelled by the answering side and one left to lapse, to show which ends
// are written and which follow from the time alone.
TEST_F(PeersTest, EndingAnAnswerDependsOnWhichSideEndsItAndADecidedOneStays) {
  const Peer a = account(), b = account(), stranger = account();
  family({&a, &b, &stranger});
  auto cancelled = join(*accounts_, b.caller, answer(b, a.caller.account_id, code(a, b)), kNow);
  auto lapsed = join(*accounts_, b.caller, answer(b, a.caller.account_id, code(a, b)), kNow);
  ASSERT_TRUE(cancelled && lapsed);

  EXPECT_EQ(join_end(*accounts_, b.caller, cancelled->join_id, kNow + 1)->state, "cancelled");
  // A decided answer is returned as it stands. The code's device would otherwise turn it into
  // "refused", but b's earlier cancel holds.
  EXPECT_EQ(join_end(*accounts_, a.caller, cancelled->join_id, kNow + 2)->state, "cancelled") << "final";
  EXPECT_EQ(join_state(*accounts_, a.caller, cancelled->join_id, kNow + 2)->state, "cancelled");
  // Both codes still end at kNow + 600, so none has an end at or before kNow + 2. A refusal, by
  // contrast, ends its code early.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_peer_link WHERE account_id = '" + a.caller.account_id +
                   "' AND expires_at <= " + std::to_string(kNow + 2)),
            0)
      << "a cancel leaves the code's time";

  const auto after = kNow + kShareCodeSeconds;
  // At exactly kNow + 600 the answer reads as expired, and trying to end it gives that state too,
  // not an error.
  EXPECT_EQ(join_state(*accounts_, a.caller, lapsed->join_id, after)->state, "expired");
  EXPECT_EQ(join_end(*accounts_, a.caller, lapsed->join_id, after)->state, "expired");
  // The row still says "pending": the expired state is worked out from the time when read. The
  // cancelled answer is no longer pending, which leaves a count of one.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_peer_join WHERE state = 'pending' AND account_id = '" +
                   b.caller.account_id + "'"),
            1)
      << "nothing is written";
  EXPECT_TRUE(peers::pending(*accounts_, a.caller, after)->empty());

  // The first id exists and the second does not, yet both give the same message. At kNow the
  // answer is still live, so the refusal comes from who asks, not from expiry, and sharing a
  // family is not enough.
  for (std::uint64_t id : {lapsed->join_id, lapsed->join_id + 1000}) {
    const auto before = footprint();
    EXPECT_EQ(join_state(*accounts_, stranger.caller, id, kNow).error().message, "No such answer.");
    EXPECT_EQ(join_end(*accounts_, stranger.caller, id, kNow).error().message, "No such answer.");
    EXPECT_EQ(footprint(), before);
  }
}

// Reaching four pending answers needs some care, since a device may hold just three live codes at
// once.
TEST_F(PeersTest, AFourthPendingAnswerExpiresTheOldest) {
  const Peer a = account();
  // The vector gets its full size first and is filled in place, so the pointers handed to family
  // stay valid.
  std::vector<Peer> answering(4);
  for (auto& peer : answering) peer = account();
  family({&a, &answering[0], &answering[1], &answering[2], &answering[3]});
  // Request times are taken per request, so an answer may carry an earlier time than the
  // code it answers: the fourth code is made as the first three end, and answered before.
  const std::uint64_t times[][2] = {{kNow, kNow}, {kNow, kNow}, {kNow, kNow}, {kNow + 600, kNow + 599}};
  std::vector<std::uint64_t> joins;
  // Each round makes a code and answers it. At kNow + 600 the first three codes have ended, so a
  // fourth is allowed; its answer at kNow + 599 still finds three answers waiting.
  for (std::size_t i = 0; i < answering.size(); ++i) {
    auto joined = join(*accounts_, answering[i].caller,
                       answer(answering[i], a.caller.account_id, code(a, answering[i], times[i][0])), times[i][1]);
    ASSERT_TRUE(joined) << joined.error().message;
    joins.push_back(joined->join_id);
  }
  auto listed = peers::pending(*accounts_, a.caller, kNow + 599);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // The list runs in ascending join id, so with the oldest gone it holds the second, third and
  // fourth answers.
  EXPECT_EQ((*listed)[0].join_id, joins[1]);
  EXPECT_EQ((*listed)[2].join_id, joins[3]);
  // By time alone this answer would still have a second to live, so "expired" here means the
  // fourth join displaced it.
  EXPECT_EQ(join_state(*accounts_, a.caller, joins[0], kNow + 599)->state, "expired");
  // Read straight from the table, to show that this expiry was written, unlike one that merely
  // follows from the time.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_peer_join WHERE state = 'expired' AND account_id = '" +
                   answering[0].caller.account_id + "'"),
            1);
}

// The join ids test the edge of 64 bits: 18446744073709551615 is accepted, while one more does not
// fit and gives not_found, as letters do. A known path with another method gives
// method_not_allowed instead.
TEST_F(PeersTest, PeerPathsMatchTheirEndpointsAndRefuseOtherMethods) {
  const struct {
    std::string_view method;
    std::vector<std::string_view> rest;
    // Empty when the row expects a refusal, and then `code` holds the expected error.
    std::optional<PeerRoute> route;
    std::string_view code;
  } cases[] = {
      {"POST", {"list"}, PeerRoute{PeerEndpoint::append, 0, {}}, ""},
      {"GET", {"list"}, std::nullopt, "method_not_allowed"},
      {"POST", {"peers", "link"}, PeerRoute{PeerEndpoint::link, 0, {}}, ""},
      {"PUT", {"peers", "link"}, std::nullopt, "method_not_allowed"},
      {"GET", {"peers", "pending"}, PeerRoute{PeerEndpoint::pending, 0, {}}, ""},
      {"GET", {"peers", "pending", "x"}, std::nullopt, "not_found"},
      {"GET", {"peers", "join", "18446744073709551615"}, PeerRoute{PeerEndpoint::join_state, UINT64_MAX, {}}, ""},
      {"DELETE", {"peers", "join", "7"}, PeerRoute{PeerEndpoint::join_end, 7, {}}, ""},
      {"POST", {"peers", "join", "7"}, std::nullopt, "method_not_allowed"},
      {"GET", {"peers", "join", "abc"}, std::nullopt, "not_found"},
      {"GET", {"peers", "join", "18446744073709551616"}, std::nullopt, "not_found"},
      {"GET", {"peers", "acc_aaaaaaaaaa"}, PeerRoute{PeerEndpoint::view, 0, "acc_aaaaaaaaaa"}, ""},
      {"DELETE", {"peers", "acc_aaaaaaaaaa"}, std::nullopt, "method_not_allowed"},
      {"GET", {"peers", "dev_aaaaaaaaaa"}, std::nullopt, "not_found"},
      {"GET", {"peers"}, std::nullopt, "not_found"},
  };
  for (const auto& c : cases) {
    const auto matched = route(c.method, c.rest);
    if (c.route) {
      // A result that holds an error compares unequal to a route, so this also fails when the path
      // was refused.
      EXPECT_EQ(matched, *c.route) << c.method << " " << c.rest.back();
      continue;
    }
    ASSERT_FALSE(matched) << c.method << " " << c.rest.back();
    EXPECT_EQ(matched.error().code, c.code) << c.method << " " << c.rest.back();
  }
}

// The window starts at a device's first call and does not slide with later ones.
TEST(PeerCallsTest, EachDeviceHasSixtyCallsAFixedMinuteAndTheAllowancesCountApart) {
  PeerCalls calls("too often", kCallsPerWindow);
  // The calls alternate between kNow and kNow + 1, so the allowance is spent across two seconds of
  // one window.
  for (std::uint32_t i = 0; i < kCallsPerWindow; ++i) ASSERT_TRUE(calls.take("dev_a", kNow + i % 2)) << i;
  const auto refused = calls.take("dev_a", kNow + 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.code, "rate_limited");
  EXPECT_EQ(refused.error().error.message, "too often");
  // The window began at kNow, so 20 seconds in 40 are left, and 59 seconds in just one.
  EXPECT_EQ(refused.error().wait, 40u);
  EXPECT_EQ(calls.take("dev_a", kNow + 59).error().wait, 1u);
  EXPECT_TRUE(calls.take("dev_b", kNow + 20)) << "another device has its own window";
  EXPECT_TRUE(calls.take("dev_a", kNow + 60)) << "the window restarts";

  PeerCalls other("other", kCallsPerWindow);
  EXPECT_TRUE(other.take("dev_a", kNow + 20)) << "another allowance counts apart";
}

// The table holds a bounded number of devices; this fills it, with each window starting at kNow.
TEST(PeerCallsTest, AFullTableDropsEndedWindowsAndOtherwiseRefusesNewDevices) {
  PeerCalls calls("too often", kCallsPerWindow);
  for (std::size_t i = 0; i < kMaxCallDevices; ++i) ASSERT_TRUE(calls.take("dev_" + std::to_string(i), kNow));
  const auto busy = calls.take("dev_new", kNow + 59);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().error.code, "busy");
  // The suggested wait is a whole window, although the present windows end a second later.
  EXPECT_EQ(busy.error().wait, kCallWindowSeconds);
  EXPECT_TRUE(calls.take("dev_0", kNow + 59)) << "a counted device goes on";
  // At kNow + 60 the windows begun at kNow have ended, so their places can go to a new device.
  EXPECT_TRUE(calls.take("dev_new", kNow + 60)) << "ended windows make room";
}

}  // namespace
}  // namespace tovrel_relay::server::peers
