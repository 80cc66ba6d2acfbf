/*
 * Drives the group endpoints against a real directory store and checks both the answers and the
 * rows left in its tables. A request goes through the fixture's call helper, which matches the
 * path with route and hands the endpoint to dispatch, so a routing refusal and a handler refusal
 * come back the same way. Groups come from create_group, since no endpoint opens one, and invite
 * codes are cut out of the URL that the invite endpoint answers. Time is an argument, kNow unless
 * a test shifts it, so expiry is tested without waiting. The store-removal test skips the
 * endpoints and calls queue_group_store_removals inside its own transaction.
 */
#include "relay/group/groups.hpp"

#include <gtest/gtest.h>

#include "relay/account_service/hub_accounts_test_support.hpp"

namespace tovrel_relay::server::group {
namespace {

using account::testing::ClientDevice;
using account::testing::kNow;
using tovrel::json::Json;

// Accounts of one relay, their groups made as the operator makes them, and the group
// endpoints called as the front calls them.
class Groups : public account::testing::HubAccountsTest {
 protected:
  void SetUp() override {
    HubAccountsTest::SetUp();
    // The tests ask accounts_->groups() whether two accounts share a group; the object set here is
    // what answers them.
    accounts_->set_groups(std::make_shared<DirectoryGroups>());
  }

  // Only the account id is kept. The device can go out of scope because the group calls name their
  // caller by id.
  std::string account() {
    ClientDevice device;
    return make_account(device).account_id;
  }
  std::string group(const std::string& owner, std::string_view kind = "family") {
    auto made = create_group(accounts_->directory(), accounts_->audit(), owner, kind, kNow);
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a result that holds a value. The helper returns a string and so cannot use ASSERT; after a
    // failure it carries on with an empty id.
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or("");
  }

  // The segments in rest are views, so the strings behind them must outlive the call. The matched
  // endpoint keeps its own copy of the account id. The default body is "{}", which the endpoints
  // that read JSON accept as an object; remove passes an empty one instead.
  RelayResult<Json> call(std::string_view caller, std::string_view method, std::vector<std::string_view> rest,
                         std::string_view body = "{}", std::uint64_t now = kNow) {
    auto matched = route(method, rest);
    if (!matched) return std::unexpected(matched.error());
    return dispatch(*accounts_, caller, *matched, body, now);
  }
  // The code of a new invite that `by` makes for `role`.
  std::string invite(const std::string& by, std::string_view role = "member", std::uint64_t now = kNow) {
    auto made = call(by, "POST", {"invites"}, Json{{"role", role}}.dump(), now);
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return "";
    const std::string url = (*made)["url"];
    // The code is everything after the '#'. If the URL had none, npos + 1 wraps to 0 and the whole
    // URL would come back, which join then refuses as a code.
    return url.substr(url.find('#') + 1);
  }
  RelayResult<Json> join(const std::string& who, const std::string& code, std::uint64_t now = kNow) {
    return call(who, "POST", {"join"}, Json{{"code", code}}.dump(), now);
  }
  RelayResult<Json> confirm(const std::string& by, const std::string& who) {
    // Confirm needs the default "{}" body: an empty one is refused as not matching the contract,
    // as a row of the refusal table shows.
    return call(by, "POST", {"members", who, "confirm"});
  }
  RelayResult<Json> remove(const std::string& by, const std::string& who) {
    return call(by, "DELETE", {"members", who}, "");
  }
  // `who` joins `by`'s group with a fresh invite and is confirmed.
  void member(const std::string& by, const std::string& who, std::string_view role = "member") {
    // ASSERT needs a function returning void, which this helper is. A failure here ends the helper
    // and marks the test failed, but the calling test runs on.
    ASSERT_TRUE(join(who, invite(by, role)));
    ASSERT_TRUE(confirm(by, who));
  }

