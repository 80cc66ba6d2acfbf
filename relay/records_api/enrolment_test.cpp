/*
 * Checks the device records and the sign-in exchange. Request bodies refuse unknown and repeated
 * keys, while answers skip keys they do not know. The granted access is written from one record
 * and read back as another, so the round trip here is what holds the two field lists together.
 * Several cases leave out trailing or optional fields to pin which ones have defaults.
 */
#include "relay/records_api/enrolment.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

TEST(EnrolmentRecords, DeviceViewDefaultsAndWhatGoesOut) {
  auto read = read_answer<DeviceView>(R"({"id":1,"member_id":2,"member_name":"ann","name":"mac","key_holder":true,"created_at":3,"x":[]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->last_seen_at || read->current);
  EXPECT_EQ(read->public_key, "");
  // An unset `last_seen_at` and a false `current` are left out, but an empty `public_key` is still
  // written, since it has a default for reading and no skip rule for writing.
  EXPECT_EQ(answer_text(*read),
            R"({"created_at":3,"id":1,"key_holder":true,"member_id":2,"member_name":"ann","name":"mac","public_key":""})");
  read->current = true;
  read->last_seen_at = 9;
  EXPECT_EQ(answer_text(*read),
            R"({"created_at":3,"current":true,"id":1,"key_holder":true,"last_seen_at":9,"member_id":2,)"
            R"("member_name":"ann","name":"mac","public_key":""})");
  // Six values cover the required fields, up to `created_at`, and the last three take their
  // defaults. With five, `created_at` itself is missing and the read fails.
  EXPECT_TRUE(read_answer<DeviceList>(R"([[1,2,"ann","mac",false,3]])"));
  EXPECT_EQ(fault_words(read_answer<DeviceList>(R"([[1,2,"ann","mac",false]])")),
            "invalid length 5, expected struct DeviceView with 9 elements");
  EXPECT_EQ(indented(DeviceList{}), "[]");
}

TEST(EnrolmentRecords, RequestBodiesAreStrict) {
  EXPECT_EQ(compact(DeviceEnroll{"mac", "pk"}), R"({"name":"mac","public_key":"pk"})");
  for (const ReadCase& c : {
           ReadCase{R"({"name":"mac","public_key":"pk","role":"owner"})", "unknown field `role`, expected `name` or `public_key`"},
           ReadCase{R"({"name":"mac","name":"mac","public_key":"pk"})", "duplicate field `name`"},
       }) {
    EXPECT_EQ(fault_words(read_body<DeviceEnroll>(c.input)), c.fault) << c.input;
  }
  // The id is checked while the body is read, so a malformed one is a read fault and the handler
  // never gets a `ChallengeRequest` holding it.
  EXPECT_EQ(fault_words(read_body<ChallengeRequest>(R"({"team_id":"t_short","public_key":"pk"})")), "not a team id");
  EXPECT_EQ(fault_words(read_body<TokenRequest>(R"({"team_id":"t_abcdefghij","public_key":"pk","nonce":"n"})")),
            "missing field `signature`");
  EXPECT_EQ(fault_words(read_body<TokenRequest>(R"({"team_id":"t_abcdefghij","public_key":"pk","nonce":"n","signature":"s","x":1})")),
            "unknown field `x`, expected one of `team_id`, `public_key`, `nonce`, `signature`");
  EXPECT_TRUE(read_answer<Challenge>(R"({"nonce":"n","expires_at":60,"origin":"https://relay.example","newer":1})"));
}

TEST(EnrolmentRecords, AccessGrantedReadsWithoutItsKindAndIsWrittenFromTheToken) {
  const std::string token = "tvr_device_t_abcdefghij_" + std::string(64, 'f');
  // The record only views the token and names, so `token` has to outlive `ref` and the write
  // below.
  const AccessGrantedRef ref{token, 900, *TeamId::parse("t_abcdefghij"), "T", ids::MemberId{2}, "ann", Role::owner,
                             ids::DeviceId{3}, true, TeamKind::connect};
  const SecretText answer = secret_answer_text(ref);
  // Keys are sorted, which puts `token` last although it is declared first.
  EXPECT_EQ(answer.view(),
            R"({"device_id":3,"expires_at":900,"key_holder":true,"member_id":2,"member_name":"ann","role":"owner",)"
            R"("team":"T","team_id":"t_abcdefghij","team_kind":"connect","token":")" + token + R"("})");
  auto read = read_answer<AccessGranted>(answer.view());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token.view(), token);
  EXPECT_EQ(read->team_kind, TeamKind::connect);

  // Every field but `team_kind`, without braces, so that each case can append its own keys.
  const std::string base = R"("token":"t","expires_at":1,"team_id":"t_abcdefghij","team":"T","member_id":2,)"
                           R"("member_name":"ann","role":"member","device_id":3,"key_holder":false)";
  // A missing kind and a null one both read as no kind, which a reader must tell apart from a
  // known one.
  EXPECT_FALSE(read_answer<AccessGranted>("{" + base + "}")->team_kind);
  EXPECT_FALSE(read_answer<AccessGranted>("{" + base + R"(,"team_kind":null,"more":[1]})")->team_kind);
  // Only unknown keys are skipped: an unknown word for the kind fails the whole answer, so a new
  // kind cannot be sent to clients that lack it.
  EXPECT_EQ(fault_words(read_answer<AccessGranted>("{" + base + R"(,"team_kind":"hosted"})")),
            "unknown variant `hosted`, expected one of `operator`, `connect`, `account`");
  // Nine values in declared order; the tenth field, `team_kind`, takes its default.
  EXPECT_TRUE(read_answer<AccessGranted>(R"(["t",1,"t_abcdefghij","T",2,"ann","member",3,false])"));
}

}  // namespace
}  // namespace tovrel_relay::api
