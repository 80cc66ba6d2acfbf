/*
 * Pins the JSON rules between the client and the account service: which answer texts become
 * records, which are refused, and the exact text of request bodies. Answers go through read_text,
 * or read_document for a parsed value, as an object with named keys or as an array whose elements
 * follow the field order. Requests go the other way through written and are compared character for
 * character.
 */
#include "connect/client/records.hpp"

#include <gtest/gtest.h>

#include "connect/client/bodies.hpp"
#include "connect/share/bodies.hpp"

namespace tovrel::connect::client {
namespace {

using json::fields::read_document;
using json::fields::read_text;

// Drops the record and the error and keeps whether the read succeeded. The signature is the same
// whatever T is, which lets the refusal table hold readers for different records as plain function
// pointers.
template <class T>
bool reads(std::string_view text) {
  return read_text<T>(text).has_value();
}

template <class T>
std::string written(const T& body) {
  return json::fields::to_text<std::string, false, false>(body);
}

// Leaves out last_seen_at, fingerprint and verified, so the tests that embed it see those at their
// defaults.
const std::string kDevice = R"({"device_id":"dev_abcdefghij","name":"Mac","platform":"solaris","public_key":"k","created_at":1})";

TEST(AnswerRecords, OptionalFieldsTakeTheirDefaults) {
  auto view = read_text<AccountView>(R"({"account_id":"acc_x","name":"N","created_at":5,"devices":[)" + kDevice + "]}").value();
  EXPECT_FALSE(view.email || view.group || view.recovery_key || view.recovery_rotated_at || view.recovery_rotated_by);
  EXPECT_TRUE(view.device_list.empty());
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].platform, "solaris");
  EXPECT_FALSE(view.devices[0].last_seen_at);
  EXPECT_TRUE(view.devices[0].fingerprint.empty() && !view.devices[0].verified);
  // The array form: an optional element missing at the end is its default.
  EXPECT_TRUE(reads<AccountView>(R"(["acc_x","N",null,5,[]])"));
  // Stops after name. The email in third place may be null, but created_at and devices behind it
  // are required.
  EXPECT_FALSE(reads<AccountView>(R"(["acc_x","N"])"));
  EXPECT_EQ(read_text<api::AccountRecoveryRotated>(R"(["acc_x",9])").value().recovery_key, std::nullopt);
  EXPECT_EQ(read_text<DeviceView>(R"(["d","n","mac","k",1])").value().last_seen_at, std::nullopt);
  EXPECT_FALSE(reads<DeviceView>(R"(["d","n","mac","k"])"));
  // A zero that was sent stays apart from a missing value: 0 here, nullopt when the key is absent.
  EXPECT_EQ(read_text<DeviceView>(R"({"device_id":"d","name":"n","platform":"p","public_key":"k","created_at":1,"last_seen_at":0})")
                .value()
                .last_seen_at,
            0u);
  EXPECT_TRUE(read_text<api::AccountPendingJoin>(R"({"join_id":1,"link_id":2,"device_name":"d","platform":"p","public_key":"k","created_at":3,"expires_at":4})")
                  .value()
                  .signature.empty());
  // The signature has a default but is not last in the array. Six elements reach it and end before
  // created_at and expires_at, which are required.
  EXPECT_FALSE(reads<api::AccountPendingJoin>(R"([1,2,"d","p","k","s"])"));
  EXPECT_TRUE(reads<JoinAnswer>(R"([1,"acc_x",["dev_a","n","k"],4])"));
  EXPECT_EQ(read_text<GroupMember>(R"(["acc_x","n","member","pending"])").value().joined_at, std::nullopt);
  EXPECT_FALSE(reads<GroupMember>(R"(["acc_x","n","member"])"));
  // With account_id left out the field is an empty string, not an empty optional; an explicit null
  // for it is refused in the table below.
  auto store = read_text<VaultStoreView>(R"({"team_id":"t","vault_id":"v","name":"n","created_at":1,"shared":false,"devices":[]})").value();
  EXPECT_EQ(store.account_id, "");
  EXPECT_TRUE(store.void_accounts.empty());
  EXPECT_FALSE(reads<VaultStoreView>(R"(["t","v","n"])"));
}