  // Everything a refused group request must leave as it was.
  static std::string footprint() {
    // Totals and states are counted side by side because some writes change only a state. A
    // confirmation leaves the number of group_member rows alone but raises the active count by
    // one, and a join turns an open invite into a used one without changing the number of invites.
    return std::to_string(scalar("SELECT count(*) FROM group_member")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM group_member WHERE state = 'active'")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM group_invite")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM group_invite WHERE used_at IS NOT NULL")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account WHERE group_id IS NOT NULL")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM audit"));
  }
};

// A known path with another method gives method_not_allowed; everything else gives not_found. A
// malformed member id counts as an unknown path: "dev_abcdefgh23" has the wrong prefix and
// "acc_ABCDEFGH23" is in upper case, so both are refused before any lookup. A single empty segment
// is not the same as no segments.
TEST_F(Groups, PathsMatchTheirEndpointsAndOtherPathsOrMethodsAreRefused) {
  // The rows hold views into this string, so it has to live as long as the table.
  const std::string id = "acc_abcdefgh23";
  const struct {
    std::string method;
    std::vector<std::string_view> rest;
    std::optional<GroupEndpoint> want;
    std::string code;
  } cases[] = {
      {"GET", {}, GroupEndpoint{GroupEndpoint::view, {}}, ""},
      {"POST", {"invites"}, GroupEndpoint{GroupEndpoint::invite, {}}, ""},
      {"POST", {"join"}, GroupEndpoint{GroupEndpoint::join, {}}, ""},
      {"POST", {"members", id, "confirm"}, GroupEndpoint{GroupEndpoint::confirm, id}, ""},
      {"DELETE", {"members", id}, GroupEndpoint{GroupEndpoint::remove, id}, ""},
      {"POST", {}, std::nullopt, "method_not_allowed"},
      {"GET", {"join"}, std::nullopt, "method_not_allowed"},
      {"DELETE", {"members", id, "confirm"}, std::nullopt, "method_not_allowed"},
      {"DELETE", {"members", "dev_abcdefgh23"}, std::nullopt, "not_found"},
      {"DELETE", {"members", "acc_ABCDEFGH23"}, std::nullopt, "not_found"},
      {"POST", {"members", id, "refuse"}, std::nullopt, "not_found"},
      {"GET", {"members"}, std::nullopt, "not_found"},
      {"GET", {""}, std::nullopt, "not_found"},
      {"POST", {"invites", "1"}, std::nullopt, "not_found"},
  };
  for (const auto& c : cases) {
    auto matched = route(c.method, c.rest);
    if (c.want) {
      EXPECT_EQ(matched.value_or(GroupEndpoint{}), *c.want) << c.method << " " << c.rest.size();
    } else {
      ASSERT_FALSE(matched) << c.method << " " << c.rest.size();
      EXPECT_EQ(matched.error().code, c.code);
    }
  }
}

TEST_F(Groups, AMemberJoinsIsConfirmedSeesEveryoneAndLeaves) {
  // Three accounts are needed to tell the two views apart: the group ends up with an owner, a
  // member that gets confirmed, and one that stays pending until it leaves.
  const auto owner = account(), joiner = account(), waiting = account();
  const auto id = group(owner);

  auto made = call(owner, "POST", {"invites"}, R"({"role":"member"})");
  ASSERT_TRUE(made) << made.error().message;
  const std::string url = (*made)["url"];
  EXPECT_TRUE(url.starts_with(std::string(account::testing::kOrigin) + "/connect/join#tovrel_gin_" + id + "_")) << url;
  // "/connect/join#" is 14 characters. The code is 90: 11 for "tovrel_gin_", 14 for the group id,
  // 1 for the underscore and 64 for the secret part.
  EXPECT_EQ(url.size(), account::testing::kOrigin.size() + 14 + 90);
  EXPECT_EQ((*made)["expires_at"], kNow + kInviteSeconds);
  const std::string code = url.substr(url.find('#') + 1);
  // In LIKE an underscore matches any one character, so the pattern covers slightly more than the
  // literal prefix and cannot miss it.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE detail LIKE '%tovrel_gin_%'"), 0) << "the code is never written";

  auto joined = join(joiner, code);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, (Json{{"group_id", id}, {"kind", "family"}, {"state", "pending"}, {"owner_name", "Ada"}}));
  // Taken after the first join, so the repeat is measured alone. The invite is already used by
  // then, yet the account that used it gets its pending answer again instead of a refusal.
  const auto before = footprint();
  EXPECT_EQ(join(joiner, code).value_or(Json()), *joined) << "a repeat answers the same";
  EXPECT_EQ(footprint(), before) << "and writes nothing";
  ASSERT_TRUE(join(waiting, invite(owner)));

