/*
 * Drives the questions-team operations on a test vault and reads the outcome back from the
 * membership rows, the trusted devices and the recorded team. Tests build a membership with the
 * fixture's helpers, store it directly or through the operation under test, then follow one vault
 * through several states. The steps inside a test therefore depend on their order: later
 * expectations rely on rows that earlier ones left behind. The last two tests need no vault; they
 * point at a scripted local relay and count requests to prove that a refusal happens before any
 * network traffic.
 */
#include "desktop/companion_relay/questions_team.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "questions/device_link.hpp"
#include "sync/relay_http/test_relay_server.hpp"
#include "vault/testing/devices_fixture.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::membership {
namespace {

using sync::SyncErrorKind;
using vault::VaultErrorKind;
using vault::testing::sample_seat;
using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::Purposes;
using vault::trusted_device::TrustedDeviceKind;

// Returns just the public half of a freshly generated key pair; the private half is dropped, so
// nothing can be signed for these devices. Every call gives a different key, which keeps
// registered devices from sharing one.
std::vector<std::uint8_t> real_key() {
  auto key = DeviceKey::generate().value();
  return {key.public_key().begin(), key.public_key().end()};
}

class QuestionsTeamTest : public vault::testing::SharedVaultTest {
 protected:
  // Clears memberships, trusted devices and the recorded questions team, because the lookups
  // combine all three and a leftover row would change their answer. Other vault secrets are not
  // touched here.
  void SetUp() override {
    ASSERT_TRUE(conn().exec("DELETE FROM relay_membership; DELETE FROM trusted_device;"
                            "DELETE FROM vault_secret WHERE name = 'questions-team-v1'"));
  }
  // Swaps the sample's public key for a fresh one, so two calls with the same arguments still give
  // memberships with different keys. A test that needs the same key again must keep the returned
  // object.
  RelayMembership seat(std::string team, Purposes purposes, std::uint8_t tag) {
    auto m = sample_seat(std::move(team), std::move(purposes), tag);
    m.public_key = real_key();
    return m;
  }
  // The uuid doubles as the device name. Each listing takes the next relay id, starting at 11, so
  // two devices never hold the same id in one team.
  void device_on(std::string uuid, std::vector<std::string> teams) {
    ASSERT_TRUE(vault().register_trusted_device(uuid, uuid, TrustedDeviceKind::Iphone, real_key(), std::nullopt));
    for (const auto& team : teams) ASSERT_TRUE(vault().set_trusted_device_relay_id(uuid, team, ++next_relay_id_));
  }
  std::uint64_t next_relay_id_ = 10;
  // Gives none both for a failed lookup and for a team without a row, so comparing with nullopt
  // means "no row" only as long as the vault can be read.
  std::optional<Purposes> purposes_of(std::string_view team) {
    auto m = vault().relay_membership(team);
    if (!m || !*m) return std::nullopt;
    return (*m)->purposes;
  }
};

// The same membership is passed three times: its key identifies the computer, so later calls
// update the one device instead of adding another.
TEST_F(QuestionsTeamTest, ThisMacIsRegisteredOnceAndRenamedUnderItsUuid) {
  const auto m = seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1);
  auto first = register_this_device(vault(), m, "  Ada's Mac ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Ada's Mac");
  EXPECT_EQ(first->relay_devices.at("t_aaaaaaaaaa"), 3u);
  EXPECT_EQ(first->uuid.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1), which
  // holds the UUID version.
  EXPECT_EQ(first->uuid[14], '4');
  ASSERT_TRUE(register_this_device(vault(), m, "Ada's Mac"));
  auto renamed = register_this_device(vault(), m, "Studio");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->uuid, first->uuid);
  EXPECT_EQ(renamed->name, "Studio");
  EXPECT_EQ(vault().trusted_devices()->size(), 1u);
}

