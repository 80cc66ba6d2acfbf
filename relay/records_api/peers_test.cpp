/*
 * Checks the account sharing records by reading literal bodies and writing answers, each compared
 * with exact text. The request tests cover optional keys, the array form and the words of each
 * fault; the answer test covers which empty lists are written and which are left out. Since faults
 * are compared word for word, renaming or reordering a field in `fields()` changes the expected
 * text here too.
 */
#include "relay/records_api/peers.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

TEST(PeerRecords, ListAppendTakesTheSharingKeysAsOptionalButStanding) {
  // `root` is given as null and `account_id` is absent, and both must read as none. No rule of the
  // `store` operation is applied at this stage.
  auto store = read_body<AccountListAppend>(R"({"version":4,"op":"store","team_id":"t_abcdefghij","statement":"s","root":null})");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_FALSE(store->account_id || store->root);
  // An operation may also be an object whose single key is the word and whose value is null.
  EXPECT_EQ(read_body<AccountListAppend>(R"({"version":4,"op":{"peer":null},"statement":"s"})")->op, ListOp::peer);
  // In the array form position replaces the key, so nulls must hold the places of `account_id` and
  // `root`. Dropping them leaves four elements, which the length case below refuses.
  EXPECT_TRUE(read_body<AccountListAppend>(R"([4,"store",null,null,"t_abcdefghij","s"])"));
  for (const ReadCase& c : {
           ReadCase{R"({"version":4,"op":"Peer","statement":"s"})",
                    "unknown variant `Peer`, expected one of `root`, `add`, `remove`, `peer`, `unpeer`, `share`, "
                    "`unshare`, `join`, `leave`, `store`"},
           ReadCase{R"([4,"store","t_abcdefghij","s"])", "invalid length 4, expected struct AccountListAppend with 6 elements"},
           ReadCase{R"({"version":4,"op":"store"})", "missing field `statement`"},
           ReadCase{R"({"version":4,"op":"store","statement":"s","key":"k"})",
                    "unknown field `key`, expected one of `version`, `op`, `account_id`, `root`, `team_id`, `statement`"},
       }) {
    EXPECT_EQ(fault_words(read_body<AccountListAppend>(c.input)), c.fault) << c.input;
  }
}

TEST(PeerRecords, JoinRequestsHashTheirValuesNotTheirLayout) {
  // `a` and `b` hold the same values in a different key order and spacing, while `c` differs from
  // `a` only in its signature.
  auto a = read_body<PeerJoinRequest>(R"({"account_id":"acc_a","link_hash":"h","signature":"s1"})");
  auto b = read_body<PeerJoinRequest>("{ \"signature\" : \"s1\",\n \"link_hash\":\"h\", \"account_id\":\"acc_a\" }");
  auto c = read_body<PeerJoinRequest>(R"({"account_id":"acc_a","link_hash":"h","signature":"s2"})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(compact(*a), R"({"account_id":"acc_a","link_hash":"h","signature":"s1"})");
  // Writing the parsed record again removes the layout, so a hash over the compact text is equal
  // for the same request and changes when any one value does.
  EXPECT_EQ(compact(*a), compact(*b));
  EXPECT_NE(compact(*a), compact(*c));
  EXPECT_EQ(fault_words(read_body<PeerLinkRequest>(R"(["h"])")), "invalid length 1, expected struct PeerLinkRequest with 2 elements");
}

TEST(PeerRecords, PinsNeedTheirHeadThoughItMayBeEmpty) {
  auto read = read_body<PeerListsRequest>(R"({"accounts":[{"account_id":"acc_b","version":2,"head":""}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->accounts[0].head, "");
  // The nesting from outside in is the request as a one-element array, its `accounts` list, and
  // one pin as an array of three.
  EXPECT_TRUE(read_body<PeerListsRequest>(R"([[["acc_b",2,""]]])"));
  for (const ReadCase& c : {
           ReadCase{R"({"accounts":[{"account_id":"acc_b","version":2}]})", "missing field `head`"},
           ReadCase{R"({"accounts":[{"account_id":"acc_b","version":2,"head":"","x":1}]})",
                    "unknown field `x`, expected one of `account_id`, `version`, `head`"},
           ReadCase{R"({"accounts":[["acc_b",2]]})", "invalid length 2, expected struct PeerListPin with 3 elements"},
           ReadCase{"[]", "invalid length 0, expected struct PeerListsRequest with 1 element"},
       }) {
    // Strictness and the length check reach into the nested pins, and the fault names the inner
    // struct rather than the request.
    EXPECT_EQ(fault_words(read_body<PeerListsRequest>(c.input)), c.fault) << c.input;
  }
}

TEST(PeerRecords, AnswersCarryTheirListsAsThePartsSay) {
  // The empty vectors are written as `[]`, but `reset_list` is none and its key is left out.
  PeerView view{"acc_b", "Bo", {}, {}, {}, std::nullopt};
  EXPECT_EQ(answer_text(view), R"({"account_id":"acc_b","device_list":[],"devices":[],"name":"Bo","void":[]})");
  // A list that is set but empty is not the same as none: it now appears as `"reset_list":[]`.
  view.reset_list = ListEntries{};
  // `void_shares` travels under the key `void`, which is a C++ keyword and so cannot be the
  // member's name.
  view.void_shares = {VoidShare{"t_abcdefghij", "acc_a"}};
  view.devices = {PeerDevice{"dev_b", "phone", "iphone", "pk"}};
  EXPECT_EQ(answer_text(view),
            R"({"account_id":"acc_b","device_list":[],"devices":[{"device_id":"dev_b","name":"phone","platform":"iphone",)"
            R"("public_key":"pk"}],"name":"Bo","reset_list":[],"void":[{"account_id":"acc_a","team_id":"t_abcdefghij"}]})");
  // One item for each kind of content: "refused" has no optional part, "same" has its void shares
  // though they are empty, and "newer" has a name and lists but no `reset_list`.
  PeerLists lists{{PeerListItem{"acc_b", "refused", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                   PeerListItem{"acc_c", "same", std::nullopt, std::nullopt, std::vector<VoidShare>{}, std::nullopt},
                   PeerListItem{"acc_d", "newer", "Di", ListEntries{}, std::vector<VoidShare>{}, std::nullopt}}};
  EXPECT_EQ(answer_text(lists),
            R"({"accounts":[{"account_id":"acc_b","state":"refused"},{"account_id":"acc_c","state":"same","void":[]},)"
            R"({"account_id":"acc_d","device_list":[],"name":"Di","state":"newer","void":[]}]})");
  EXPECT_EQ(answer_text(PeerPendingList{}), "[]");
  // Sorting by name applies to the nested inviter as well as to the outer record.
  EXPECT_EQ(answer_text(PeerJoined{3, PeerInviter{"acc_a", "dev_a", "Ann", "pk"}, 9, {}}),
            R"({"device_list":[],"expires_at":9,"inviter":{"account_id":"acc_a","device_id":"dev_a","name":"Ann",)"
            R"("public_key":"pk"},"join_id":3})");
  EXPECT_EQ(answer_text(PeerJoinView{3, "pending", 9}), R"({"expires_at":9,"join_id":3,"state":"pending"})");
  EXPECT_EQ(answer_text(AccountListAppended{5, ListOp::unshare}), R"({"op":"unshare","version":5})");
}

}  // namespace
}  // namespace tovrel_relay::api