// The service's own account view, written with sorted keys as it answers and in its fields'
// order, reads on the client field for field; its email is null, as accounts are made
// without one.
TEST(AnswerRecords, TheServicesAccountViewReadsOnTheClient) {
  // Filled by position: the first nullopt is the email, and the last three values are
  // recovery_key, recovery_rotated_at and recovery_rotated_by. Moving a field in the struct shifts
  // these values.
  tovrel_relay::api::AccountView sent{"acc_x", "Ann", std::nullopt, 5, {}, std::nullopt, {}, "rk", 9, "dev_r"};
  sent.devices.push_back({"dev_abcdefghij", "Mac", "mac", "k", 1, std::nullopt});
  for (const std::string& text : {tovrel_relay::api::answer_text(sent), written(sent)}) {
    SCOPED_TRACE(text);
    auto view = read_text<AccountView>(text);
    // Has to stop the test here, as the lines below dereference the view.
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->name, "Ann");
    EXPECT_EQ(view->email, std::nullopt);
    EXPECT_EQ(view->created_at, 5u);
    ASSERT_EQ(view->devices.size(), 1u);
    EXPECT_EQ(view->devices[0].platform, "mac");
    EXPECT_EQ(view->recovery_key, "rk");
    EXPECT_EQ(view->recovery_rotated_at, 9u);
    EXPECT_EQ(view->recovery_rotated_by, "dev_r");
  }
}