TEST_F(QuestionsTeamTest, OnlyALinkedNameRegistersAPhoneOrWatchAndOnlyOncePerRelayId) {
  const auto answer = real_key();
  const auto sign = real_key();
  // A plain name is a success that holds no device, not an error, so callers must check both the
  // result and the optional inside it.
  EXPECT_EQ(register_linked_device(vault(), "t_aaaaaaaaaa", 5, "Plain iPhone", sign).value(), std::nullopt);
  EXPECT_TRUE(vault().trusted_devices()->empty());

  // The link name carries the answer key along with the readable name; registration splits them
  // again, while the signing key arrives separately.
  const std::string phone_name = *questions::device_link::link_device_name("Ada's iPhone", answer);
  auto phone = register_linked_device(vault(), "t_aaaaaaaaaa", 5, phone_name, sign);
  ASSERT_TRUE(phone && *phone);
  EXPECT_EQ((*phone)->kind, TrustedDeviceKind::Iphone);
  EXPECT_EQ((*phone)->name, "Ada's iPhone");
  EXPECT_EQ((*phone)->answer_key, answer);
  EXPECT_EQ((*phone)->relay_devices.at("t_aaaaaaaaaa"), 5u);
  // The signing key is new here, so the refusal comes from relay id 5 being taken in this team,
  // not from a repeated key.
  EXPECT_EQ(register_linked_device(vault(), "t_aaaaaaaaaa", 5, phone_name, real_key()).error(),
            VaultErrorKind::AlreadyExists);
  EXPECT_EQ(register_linked_device(vault(), "t_aaaaaaaaaa", 0, phone_name, real_key()).error(),
            VaultErrorKind::InvalidInput);

  // A blank name still registers and ends up as "Apple Watch".
  auto watch = register_linked_device(vault(), "t_aaaaaaaaaa", 6,
                                      *questions::device_link::watch_link_device_name(" ", real_key()), real_key());
  ASSERT_TRUE(watch && *watch);
  EXPECT_EQ((*watch)->kind, TrustedDeviceKind::Watch);
  EXPECT_EQ((*watch)->name, "Apple Watch");
}

TEST_F(QuestionsTeamTest, TheOwnersTeamIsTheMostListedOneThisVaultHasNotJoined) {
  EXPECT_EQ(existing_questions_team(vault()).value(), std::nullopt);
  // Both teams end with two listings, so the count alone cannot decide and the lower id wins,
  // whatever order the devices list them in.
  device_on("a1", {"t_bbbbbbbbbb", "t_aaaaaaaaaa"});
  device_on("a2", {"t_bbbbbbbbbb", "t_aaaaaaaaaa"});
  EXPECT_EQ(existing_questions_team(vault()).value(), "t_aaaaaaaaaa") << "the lower of two equal counts";
  // Once t_aaaaaaaaaa is joined, t_bbbbbbbbbb leads with two listings against one for
  // t_cccccccccc.
  device_on("a3", {"t_cccccccccc"});
  ASSERT_TRUE(vault().add_relay_membership(seat("t_aaaaaaaaaa", {MembershipPurpose::Sync}, 1)));
  EXPECT_EQ(existing_questions_team(vault()).value(), "t_bbbbbbbbbb") << "a joined team is never offered";
  // A recorded team settles the lookup: once it is found to be joined the answer is none, although
  // t_bbbbbbbbbb still has two listings.
  ASSERT_TRUE(vault().set_questions_team("t_aaaaaaaaaa"));
  EXPECT_EQ(existing_questions_team(vault()).value(), std::nullopt) << "the recorded team is joined";
  // No device lists this team; being recorded and not joined is enough.
  ASSERT_TRUE(vault().set_questions_team("t_dddddddddd"));
  EXPECT_EQ(existing_questions_team(vault()).value(), "t_dddddddddd");
}

TEST_F(QuestionsTeamTest, TheWindowIsToldWhatQuestionsCanDo) {
  EXPECT_EQ(questions_availability(vault()).value(), QuestionsAvailability(NoTeam{}));
  device_on("phone", {"t_bbbbbbbbbb"});
  EXPECT_EQ(questions_availability(vault()).value(), QuestionsAvailability(Joinable{"t_bbbbbbbbbb"}));
  // The phone's team is still there to join, so this also fixes the precedence: a live sync team
  // is offered ahead of a joinable one.
  auto sync_seat = seat("t_aaaaaaaaaa", {MembershipPurpose::Sync}, 1);
  ASSERT_TRUE(vault().add_relay_membership(sync_seat));
  EXPECT_EQ(questions_availability(vault()).value(), QuestionsAvailability(OnSyncTeam{"t_aaaaaaaaaa"}));

  auto device = enable_questions(vault(), "Mac");
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), (Purposes{MembershipPurpose::Sync, MembershipPurpose::Questions}));
  EXPECT_TRUE(vault().question_key().value());
  EXPECT_EQ(questions_availability(vault()).value(), QuestionsAvailability(Active{"t_aaaaaaaaaa"}));
  // The membership row stays and keeps both purposes; only the trusted device behind its key is
  // gone. That turns Active into Removed, with the sync flag set because the same row also syncs.
  ASSERT_TRUE(vault().remove_trusted_device(device->uuid));
  EXPECT_EQ(questions_availability(vault()).value(), QuestionsAvailability(Removed{"t_aaaaaaaaaa", true}));
}