  // A pending member sees the owner and itself; it shares with nobody.
  auto seen = call(joiner, "GET", {});
  ASSERT_TRUE(seen);
  // The group has three rows at this point, but the pending joiner is shown two: the waiting
  // account is left out. Its own joined_at stays null until it is confirmed.
  ASSERT_EQ((*seen)["members"].size(), 2u);
  EXPECT_EQ((*seen)["members"][0]["account_id"], owner);
  EXPECT_EQ((*seen)["members"][1]["joined_at"], nullptr);
  EXPECT_EQ((*seen)["role"], "member");
  EXPECT_EQ((*seen)["owner_account"], owner);
  EXPECT_FALSE(*accounts_->groups()->share_group(accounts_->directory(), owner, joiner));

  auto confirmed = confirm(owner, joiner);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ((*confirmed)["state"], "active");
  EXPECT_EQ((*confirmed)["joined_at"], kNow);
  // Counted after the first confirmation, so the second has to leave the audit table exactly as it
  // stands.
  const auto audits = scalar("SELECT count(*) FROM audit");
  EXPECT_EQ(confirm(owner, joiner).value_or(Json()), *confirmed) << "confirming again answers the view";
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), audits) << "and records nothing";
  EXPECT_TRUE(*accounts_->groups()->share_group(accounts_->directory(), owner, joiner));
  // The same code that was answered again while the joiner was pending is now a conflict, because
  // the joiner is active.
  EXPECT_EQ(join(joiner, code).error().message, "This account is in a family or team already.");

  auto all = call(joiner, "GET", {});
  ASSERT_TRUE(all);
  // An active member sees the pending one too, hence three here against two before confirmation.
  ASSERT_EQ((*all)["members"].size(), 3u);
  EXPECT_EQ((*all)["members"][0]["role"], "owner") << "the owner first";

  auto left = remove(joiner, joiner);
  ASSERT_TRUE(left) << left.error().message;
  // The joiner has no device in another member's store, so nothing is counted as removed.
  EXPECT_EQ(*left, (Json{{"account_id", joiner}, {"removed_from_stores", 0}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM account WHERE id = '" + joiner + "' AND group_id IS NOT NULL"), 0);
  EXPECT_FALSE(*accounts_->groups()->share_group(accounts_->directory(), owner, joiner));
  EXPECT_TRUE(remove(waiting, waiting)) << "a pending member can leave";
  // Seven is two invites, two joins, one confirmation and two departures. The repeated join and
  // the repeated confirmation add none, and each counted row must carry the group id in its
  // detail.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action IN ('group_invite_made', 'group_joined', "
                   "'group_member_confirmed', 'group_member_removed') AND detail LIKE '%" + id + "%'"),
            7);
}

