/*
 * Checks the account records as text: requests go in through `read_body` and back out through
 * `compact`, answers out through `answer_text`. The two writers order keys differently: `compact`
 * follows the record's field order, which gives one text to hash, while `answer_text` sorts keys
 * by byte. Refused bodies are compared by their exact fault words, so a change in wording or field
 * order shows up here.
 */
#include "relay/records_api/accounts.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

// Keys stand in field order, and the device name holds escaped quotes and a two-byte letter, so
// the round trip covers both.
const std::string kCreate =
    R"({"account_id":"acc_abcdefghij","name":"Ann","device_name":"Ann's \"Mac\" é","platform":"mac",)"
    R"("public_key":"pk","recovery_key":"rk","signature":"sig","statement":"st"})";

TEST(AccountRecords, CreateReadsStrictlyAndHashesTheSameBytesHoweverItCame) {
  auto read = read_body<AccountCreate>(kCreate);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(compact(*read), R"({"account_id":"acc_abcdefghij","name":"Ann","device_name":"Ann's \"Mac\" é",)"
                            R"("platform":"mac","public_key":"pk","recovery_key":"rk","signature":"sig","statement":"st"})");
  // The keys reversed, spaces, escapes for plain letters and the array form: the same bytes.
  const std::string reversed =
      "{ \"statement\" : \"st\", \"signature\":\"sig\",\"recovery_key\":\"r\\u006b\",\"public_key\":\"pk\",\n"
      "\"platform\":\"mac\",\"device_name\":\"Ann's \\\"Mac\\\" \\u00e9\",\"name\":\"Ann\",\"account_id\":\"acc_abcdefghij\"}";
  // The escapes decode to k and é before the fields are filled, so the writer can't tell this body
  // from the first one.
  auto again = read_body<AccountCreate>(reversed);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(compact(*again), compact(*read));
  // Array elements fill the fields by position, so moving a field in `fields()` changes what an
  // array body means.
  auto array = read_body<AccountCreate>(R"(["acc_abcdefghij","Ann","Ann's \"Mac\" é","mac","pk","rk","sig","st"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(compact(*array), compact(*read));

  // An empty object is blamed on the first field in order. The bodies of four elements are short
  // too, but the platform is fourth, so its bad word is met before the missing fifth element and
  // gives the fault.
  for (const ReadCase& c : {
           ReadCase{"{}", "missing field `account_id`"},
           ReadCase{R"(["acc_abcdefghij","Ann"])", "invalid length 2, expected struct AccountCreate with 8 elements"},
           ReadCase{R"(["a","b","c","Mac"])", "unknown variant `Mac`, expected one of `mac`, `iphone`, `linux`"},
           ReadCase{R"(["a","b","c","macos"])", "unknown variant `macos`, expected one of `mac`, `iphone`, `linux`"},
           ReadCase{R"(["a","b","c",""])", "unknown variant ``, expected one of `mac`, `iphone`, `linux`"},
       }) {
    EXPECT_EQ(fault_words(read_body<AccountCreate>(c.input)), c.fault) << c.input;
  }
}

TEST(AccountRecords, SignInBodiesRefuseAnyOtherKey) {
  EXPECT_EQ(fault_words(read_body<AccountTokenRequest>(
                R"({"account_id":"a","public_key":"p","nonce":"n","signature":"s","device_id":"d"})")),
            "unknown field `device_id`, expected one of `account_id`, `public_key`, `nonce`, `signature`");
  // Both copies hold the same value, and the repeat is still refused rather than merged.
  EXPECT_EQ(fault_words(read_body<AccountChallengeRequest>(R"({"account_id":"a","account_id":"a","public_key":"p"})")),
            "duplicate field `account_id`");
  EXPECT_EQ(fault_words(read_body<AccountChallengeRequest>(R"(["a"])")),
            "invalid length 1, expected struct AccountChallengeRequest with 2 elements");
}

TEST(AccountRecords, PlatformWordsParseExactly) {
  EXPECT_EQ(parse_platform("iphone"), Platform::iphone);
  // Word and enumerator are spelled differently here, so the match has to rest on the position in
  // `kPlatformWords`.
  EXPECT_EQ(parse_platform("linux"), Platform::linux_machine);
  for (const char* text : {"iphone ", "Mac", "linux ", "", "macos"}) EXPECT_FALSE(parse_platform(text)) << text;
}

TEST(AccountRecords, AnswersAreWrittenWholeInByteOrder) {
  EXPECT_EQ(answer_text(AccountCreated{"acc_a", "dev_b", 5}), R"({"account_id":"acc_a","created_at":5,"device_id":"dev_b"})");
  AccountView view{"acc_a", "Ann", std::nullopt, 5, {AccountDevice{"dev_b", "mac", "mac", "pk", 5, std::nullopt}}, std::nullopt,
                   {}, "rk", std::nullopt, std::nullopt};
  // `device_list` goes before `devices` because `_` is 0x5F and `s` is 0x73. The sorting reaches
  // into nested objects too: a device's `created_at` precedes its `device_id`.
  EXPECT_EQ(answer_text(view),
            R"({"account_id":"acc_a","created_at":5,"device_list":[],"devices":[{"created_at":5,"device_id":"dev_b",)"
            R"("last_seen_at":null,"name":"mac","platform":"mac","public_key":"pk"}],"email":null,"group":null,"name":"Ann",)"
            R"("recovery_key":"rk","recovery_rotated_at":null,"recovery_rotated_by":null})");
  // The text dumped from `to_value` must match the answer writer byte for byte, so the two paths
  // can't drift apart unseen.
  EXPECT_EQ(to_value(view).dump(), answer_text(view));
  view.group = AccountGroup{"grp_a", "family", "owner", "active"};
  EXPECT_NE(answer_text(view).find(R"("group":{"group_id":"grp_a","kind":"family","role":"owner","state":"active"})"),
            std::string::npos);
  const std::string token = "tvr_acc_acc_a_00";
  // The finished answer contains the token too, so it comes back as `SecretText` rather than a
  // plain string, and the comparison goes through `view()`.
  const SecretText answer = secret_answer_text(AccountToken{SecretText(token), 9, "acc_a", "dev_b"});
  EXPECT_EQ(answer.view(), R"({"account_id":"acc_a","device_id":"dev_b","expires_at":9,"token":"tvr_acc_acc_a_00"})");
  EXPECT_EQ(answer_text(AccountDeleted{"acc_a", 2}), R"({"account_id":"acc_a","deleted_stores":2})");
}

TEST(AccountDeviceRecords, JoinAndRecoverBodiesAreStrictAndHashStable) {
  const std::string join = R"({"account_id":"a","link_hash":"l","device_name":"d","platform":"iphone","public_key":"p","signature":"s"})";
  auto read = read_body<AccountJoin>(join);
  ASSERT_TRUE(read);
  EXPECT_EQ(compact(*read), join);
  auto shuffled = read_body<AccountJoin>(
      R"({"signature":"s","public_key":"p","platform":"iphone","device_name":"d","link_hash":"l","account_id":"a"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(compact(*shuffled), join);

  const std::string recover =
      R"({"account_id":"a","device_name":"d","platform":"linux","public_key":"p","recovery_key":"r","signature":"s",)"
      R"("recovery_signature":"rs","statement":"st"})";
  auto recovered = read_body<AccountRecover>(recover);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(compact(*recovered), recover);
  // `signature` is present but doesn't stand in for `recovery_signature`; a recovery body needs
  // the two of them.
  EXPECT_EQ(fault_words(read_body<AccountRecover>(
                R"({"account_id":"a","device_name":"d","platform":"linux","public_key":"p","recovery_key":"r",)"
                R"("signature":"s","statement":"st"})")),
            "missing field `recovery_signature`");

  // The fault words fit the number of fields: one is named alone, two are joined with "or", and
  // longer lists begin with "one of", as for the token request above.
  for (const ReadCase& c : {
           ReadCase{"{}", "missing field `link_hash`"},
           ReadCase{R"({"link_hash":"h","x":1})", "unknown field `x`, expected `link_hash`"},
       }) {
    EXPECT_EQ(fault_words(read_body<AccountLinkRequest>(c.input)), c.fault) << c.input;
  }
  // A quoted number and a fraction are faults of type, while -1 is an integer outside u64 and so a
  // fault of value.
  for (const ReadCase& c : {
           ReadCase{R"({"public_key":"p","version":"1","statement":"s"})", "invalid type: string \"1\", expected u64"},
           ReadCase{R"({"public_key":"p","version":-1,"statement":"s"})", "invalid value: integer `-1`, expected u64"},
           ReadCase{R"({"public_key":"p","version":1.5,"statement":"s"})", "invalid type: floating point `1.5`, expected u64"},
           ReadCase{R"({"public_key":"p","version":0,"statement":"s"})", ""},
       }) {
    EXPECT_EQ(fault_words(read_body<AccountConfirm>(c.input)), c.fault) << c.input;
  }
  auto revoke = read_body<AccountRevoke>(R"([3,"st"])");
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->version, 3u);
  EXPECT_EQ(fault_words(read_body<AccountRecoveryRotate>(R"(["p","r"])")),
            "invalid length 2, expected struct AccountRecoveryRotate with 3 elements");
  EXPECT_EQ(fault_words(read_body<AccountJoinCancel>(R"({"account_id":"a","link_hash":"l","public_key":"p"})")),
            "missing field `signature`");
}

TEST(AccountDeviceRecords, AnswersGoOutInByteOrder) {
  // `join_id` is given first and written last: the order of the initializer has no effect on the
  // sorted answer.
  AccountJoined joined{4, "acc_a", AccountConfirmer{"dev_c", "mac", "pk"}, 60, {}};
  EXPECT_EQ(answer_text(joined),
            R"({"account_id":"acc_a","confirmer":{"device_id":"dev_c","name":"mac","public_key":"pk"},)"
            R"("device_list":[],"expires_at":60,"join_id":4})");
  EXPECT_EQ(answer_text(AccountPendingJoins{}), "[]");
  EXPECT_EQ(answer_text(AccountPendingJoins{AccountPendingJoin{4, 2, "phone", "iphone", "pk", "sig", 1, 2}}),
            R"([{"created_at":1,"device_name":"phone","expires_at":2,"join_id":4,"link_id":2,"platform":"iphone",)"
            R"("public_key":"pk","signature":"sig"}])");
  EXPECT_EQ(answer_text(AccountRevoked{"dev_c", 1}), R"({"device_id":"dev_c","removed_from_stores":1})");
  // `deleted_stores` precedes `device_id` because they first differ at the third letter, where l
  // sorts before v.
  EXPECT_EQ(answer_text(AccountRecovered{"acc_a", "dev_d", 0}), R"({"account_id":"acc_a","deleted_stores":0,"device_id":"dev_d"})");
  EXPECT_EQ(answer_text(AccountRecoveryRotated{"acc_a", 7, "rk"}), R"({"account_id":"acc_a","recovery_key":"rk","rotated_at":7})");
  EXPECT_EQ(answer_text(AccountLinkCreated{1, 2}), R"({"expires_at":2,"link_id":1})");
  EXPECT_EQ(answer_text(AccountJoinId{3}), R"({"join_id":3})");
}

}  // namespace
}  // namespace tovrel_relay::api
