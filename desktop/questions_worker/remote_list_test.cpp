/*
 * Feeds hand-made lists to take_list and checks what opens, what stays pending, where the cursor
 * lands and which message is set. The records are really sealed, so opening runs in full; the
 * fixture holds the matching key and asking device, and tests take either away to make it fail.
 * The time is passed in as a plain number, so expiry needs no waiting. The last test moves the
 * result into a Shared to check publishing.
 */
#include "desktop/questions_worker/remote_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "questions/card.hpp"
#include "questions/envelope.hpp"
#include "questions/testing/sample_run.hpp"
#include "desktop/questions_worker/testing/worker_fixture.hpp"

namespace tovrel::questions::worker {
namespace {

using client::QuestionList;
using client::QuestionRecord;
using vault::questions::QuestionKey;

constexpr std::string_view kListTeam = "t_abcdefghij";
constexpr std::uint64_t kNow = 10'000;
constexpr std::uint64_t kAsker = 5;

// The same fill byte gives the same key and key id, so a test can rebuild a key at will.
QuestionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return QuestionKey(bytes);
}

// Puts n into the first four bytes, lowest byte first, so each n has its own qid: 258 gives the
// bytes 2, 1, 0, 0.
std::string qid_of(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return codec::base64url_encode(bytes);
}

// A question of the asking Mac "mac-asker", sealed as it posts one.
QuestionRecord question(std::uint32_t n, const QuestionKey& key, std::uint64_t expires = kNow + 300) {
  QuestionRecord r;
  r.qid = qid_of(n);
  // The sequence number equals n, which lets the cursor checks be read straight from the record
  // numbers.
  r.seq = n;
  r.to = "member";
  r.from_device_id = kAsker;
  r.from_device_name = "Studio";
  r.key_id = key.key_id();
  r.expires_at = expires;
  r.state = "open";
  const auto card = envelope::Card::from_run(r.qid, "mac-asker", "Studio", kNow - 5, questions::testing::sample_run());
  // The label binds team, qid, key id, addressee and expiry. They must be final before sealing; a
  // record changed in one of them afterwards no longer opens.
  const auto sealed = envelope::Sealed::make(key.bytes(), envelope::card_aad(kListTeam, r.qid, r.key_id, r.to, expires),
                                             card.to_plaintext()->bytes());
  r.nonce = sealed->nonce;
  r.ciphertext = sealed->ciphertext;
  return r;
}

class RemoteListTest : public ::testing::Test {
 protected:
  RemoteListTest() {
    keys.push_back(key_of(1));
    vault::TrustedDevice asker;
    asker.uuid = "mac-asker";
    asker.name = "Studio";
    // Ties the sender's relay id in the records to this device; without the device no card opens.
    asker.relay_devices[std::string(kListTeam)] = kAsker;
    devices.push_back(asker);
  }
  void take(std::vector<QuestionRecord> records, std::uint64_t list_seq, std::uint64_t cursor,
            std::uint64_t now = kNow) {
    take_list(remote, QuestionList{list_seq, std::move(records)}, cursor, kListTeam, keys, devices, now);
  }
  std::vector<std::uint64_t> numbers() const {
    std::vector<std::uint64_t> out;
    // The numbers come out in qid order, as the map is sorted by qid, not in the order they were
    // given.
    for (const auto& [qid, q] : remote.questions) out.push_back(q.number);
    return out;
  }