TEST_F(Groups, RefusedRequestsChangeNothing) {
  const auto owner = account(), admin = account(), plain = account(), pending_admin = account(),
             stranger = account(), other_owner = account(), elsewhere = account();
  const auto team = group(owner, "team");
  member(owner, admin, "admin");
  member(owner, plain);
  // This account was invited as an admin but never confirmed. It must be refused as not in the
  // group when it acts, while as a target it already counts as an admin that only the owner may
  // remove.
  ASSERT_TRUE(join(pending_admin, invite(owner, "admin")));
  const auto family = group(other_owner);
  member(other_owner, elsewhere);

  const std::string code = invite(owner);
  std::string upper = code;
  // The secret part accepts no upper-case letter, so this code fails the format check and gives
  // invalid_request, not forbidden.
  upper.back() = 'A';
  const std::string used = invite(owner);
  const auto taker = account();
  // The taker stays pending through the whole table. It is the target of the confirm and remove
  // cases, so none of them may succeed.
  ASSERT_TRUE(join(taker, used));
  // Joining at kNow is refused, so an invite stops working at the very second in expires_at; kNow
  // - 1 would be the last second it is good for.
  const std::string late = invite(owner, "member", kNow - kInviteSeconds);  // expires at kNow
  std::string forged = code;
  // Swapping the last digit for a different one keeps the code well formed, so it passes the
  // format check and has to be turned down as an invite that does not exist.
  forged.back() = forged.back() == '0' ? '1' : '0';
  std::string moved = code;
  // Offset 11 is the end of "tovrel_gin_" and 14 is the length of a group id. The result joins one
  // group's secret to another group's id, and both halves are real, so only the pairing is wrong.
  moved.replace(11, 14, family);

  // The message is compared as well as the code, because several different refusals share
  // "forbidden" or "invalid_request". Forged, moved, used and expired codes deliberately share one
  // message, so the answer does not tell them apart. For a removal, a body of only whitespace
  // passes as empty, while "x" does not.
  const struct {
    std::string caller;
    std::string method;
    std::vector<std::string_view> rest;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {stranger, "GET", {}, "", "not_found", "No such group."},
      {stranger, "POST", {"invites"}, R"({"role":"member"})", "not_in_group", "This account is not in that family or team."},
      {owner, "POST", {"invites"}, R"({"role":"owner"})", "invalid_request", "The role is member or admin."},
      {owner, "POST", {"invites"}, R"({"role":"member","name":"x"})", "invalid_request",
       "The request body does not match the contract."},
      {admin, "POST", {"invites"}, R"({"role":"admin"})", "forbidden", "Only the owner invites an admin."},
      {other_owner, "POST", {"invites"}, R"({"role":"admin"})", "forbidden", "A family has no admins."},
      {plain, "POST", {"invites"}, R"({"role":"member"})", "forbidden", "The owner or an admin invites."},
      {pending_admin, "POST", {"invites"}, R"({"role":"member"})", "not_in_group",
       "This account is not in that family or team."},
      {stranger, "POST", {"join"}, Json{{"code", code.substr(1)}}.dump(), "invalid_request", "The invite code is not valid."},
      {stranger, "POST", {"join"}, Json{{"code", code + "0"}}.dump(), "invalid_request", "The invite code is not valid."},
      {stranger, "POST", {"join"}, Json{{"code", upper}}.dump(), "invalid_request", "The invite code is not valid."},
      {stranger, "POST", {"join"}, Json{{"code", "tovrel_gin_acc" + code.substr(14)}}.dump(), "invalid_request",
       "The invite code is not valid."},
      {stranger, "POST", {"join"}, Json{{"code", forged}}.dump(), "forbidden", "The invite is not valid, used, or expired."},
      {stranger, "POST", {"join"}, Json{{"code", moved}}.dump(), "forbidden", "The invite is not valid, used, or expired."},
      {stranger, "POST", {"join"}, Json{{"code", used}}.dump(), "forbidden", "The invite is not valid, used, or expired."},
      {stranger, "POST", {"join"}, Json{{"code", late}}.dump(), "forbidden", "The invite is not valid, used, or expired."},
      {elsewhere, "POST", {"join"}, Json{{"code", code}}.dump(), "conflict", "This account is in a family or team already."},
      {owner, "POST", {"members", taker, "confirm"}, "", "invalid_request", "The request body does not match the contract."},
      {plain, "POST", {"members", taker, "confirm"}, "{}", "forbidden", "The owner or an admin confirms a member."},
      {pending_admin, "POST", {"members", taker, "confirm"}, "{}", "not_in_group",
       "This account is not in that family or team."},
      {owner, "POST", {"members", elsewhere, "confirm"}, "{}", "not_found", "No such member."},
      {owner, "DELETE", {"members", owner}, "", "forbidden", "The owner cannot leave its own family or team."},
      {admin, "DELETE", {"members", owner}, "", "forbidden", "The owner cannot be removed."},
      {admin, "DELETE", {"members", pending_admin}, " \f\n", "forbidden", "Only the owner removes an admin."},
      {plain, "DELETE", {"members", taker}, "", "forbidden", "The owner or an admin removes a member."},
      {pending_admin, "DELETE", {"members", taker}, "", "not_in_group", "This account is not in that family or team."},
      {owner, "DELETE", {"members", elsewhere}, "", "not_found", "No such member."},
      {owner, "DELETE", {"members", stranger}, "", "not_found", "No such member."},
      {stranger, "DELETE", {"members", stranger}, "", "not_in_group", "This account is not in that family or team."},
      {owner, "DELETE", {"members", taker}, "x", "invalid_request", "The request body does not match the contract."},
  };
  (void)team;
  for (const auto& c : cases) {
    // Taken afresh for each row, so a write is pinned on the request that made it. The rows share
    // one set of accounts, and later ones rely on earlier ones having changed nothing.
    const auto before = footprint();
    auto answer = call(c.caller, c.method, c.rest, c.body);
    ASSERT_FALSE(answer) << c.method << " " << c.body;
    EXPECT_EQ(answer.error().code, c.code) << c.message;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(footprint(), before) << c.message;
  }
}