TEST_F(QuestionsTeamTest, QuestionsNeedAnOwnSyncKeyToTurnOn) {
  EXPECT_EQ(enable_questions(vault(), "Mac").error(), SyncError(SyncErrorKind::NotEnabled));
  // Sync exists now, but its seat is recorded without a membership of the vault's own, so the
  // answer is the same as with no sync at all.
  ASSERT_TRUE(vault().set_account_relay_device("https://relay.example", "t_aaaaaaaaaa", 2, real_key()));
  EXPECT_EQ(enable_questions(vault(), "Mac").error(), SyncError(SyncErrorKind::NotEnabled))
      << "the hosted account holds the key";
}

// The first call finds nothing and reports false. After that one call handles both rows: the
// shared one loses a purpose, the other would be left with none and is deleted.
TEST_F(QuestionsTeamTest, TurningOffKeepsOtherPurposesAndDeletesQuestionsOnlyRows) {
  EXPECT_FALSE(disable_questions(vault()).value());
  ASSERT_TRUE(vault().add_relay_membership(seat("t_aaaaaaaaaa", {MembershipPurpose::Sync, MembershipPurpose::Questions}, 1)));
  ASSERT_TRUE(vault().add_relay_membership(seat("t_bbbbbbbbbb", {MembershipPurpose::Questions}, 2)));
  EXPECT_TRUE(disable_questions(vault()).value());
  EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), Purposes{MembershipPurpose::Sync});
  EXPECT_EQ(purposes_of("t_bbbbbbbbbb"), std::nullopt);
}

TEST_F(QuestionsTeamTest, KeepingAMembershipRecordsTheTeamAndAMoveThatFailsPutsItBack) {
  const auto current = seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1);
  auto kept = keep_questions_membership(vault(), current, "Mac");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(vault().questions_team().value(), "t_aaaaaaaaaa");
  EXPECT_TRUE(vault().question_key().value());
  // The clean-up after a failed keep must not delete the row that was already there; the checks
  // after the failed move below still rely on it.
  EXPECT_EQ(keep_questions_membership(vault(), current, "Mac").error(), SyncError::vault(VaultErrorKind::AlreadyExists));

  // The node's team already has a row, so storing the move's membership fails.
  auto next = seat("t_nnnnnnnnnn", {MembershipPurpose::Questions}, 3);
  next.pin = std::string(43, 'A');
  auto blocker = seat("t_nnnnnnnnnn", {MembershipPurpose::Share}, 4);
  ASSERT_TRUE(vault().add_relay_membership(blocker));
  auto moved = move_questions_to_node(vault(), next, "t_aaaaaaaaaa", "Mac");
  ASSERT_FALSE(moved);
  // The former row holds no purpose but questions, so the failed move has to bring back the row as
  // well as the recorded team.
  EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), Purposes{MembershipPurpose::Questions});
  EXPECT_EQ(vault().questions_team().value(), "t_aaaaaaaaaa");

  // The blocking row is still in place, so getting this error shows that the missing pin is
  // refused before the move tries to store anything.
  next.pin.reset();
  EXPECT_EQ(move_questions_to_node(vault(), next, "t_aaaaaaaaaa", "Mac").error(),
            SyncError(SyncErrorKind::InvalidRelayAddress));
}

TEST_F(QuestionsTeamTest, AMoveKeepingTheHostedTeamIsSettledByFinishOrUndo) {
  ASSERT_TRUE(keep_questions_membership(vault(), seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1), "Mac"));
  auto next = seat("t_nnnnnnnnnn", {MembershipPurpose::Questions}, 3);
  next.pin = std::string(43, 'A');
  // Both memberships now carry questions. The recorded team tells them apart: the one it names is
  // current, the other is retiring.
  ASSERT_TRUE(move_questions_keeping_hosted(vault(), next, "t_aaaaaaaaaa", "Mac"));
  EXPECT_EQ(vault().questions_team().value(), "t_nnnnnnnnnn");
  EXPECT_EQ(retiring_questions_membership(vault()).value()->team_id, "t_aaaaaaaaaa");

  EXPECT_EQ(undo_move_to_connect(vault()).value(), "t_aaaaaaaaaa");
  EXPECT_EQ(vault().questions_team().value(), "t_aaaaaaaaaa");
  EXPECT_EQ(purposes_of("t_nnnnnnnnnn"), std::nullopt);

  // The same membership can be moved to again because undo deleted its row; a row left for that
  // team would make this fail.
  ASSERT_TRUE(move_questions_keeping_hosted(vault(), next, "t_aaaaaaaaaa", "Mac"));
  EXPECT_EQ(finish_move_to_connect(vault()).value()->team_id, "t_aaaaaaaaaa");
  EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), std::nullopt);
  EXPECT_EQ(retiring_questions_membership(vault()).value(), std::nullopt);
}