  Remote remote;
  std::vector<QuestionKey> keys;
  std::vector<vault::TrustedDevice> devices;
};

TEST_F(RemoteListTest, AnOpenQuestionKeepsItsNumberAndStatusUntilItFailsToOpen) {
  take({question(1, keys[0])}, 1, 0);
  ASSERT_EQ(remote.questions.size(), 1u);
  EXPECT_EQ(numbers(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(remote.questions.begin()->second.question.asker.uuid, "mac-asker");
  EXPECT_EQ(remote.problem, std::nullopt);
  EXPECT_EQ(remote.after, 1u);
  remote.questions.begin()->second.status = "Sent.";

  // Record 1 is listed again and passes through pending once more; reopening must keep both its
  // number and the status set above.
  take({question(1, keys[0]), question(2, keys[0])}, 2, 1);
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(remote.questions.at(qid_of(1)).status, "Sent.");

  // Without its key the question leaves; once the key is back it opens under a new number.
  auto held = std::move(keys);
  // The vector was moved from, so its content is unspecified until it is cleared.
  keys.clear();
  // The list seq equals the cursor, so this is not taken for a restarted numbering.
  take({question(1, held[0])}, 2, 2);
  EXPECT_FALSE(remote.questions.contains(qid_of(1)));
  EXPECT_EQ(remote.pending.at(qid_of(1)).reason, PendingReason::NoKey);
  EXPECT_EQ(remote.problem, kRemoteNeedsSync);
  keys = std::move(held);
  remote.retry_pending(kListTeam, keys, devices, kNow);
  // 1 and 2 are used up, and a question that left does not get its old number back.
  EXPECT_EQ(remote.questions.at(qid_of(1)).number, 3u);
}

// The first three cases are ordinary and set no message. The last two are malformed and must be
// reported, though they are not kept either.
TEST_F(RemoteListTest, RecordsThatAreNoQuestionForThisMacStayOut) {
  struct Case {
    const char* label;
    QuestionRecord record;
    std::optional<std::string_view> problem;
  };
  auto handoff = question(1, keys[0]);
  handoff.key_id = std::string(kHandoffKeyId);
  auto plus = question(1, keys[0]);
  // The plus sign belongs to plain base64, not to base64url, so the form check refuses the record
  // before it is opened.
  plus.qid = "AAAAAAAAAAAAAAAAAAAA+A";
  auto settled = question(1, keys[0]);
  settled.state = "settled";
  for (const Case& c : std::vector<Case>{
           {"the pairing hand-off", handoff, std::nullopt},
           {"expiring now", question(1, keys[0], kNow), std::nullopt},
           {"not open", settled, std::nullopt},
           {"expiring too far ahead", question(1, keys[0], kNow + 601), kRemoteUnreadable},
           {"a qid with +", plus, kRemoteUnreadable},
       }) {
    // A fresh state for each case, so that no entry or message carries over.
    remote = Remote{};
    take({c.record}, 1, 0);
    EXPECT_TRUE(remote.pending.empty()) << c.label;
    EXPECT_TRUE(remote.questions.empty()) << c.label;
    EXPECT_EQ(remote.problem, c.problem) << c.label;
  }
}

TEST_F(RemoteListTest, AFullPendingListKeepsTheCursorBelowTheFirstRecordLeftOut) {
  devices.clear();  // no asker: every card reads but does not open
  std::vector<QuestionRecord> records;
  for (std::uint32_t n = 1; n <= 150; ++n) records.push_back(question(n, keys[0]));
  take(records, 150, 0);
  EXPECT_EQ(remote.pending.size(), kMaxPendingRemote);
  // Records 1 to 100 fill the places and 101 is the first left out, so the cursor stops at 100
  // although the list reaches 150.
  EXPECT_EQ(remote.after, 100u);
  EXPECT_EQ(remote.problem, kRemoteUnreadable);

  // Frees a single place: 101 takes it, and the others from 102 on are left out again.
  remote.pending.erase(qid_of(1));
  take(std::vector<QuestionRecord>(records.begin() + 100, records.end()), 150, remote.after);
  EXPECT_TRUE(remote.pending.contains(qid_of(101))) << "the next list brings the left-out records";
}

TEST_F(RemoteListTest, ARestartedNumberingListsAgainAndAFailureKeepsWhatWasOpened) {
  take({question(7, keys[0])}, 7, 0);
  ASSERT_EQ(remote.questions.size(), 1u);
  // A list seq of 3 below the cursor 7 means the numbering restarted: the cursor returns to 0 and
  // the open question stays.
  take({}, 3, 7);
  EXPECT_EQ(remote.after, 0u);
  EXPECT_EQ(remote.questions.size(), 1u);

  take_list(remote, std::unexpected(client::QuestionsError{client::QuestionsError::Unreachable{}}), 0, kListTeam, keys,
            devices, kNow);
  EXPECT_EQ(remote.questions.size(), 1u);
  EXPECT_EQ(remote.problem, kRemoteRefreshFailed);
  // The question expires at kNow + 300, and an expiry equal to the current time already counts as
  // past.
  take_list(remote, std::unexpected(client::QuestionsError{client::QuestionsError::Unreachable{}}), 0, kListTeam, keys,
            devices, kNow + 300);
  EXPECT_TRUE(remote.questions.empty()) << "an expired question leaves even when the relay is away";
}

TEST_F(RemoteListTest, PublishingTheSameQuestionsTwiceTellsTheWindowOnce) {
  testing::SlotVault slot;
  auto shared = testing::make_shared_state(slot.slot);
  int changes = 0;
  shared->on_change = [&] { ++changes; };
  // The later expiry is given first, so the order checked below must come from publishing.
  take({question(2, keys[0], kNow + 200), question(1, keys[0], kNow + 100)}, 2, 0);
  {
    std::lock_guard lock(shared->remote_mutex);
    shared->remote = std::move(remote);
  }
  shared->publish_remote();
  // Nothing changed since the first call, so the window must not be told again.
  shared->publish_remote();
  EXPECT_EQ(changes, 1);
  const auto view = shared->view;
  ASSERT_EQ(view.remote_questions.size(), 2u);
  EXPECT_EQ(view.remote_questions[0].question.record.qid, qid_of(1)) << "the sooner expiry first";
}

}  // namespace
}  // namespace tovrel::questions::worker