TEST_F(Groups, TwentyOpenInvitesHoldTheNextOneBackUntilOneIsUsed) {
  const auto owner = account();
  group(owner);
  std::vector<std::string> codes;
  // The limit is written out here and in the expected message instead of taken from kOpenInvites,
  // so changing that constant means changing this test too.
  for (int i = 0; i < 20; ++i) codes.push_back(invite(owner));
  auto refused = call(owner, "POST", {"invites"}, R"({"role":"member"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (tovrel::Error{"account_limit", "This group has 20 open invites."}));
  // Using one invite leaves 19 open. The next request brings it back to 20 and the one after that
  // is refused.
  ASSERT_TRUE(join(account(), codes[0]));
  EXPECT_TRUE(call(owner, "POST", {"invites"}, R"({"role":"member"})")) << "a used invite is not open";
  EXPECT_FALSE(call(owner, "POST", {"invites"}, R"({"role":"member"})"));
  // All the invites were made at kNow and so expire at kNow + 604,800. At that exact second they
  // no longer count as open, the same boundary that join applies.
  EXPECT_TRUE(call(owner, "POST", {"invites"}, R"({"role":"member"})", kNow + kInviteSeconds))
      << "nor is an expired one";
}

// X and O are in no group here: the function works from the list of others it is given and does
// not look up membership. The outsider is not in that list, so its device stays in X's store and
// X's device stays in its store.
TEST_F(Groups, ADepartureTakesOnlyThePlacesBetweenTheDepartingAccountAndTheOthers) {
  const auto x = account(), o = account(), outsider = account();
  const std::string x_dev = "dev_xxxxxxxxxx", o_dev = "dev_oooooooooo", out_dev = "dev_zzzzzzzzzz";
  // Stores of X, of O and of an outsider, each holding devices of several accounts.
  const struct {
    std::string store, owner;
  } stores[] = {{"t_storexxxxx", x}, {"t_storeooooo", o}, {"t_storezzzzz", outsider}};
  for (const auto& s : stores) {
    ASSERT_TRUE(exec("INSERT INTO team (id, name, file_key, state, created_at, kind, account_id, vault_id) VALUES ('" +
                     s.store + "', 'n', 'k', 'active', 1, 'account', '" + s.owner + "', '" + s.store + "')"));
  }
  const struct {
    std::string store, device, account;
    bool removed;
  } places[] = {
      {"t_storexxxxx", x_dev, x, false},       {"t_storexxxxx", o_dev, o, true},
      {"t_storexxxxx", out_dev, outsider, false}, {"t_storeooooo", x_dev, x, true},
      {"t_storeooooo", o_dev, o, false},       {"t_storezzzzz", x_dev, x, false},
  };
  std::int64_t number = 1;
  for (const auto& p : places) {
    // Each place gets its own store_device number, 1 to 6, so no two rows share one.
    ASSERT_TRUE(exec("INSERT INTO account_store_device (team_id, device_id, account_id, store_device, added_at) VALUES ('" +
                     p.store + "', '" + p.device + "', '" + p.account + "', " + std::to_string(number++) + ", 1)"));
  }

  // The function queues its work inside the caller's transaction, so the test has to open one. O
  // is the only other member passed.
  auto queued = accounts_->directory().tx(
      [&](Connection& conn) { return queue_group_store_removals(conn, x, {o}, kNow); });
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(queued->counted, 1u) << "only X's device in O's store counts";
  // Both directions are queued, X's device in O's store and O's device in X's store, although only
  // the first is counted.
  EXPECT_EQ(queued->removals.size(), 2u);
  // A removed place must leave account_store_device and appear in account_store_removal; a kept
  // place must do neither. Checking both tables catches a place that is dropped without being
  // queued.
  for (const auto& p : places) {
    EXPECT_EQ(scalar("SELECT count(*) FROM account_store_device WHERE team_id = '" + p.store + "' AND device_id = '" +
                     p.device + "'"),
              p.removed ? 0 : 1)
        << p.store << " " << p.device;
    EXPECT_EQ(scalar("SELECT count(*) FROM account_store_removal WHERE team_id = '" + p.store + "' AND device_id = '" +
                     p.device + "'"),
              p.removed ? 1 : 0)
        << p.store << " " << p.device;
  }
}

TEST_F(Groups, RemovingAMemberVoidsTheSharesBetweenItAndTheOthers) {
  const auto owner = account(), gone = account();
  group(owner);
  member(owner, gone);
  // One share entry each way, as the share lists hold them.
  for (const auto& [from, to] : {std::pair{owner, gone}, std::pair{gone, owner}}) {
    ASSERT_TRUE(exec("INSERT INTO account_list (account_id, version, op, by_key, signature, hash, created_at, "
                     "peer_account, team_id) VALUES ('" + from + "', 9, 'share', x'00', x'00', 'h', 1, '" + to +
                     "', 't_sharedstor')"));
  }
  auto removed = remove(owner, gone);
  ASSERT_TRUE(removed) << removed.error().message;
  // Two rows mean that the share was voided in each direction, not just the one given by the
  // member that left.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_share_void WHERE version = 9 AND ((account_id = '" + owner +
                   "' AND peer_account = '" + gone + "') OR (account_id = '" + gone + "' AND peer_account = '" + owner +
                   "'))"),
            2);
  // The audit row names the account that did the removing, here the owner, and not the one
  // removed.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'group_member_removed' AND actor = 'account:" + owner +
                   "'"),
            1);
}

TEST_F(Groups, TheOperatorMakesAGroupOnlyForAnAccountOutsideAnyGroup) {
  const auto owner = account();
  const auto id = group(owner, "team");
  EXPECT_TRUE(secret::is_connect_id(id, secret::kGroupIdPrefix));
  auto seen = call(owner, "GET", {});
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["kind"], "team");
  // The owner is active from the start, so joined_at is the time of creation and no confirmation
  // is needed.
  EXPECT_EQ((*seen)["members"][0]["joined_at"], kNow);
  // Asking for the other kind makes no difference: an account that is in a team cannot open a
  // family either.
  EXPECT_EQ(create_group(accounts_->directory(), accounts_->audit(), owner, "family", kNow).error().code, "conflict");
  EXPECT_EQ(create_group(accounts_->directory(), accounts_->audit(), "acc_nobodyhere", "family", kNow).error().code,
            "not_found");
  // A fresh account is used so that the unknown kind is the only thing wrong with the request; the
  // owner above would also be in conflict.
  EXPECT_EQ(create_group(accounts_->directory(), accounts_->audit(), account(), "club", kNow).error().code,
            "invalid_request");
}

}  // namespace
}  // namespace tovrel_relay::server::group