TEST_F(QuestionsTeamTest, JoiningTakesOnlyTheTeamTheOwnersDevicesUse) {
  const auto joined = seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1);
  ASSERT_TRUE(vault().set_questions_team("t_bbbbbbbbbb"));
  EXPECT_EQ(join_questions_team(vault(), joined, "Mac").error(), SyncError(SyncErrorKind::AlreadyEnabled))
      << "another team is recorded";
  // The phone's listing does not help: the recorded t_bbbbbbbbbb outranks it, so the team found is
  // not the one being adopted.
  device_on("phone", {"t_aaaaaaaaaa"});
  EXPECT_EQ(adopt_questions_team(vault(), joined, "Mac").error(), SyncError(SyncErrorKind::AlreadyEnabled))
      << "the recorded team is the one to adopt";
  ASSERT_TRUE(vault().set_questions_team("t_aaaaaaaaaa"));
  ASSERT_TRUE(join_questions_team(vault(), joined, "Mac"));
  EXPECT_EQ(join_questions_team(vault(), seat("t_cccccccccc", {MembershipPurpose::Questions}, 2), "Mac").error(),
            SyncError(SyncErrorKind::AlreadyEnabled))
      << "a vault with a questions membership joins no second team";
}

TEST_F(QuestionsTeamTest, RelaySyncReusesTheQuestionsTeamOnlyOnTheSameRelayWithItsOwnKey) {
  auto m = seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1);
  ASSERT_TRUE(vault().add_relay_membership(m));
  EXPECT_EQ(questions_team_for_sync(vault(), "https://relay.example").value()->team_id, "t_aaaaaaaaaa");
  // Another relay gives an empty success, whereas a removed device's key further down gives an
  // error, so a caller can tell "nothing to reuse" from "must not be reused".
  EXPECT_EQ(questions_team_for_sync(vault(), "https://other.example").value(), std::nullopt);
  // Registers under the same key as the stored row; with a fresh seat the removal below would not
  // concern that membership.
  ASSERT_TRUE(register_this_device(vault(), m, "Mac"));
  ASSERT_TRUE(vault().remove_trusted_device(this_device(vault(), m).value()->uuid));
  EXPECT_EQ(questions_team_for_sync(vault(), "https://relay.example").error(),
            SyncError::vault(VaultErrorKind::AlreadyExists))
      << "a removed device's key";
}

TEST(QuestionsTeamCode, ACodeOfTheWrongFormIsRefusedBeforeAnyRequest) {
  sync::relay_http::testing::AnswerScript relay({""});
  const auto url = RelayUrl::parse(relay.origin()).value();
  const std::string hex(64, 'a');
  // Each code breaks one thing: upper-case digits, 63 digits instead of 64, and a different
  // prefix.
  for (const std::string& code : {"tovrel_tcd_" + std::string(64, 'A'), "tovrel_tcd_" + hex.substr(1),
                                  "tovrel_lnk_" + hex}) {
    EXPECT_EQ(new_questions_team_at(url, code, "Vault", "Mac").error(), SyncError::relay(sync::RelayRefusal::InviteInvalid))
        << code;
  }
  EXPECT_EQ(relay.count(), 0);
}

TEST(QuestionsTeamLeave, AMembershipThatAlsoSyncsIsNotTouched) {
  sync::relay_http::testing::AnswerScript relay({""});
  auto m = sample_seat("t_aaaaaaaaaa", {MembershipPurpose::Sync, MembershipPurpose::Questions});
  // Points the membership at the scripted relay, so that any removal request would show up in the
  // count.
  m.relay_url = relay.origin();
  EXPECT_FALSE(leave_hosted_team(m));
  EXPECT_EQ(relay.count(), 0);
}

}  // namespace
}  // namespace tovrel::relay::membership