TEST(AnswerRecords, RefuseWhatTheirFieldsDoNotAllow) {
  // Has no braces, so a row is this head plus what it appends. In the row with two emails the
  // repeated key is refused although the first value was null.
  const std::string_view account_head = R"("account_id":"acc_x","name":"N","created_at":5)";
  // The rows fix several rules: null does not stand for a missing list, signature or confirmer;
  // keys match by case; a repeated known key fails even with equal values; 1.5, -1, "1" and 1e9
  // are not taken as integers, though 1e9 is whole; and a bad nested member, here one without
  // state, fails the whole group.
  const std::pair<std::string, bool (*)(std::string_view)> refused[] = {
      {"{" + std::string(account_head) + "}", reads<AccountView>},  // devices required
      {"{" + std::string(account_head) + R"(,"devices":null})", reads<AccountView>},
      {"{" + std::string(account_head) + R"(,"devices":[],"device_list":null})", reads<AccountView>},
      {"{" + std::string(account_head) + R"(,"devices":[],"email":null,"email":"a@b"})", reads<AccountView>},
      {"{" + std::string(account_head) + R"(,"devices":[],"group":{"group_id":"g"}})", reads<AccountView>},
      {R"({"Token":"t","expires_at":1,"account_id":"a","device_id":"d"})", reads<api::AccountToken>},
      {R"({"token":"t","expires_at":"1","account_id":"a","device_id":"d"})", reads<api::AccountToken>},
      {R"({"token":"t","expires_at":-1,"account_id":"a","device_id":"d"})", reads<api::AccountToken>},
      {R"(["n"])", reads<Challenge>},
      {R"(["n","o","x"])", reads<Challenge>},
      {"{}", reads<DeviceView>},
      {R"({"join_id":1,"link_id":2,"device_name":"d","platform":"p","public_key":"k","signature":null,"created_at":3,"expires_at":4})",
       reads<api::AccountPendingJoin>},
      {R"({"join_id":1,"account_id":"a","confirmer":null,"expires_at":4})", reads<JoinAnswer>},
      {R"({"join_id":1,"join_id":1})", reads<JoinId>},
      {R"({"join_id":1.5})", reads<JoinId>},
      {"[]", reads<JoinId>},
      {"[5,6]", reads<JoinId>},
      {"null", reads<JoinId>},
      {R"({"group_id":"g","kind":"team","role":"owner","owner_account":"a","members":[{"account_id":"a","name":"n","role":"r"}]})",
       reads<GroupDetail>},
      {R"({"group_id":"g","kind":"team","role":"owner","owner_account":"a","members":null})", reads<GroupDetail>},
      {R"({"account_id":"a","name":"n","role":"r","state":"s","joined_at":null,"joined_at":1})", reads<GroupMember>},
      {R"(["a"])", reads<MemberRemoved>},
      {R"([7,"https://x"])", reads<InviteAnswer>},
      {R"({"team_id":"t","vault_id":"v","name":"n","account_id":null,"created_at":1,"shared":false,"devices":[]})",
       reads<VaultStoreView>},
      {R"({"team_id":"t","vault_id":"v","name":"n","created_at":1,"shared":1,"devices":[]})", reads<VaultStoreView>},
      {R"({"store_device_id":1e9,"device_id":"d","account_id":"a"})", reads<StoreDevice>},
      {R"({"Team_id":"t"})", reads<api::VaultStoreDeleted>},
      {R"({"team_id":"t","team_id":"t"})", reads<api::VaultStoreDeleted>},
      {R"({"node_id":"n","account_id":"a","device_id":"d","name":"x","pin":"p","public_name":"","online":true,"created_at":1,"extra":0})",
       reads<TunnelNodeView>},
      {R"(["n","a","d","x","p","",true])", reads<TunnelNodeView>},
  };
  for (const auto& [text, read] : refused) EXPECT_FALSE(read(text)) << text;
}

TEST(AnswerRecords, SkipOtherKeysAndKeepValuesUnchecked) {
  // The unknown key x appears twice and holds nested values, yet is skipped: the duplicate rule
  // covers known keys. TunnelNodeView is stricter, since its row with an extra key is refused
  // above.
  auto group = read_text<GroupDetail>(
                   R"({"x":{"y":[1,{}]},"group_id":"not a group id","kind":"Team ","role":"owner","owner_account":"a","members":[],"x":1})")
                   .value();
  EXPECT_EQ(group.kind, "Team ");
  EXPECT_EQ(read_text<Challenge>(R"({"nonce":"n","expires_at":9,"origin":"o"})").value().origin, "o");
  // The largest 64-bit unsigned value, 2^64 - 1. A reader that went through a double would round
  // it to 2^64.
  EXPECT_EQ(read_text<JoinId>("[18446744073709551615]").value().join_id, 18446744073709551615u);
  EXPECT_EQ(read_text<MemberRemoved>(R"(["acc_x",3])").value().removed_from_stores, 3u);
  EXPECT_TRUE(reads<TunnelNodeView>(R"(["n","a","d","x","p","",true,1])"));
  EXPECT_EQ(read_text<api::VaultStoreDeleted>(R"(["t_x"])").value().team_id, "t_x");
  EXPECT_TRUE(read_text<std::vector<VaultStoreView>>("[]").value().empty());
  // The same rules from a parsed document.
  EXPECT_TRUE(read_document<GroupMember>(json::Json::parse(R"({"account_id":"a","name":"n","role":"r","state":"s"})")));
  EXPECT_FALSE(read_document<GroupMember>(json::Json(nullptr)));
  // An account view copies whole.
  auto view = read_text<AccountView>(R"(["acc_x","N",null,5,[)" + kDevice + R"(],["g","team","owner","active"]])").value();
  AccountView copy = view;
  EXPECT_EQ(copy.group->kind, "team");
  EXPECT_EQ(copy.devices[0].device_id, "dev_abcdefghij");
}

TEST(RequestBodies, AreWrittenInWireOrder) {
  EXPECT_EQ(written(LinkRequest{std::string(43, 'h')}), R"({"link_hash":")" + std::string(43, 'h') + R"("})");
  EXPECT_EQ(written(ConfirmRequest{"k", 2, "s"}), R"({"public_key":"k","version":2,"statement":"s"})");
  EXPECT_EQ(written(RevokeRequest{18446744073709551615u, "s"}), R"({"version":18446744073709551615,"statement":"s"})");
  // An empty name is written, not dropped. Quotes and backslashes are escaped, while the
  // apostrophe and the é go out unchanged, and the platform is written as its name.
  EXPECT_EQ(written(CreateAccount{"acc_x", "", "Bo's \"Mac\" \\ é", api::Platform::mac, "k", "r", "sig", "st"}),
            R"({"account_id":"acc_x","name":"","device_name":"Bo's \"Mac\" \\ é","platform":"mac","public_key":"k",)"
            R"("recovery_key":"r","signature":"sig","statement":"st"})");
  // Absent optionals are written as null and keep their place in the text.
  EXPECT_EQ(written(share::ListAppend{3, api::ListOp::share, std::nullopt, "r", std::nullopt, "st"}),
            R"({"version":3,"op":"share","account_id":null,"root":"r","team_id":null,"statement":"st"})");
  EXPECT_EQ(written(share::PeerListsRequest{{{"acc_a", 2, "h"}}}),
            R"({"accounts":[{"account_id":"acc_a","version":2,"head":"h"}]})");
  EXPECT_EQ(written(share::Empty{}), "{}");
}

}  // namespace
}  // namespace tovrel::connect::client
