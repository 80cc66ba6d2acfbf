/*
 * Pins how the team creation records are read and written. The writers take `Ref` records that
 * borrow their text, and the readers fill the owning records of the same wire name, so several
 * tests feed the output of one into the other. Request bodies are strict about keys, while the
 * creation answer skips keys it does not know.
 */
#include "relay/records_api/team_creation.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

TEST(TeamCreationRecords, TeamCreateIsWrittenFromTheCodeAndReadsWithoutADevice) {
  // The compact form keeps the order of `fields()`, so `code` comes first; answers sort their keys
  // instead.
  EXPECT_EQ(secret_compact(TeamCreateRef{"code", "Team", "ann", std::nullopt, std::nullopt}).view(),
            R"({"code":"code","team":"Team","owner":"ann"})");
  const SecretText full = secret_compact(TeamCreateRef{"code", "Team", "ann", "mac", "pk"});
  EXPECT_EQ(full.view(), R"({"code":"code","team":"Team","owner":"ann","device_name":"mac","public_key":"pk"})");
  auto bare = read_body<TeamCreate>(R"({"code":"code","team":"Team","owner":"ann"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->device_name || bare->public_key);
  EXPECT_TRUE(read_body<TeamCreate>(full.view()));
  EXPECT_EQ(fault_words(read_body<TeamCreate>(R"({"code":"c","team":"T","owner":"o","kind":"connect"})")),
            "unknown field `kind`, expected one of `code`, `team`, `owner`, `device_name`, `public_key`");
  // The expected length counts the optional fields too. Two items fill `code` and `team` and leave
  // the required `owner` without a value.
  EXPECT_EQ(fault_words(read_body<TeamCreate>(R"(["c","T"])")), "invalid length 2, expected struct TeamCreate with 5 elements");
}

TEST(TeamCreationRecords, ConnectBodiesTakeAnyVersionWithin32Bits) {
  // Each case below supplies the opening brace and `v`; this tail closes the object.
  const std::string tail = R"(,"team":"T","device_name":"d","public_key":"p","signature":"s"})";
  // The record checks only that `v` fits its type, so 2 is read here although the relay takes only
  // 1.
  EXPECT_EQ(read_body<ConnectCreate>(R"({"v":2)" + tail)->v, 2u);
  EXPECT_FALSE(read_body<ConnectCreate>(R"({"v":1)" + tail)->recovery_nonce);
  EXPECT_EQ(fault_words(read_body<ConnectCreate>(R"({"v":-1)" + tail)), "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(fault_words(read_body<ConnectCreate>(R"({"v":4294967296)" + tail)), "invalid value: integer `4294967296`, expected u32");
  // Four items run out at `signature`, the fifth field, which is required; only `recovery_nonce`
  // after it may be missing.
  EXPECT_EQ(fault_words(read_body<ConnectCreate>(R"([1,"T","d","p"])")), "invalid length 4, expected struct ConnectCreate with 6 elements");
  EXPECT_EQ(fault_words(read_body<ConnectChallenge>(R"({"public_key":"p","nonce":"n"})")), "unknown field `nonce`, expected `public_key`");
}

TEST(TeamCreationRecords, TeamCreatedLeavesOutWhatNeitherAnswerFills) {
  const TeamCreatedRef operator_team{*TeamId::parse("t_abcdefghij"), ids::MemberId{1}, std::nullopt, ids::DeviceId{2}, std::nullopt};
  const SecretText text = secret_answer_text(operator_team);
  // The unset `secret` and `kind` are left out rather than written as null.
  EXPECT_EQ(text.view(), R"({"device_id":2,"member_id":1,"team_id":"t_abcdefghij"})");
  auto read = read_answer<TeamCreated>(text.view());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->secret || read->kind);
  EXPECT_EQ(read->device_id, ids::DeviceId{2});
  const TeamCreatedRef connect{*TeamId::parse("t_abcdefghij"), ids::MemberId{1}, std::nullopt, ids::DeviceId{2}, TeamKind::connect};
  EXPECT_EQ(secret_answer_text(connect).view(), R"({"device_id":2,"kind":"connect","member_id":1,"team_id":"t_abcdefghij"})");
  // A null reads as none for an optional field, and the unknown `extra` is skipped because
  // `TeamCreated` is not strict.
  EXPECT_FALSE(read_answer<TeamCreated>(R"({"team_id":"t_abcdefghij","member_id":1,"kind":null,"extra":[]})")->kind);
  // The reader keeps the kind as text, while `TeamCreatedRef` writes it from a `TeamKind`.
  EXPECT_EQ(read_answer<TeamCreated>(R"({"team_id":"t_abcdefghij","member_id":1,"kind":"connect"})")->kind, "connect");
  // The record keeps a secret that no answer fills yet in a wiped buffer.
  auto with_secret = read_answer<TeamCreated>(R"({"team_id":"t_abcdefghij","member_id":1,"secret":"s"})");
  ASSERT_TRUE(with_secret && with_secret->secret);
  EXPECT_EQ(with_secret->secret->view(), "s");
  // One item fills `team_id`; the required `member_id` is next and has none.
  EXPECT_EQ(fault_words(read_answer<TeamCreated>(R"(["t_abcdefghij"])")), "invalid length 1, expected struct TeamCreated with 5 elements");
}

}  // namespace
}  // namespace tovrel_relay::api
