/*
 * Checks the feed reader on plain values, with no relay, vault file or clock. The helpers build a
 * team of three Macs and a phone, seal real feeds into records and wrap those into list pages. The
 * tests feed such pages to `Reader::take` and look at `macs`, `shown` and the cursor `after`. The
 * last test passes a fixed time to `note_poll` and `note_failure` and checks the pauses they set.
 */
#include "desktop/questions_worker/feed_reader.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel::questions::feed_reader {
namespace {

using vault::trusted_device::TrustedDeviceKind;
using namespace std::chrono_literals;

constexpr std::string_view kTeam = "team-a";
constexpr std::string_view kOwnUuid = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kStudio = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kAir = "00000000-0000-4000-8000-000000000003";
constexpr std::uint64_t kOwnId = 1;
constexpr std::uint64_t kStudioId = 2;
constexpr std::uint64_t kAirId = 3;

// The fill value is the key's whole identity here: 7 is the key in `context`, 8 stands for a key
// this computer does not have.
QuestionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return QuestionKey(bytes);
}

TrustedDevice device(std::string_view uuid, std::string name, TrustedDeviceKind kind,
                     std::optional<std::uint64_t> relay_id) {
  TrustedDevice d;
  d.uuid = std::string(uuid);
  d.name = std::move(name);
  d.kind = kind;
  if (relay_id) d.relay_devices[std::string(kTeam)] = *relay_id;
  return d;
}

// The phone has a relay id in the team as well, so only its kind keeps it out of the Macs.
ReadContext context() {
  ReadContext c;
  c.team_id = std::string(kTeam);
  c.own_uuid = std::string(kOwnUuid);
  c.devices = {device(kOwnUuid, "This computer", TrustedDeviceKind::Mac, kOwnId),
               device(kStudio, "Studio", TrustedDeviceKind::Mac, kStudioId),
               device(kAir, "Air", TrustedDeviceKind::Mac, kAirId),
               device("00000000-0000-4000-8000-000000000009", "Phone", TrustedDeviceKind::Iphone, 9)};
  c.own_device_id = kOwnId;
  c.key = key_of(7);
  return c;
}

Feed feed_of(std::string_view mac, std::uint64_t seq) {
  Feed f;
  // The name differs from each name in `context`, so a test can tell whether the vault's or the
  // feed's name was used.
  f.mac = feed::FeedMac{std::string(mac), "Name on the relay"};
  f.seq = seq;
  f.generated_at = 1000;
  f.remote_access = "off";
  f.week.days.assign(feed::kDays, feed::FeedDay{});
  return f;
}

// The number in the record and its seal comes from `seq`, the one inside the feed from `feed`.
// Passing different values gives a record that opens correctly but contradicts itself.
FeedRecord record(std::uint64_t device_id, std::uint64_t seq, std::uint64_t change, const Feed& feed,
                  std::uint8_t key_fill = 7) {
  const QuestionKey key = key_of(key_fill);
  FeedRecord r;
  r.device_id = device_id;
  r.seq = seq;
  r.change = change;
  const auto sealed = envelope::Sealed::make(key.bytes(), feed::feed_aad(kTeam, device_id, seq, key.key_id()),
                                             feed.to_plaintext().bytes());
  r.key_id = sealed->key_id;
  r.nonce = sealed->nonce;
  r.ciphertext = sealed->ciphertext;
  return r;
}

FeedRecord good(std::uint64_t device_id, std::string_view mac, std::uint64_t seq, std::uint64_t change) {
  return record(device_id, seq, change, feed_of(mac, seq));
}

// `change` is the list's own position, separate from the records' changes, so a page can hold a
// record beyond it.
FeedList page(std::vector<FeedRecord> records, std::uint64_t change, std::vector<std::uint64_t> present,
              bool more = false) {
  return FeedList{change, more, std::move(present), std::move(records)};
}

TEST(FeedReader, TheOtherMacsAreTrustedMacsOfTheTeamOtherThanThisOne) {
  auto c = context();
  // "Old" is a Mac without an id in this team; "Clone" has its own uuid but this computer's relay
  // id. Neither may appear, and neither may the phone.
  c.devices.push_back(device("00000000-0000-4000-8000-000000000004", "Old", TrustedDeviceKind::Mac, std::nullopt));
  c.devices.push_back(device("00000000-0000-4000-8000-000000000005", "Clone", TrustedDeviceKind::Mac, kOwnId));
  EXPECT_EQ(other_macs(c.devices, kTeam, kOwnUuid, kOwnId), (std::set<std::uint64_t>{kStudioId, kAirId}));
}

TEST(FeedReader, ReadsOnlyRecordsOfFormAndKey) {
  const auto c = context();
  auto bad_key_id = good(kStudioId, kStudio, 5, 1);
  bad_key_id.key_id = "ABCDEF0123456789";
  auto long_text = good(kStudioId, kStudio, 5, 1);
  // The appended text alone has the permitted length, so the sum is over the limit whatever the
  // feed's size.
  long_text.ciphertext.append(kMaxFeedCiphertext, 'A');
  auto tampered = good(kStudioId, kStudio, 5, 1);
  // The swap always changes the character, so the case cannot pass by chance with an intact text.
  tampered.ciphertext[3] = tampered.ciphertext[3] == 'A' ? 'B' : 'A';
  // Sealed as number 5 around a feed that says 6: the seal opens and only the comparison of the
  // two numbers fails.
  auto wrong_seq = record(kStudioId, 5, 1, feed_of(kStudio, 6));
  wrong_seq.seq = 5;

  struct Case {
    const char* name;
    FeedRecord record;
    std::optional<FeedStatus> status;  // none: ignored
    bool feed = false;
  };
  const std::vector<Case> cases = {
      {"readable", good(kStudioId, kStudio, 5, 1), std::nullopt, true},
      {"sequence 0", good(kStudioId, kStudio, 0, 1), std::nullopt},
      {"sequence past 2^53-1", good(kStudioId, kStudio, feed::kMaxSeq + 1, 1), std::nullopt},
      {"key id out of form", std::move(bad_key_id), std::nullopt},
      {"another key", record(kStudioId, 5, 1, feed_of(kStudio, 5), 8), FeedStatus::Unreadable},
      {"ciphertext too long", std::move(long_text), FeedStatus::Unreadable},
      {"seal broken", std::move(tampered), FeedStatus::Unreadable},
      {"feed names another seq", std::move(wrong_seq), FeedStatus::Malformed},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = read_feed(k.record, kTeam, &*c.key);
    if (k.feed) {
      ASSERT_TRUE(got && std::holds_alternative<Feed>(*got));
    } else if (!k.status) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got && std::holds_alternative<FeedStatus>(*got));
      EXPECT_EQ(std::get<FeedStatus>(*got), *k.status);
    }
  }
  // Without a key even a well-formed record is unreadable, not ignored.
  EXPECT_EQ(std::get<FeedStatus>(*read_feed(good(kStudioId, kStudio, 5, 1), kTeam, nullptr)), FeedStatus::Unreadable);
}

TEST(FeedReader, ShowsTrustedMacsOnlySkipsItsOwnAndMovesTheCursor) {
  const auto c = context();
  Reader r;
  r.look_at(other_macs(c.devices, kTeam, kOwnUuid, kOwnId));
  // The cursor ends at 30, the highest change among the records, although the list says 20 and
  // that record is this computer's own. The record from the Air's id is skipped because the vault
  // lists Studio's uuid under another id.
  const bool more = r.take(page({good(kOwnId, kOwnUuid, 9, 30), good(kStudioId, kStudio, 4, 10),
                                 good(kAirId, kStudio, 4, 11)},  // names Studio, sent from the Air's id
                                20, {kOwnId, kStudioId, kAirId}),
                           0, c, 500);
  EXPECT_FALSE(more);
  EXPECT_EQ(r.after, 30u) << "the own record's change still moves the cursor";
  const auto macs = r.macs(c);
  ASSERT_EQ(macs.size(), 1u);
  EXPECT_EQ(macs[0].device_id, kStudioId);
  EXPECT_EQ(macs[0].name, "Studio") << "the name comes from the vault, not the relay";
  EXPECT_EQ(macs[0].at, 500u);
  EXPECT_EQ(macs[0].status, FeedStatus::Fine);
}

// Feed 4 is read at 100; number 5, sealed with another key, fails at 200. The entry keeps feed 4
// and its time, while `status` and `failed_at` tell of the failure.
TEST(FeedReader, ANewerFeedThatFailsKeepsTheOlderOneMarked) {
  const auto c = context();
  Reader r;
  r.look_at({kStudioId, kAirId});
  r.take(page({good(kStudioId, kStudio, 4, 1)}, 1, {kStudioId}), 0, c, 100);
  r.take(page({record(kStudioId, 5, 2, feed_of(kStudio, 5), 8)}, 2, {kStudioId}), 1, c, 200);
  auto macs = r.macs(c);
  ASSERT_EQ(macs.size(), 1u);
  EXPECT_EQ(std::get<Feed>(macs[0].feed).seq, 4u);
  EXPECT_EQ(macs[0].at, 100u);
  EXPECT_EQ(macs[0].status, FeedStatus::Unreadable);
  EXPECT_EQ(r.shown.at(kStudioId).failed_at, 200u);

  // Number 6 beats the accepted 4; the failed 5 was never counted. The new entry replaces the old
  // one whole, which clears the failure.
  r.take(page({good(kStudioId, kStudio, 6, 3)}, 3, {kStudioId}), 2, c, 300);
  macs = r.macs(c);
  EXPECT_EQ(std::get<Feed>(macs[0].feed).seq, 6u);
  EXPECT_EQ(macs[0].status, FeedStatus::Fine);
  EXPECT_EQ(r.shown.at(kStudioId).failed_at, 0u);
}

TEST(FeedReader, AMacWhoseFirstFeedFailsCarriesTheProblemInPlaceOfTheFeed) {
  const auto c = context();
  Reader r;
  r.look_at({kStudioId, kAirId});
  // Opens as number 5 but holds a feed numbered 6, so it is malformed and not unreadable.
  auto broken = record(kAirId, 5, 1, feed_of(kAir, 6));
  broken.seq = 5;
  r.take(page({std::move(broken)}, 1, {kAirId}), 0, c, 50);
  const auto macs = r.macs(c);
  ASSERT_EQ(macs.size(), 1u);
  EXPECT_EQ(std::get<FeedStatus>(macs[0].feed), FeedStatus::Malformed);
  // The problem sits in `feed`; `status` speaks only of a newer failure on top of a feed, so it
  // stays `Fine`.
  EXPECT_EQ(macs[0].status, FeedStatus::Fine);
  EXPECT_EQ(macs[0].at, 50u);
}

TEST(FeedReader, ARestartedRelayNumberingReadsFromZeroAndKeepsTheMacsOnShow) {
  const auto c = context();
  Reader r;
  r.look_at({kStudioId});
  r.take(page({good(kStudioId, kStudio, 4, 40)}, 40, {kStudioId}), 0, c, 1);
  // The list stands at 3, behind the cursor 40. The empty `present` list of this page must not
  // clear the entries, because `take` returns before it gets there.
  EXPECT_TRUE(r.take(page({}, 3, {}), 40, c, 2));
  EXPECT_EQ(r.after, 0u);
  EXPECT_EQ(r.macs(c).size(), 1u);
}

TEST(FeedReader, AfterAResetTheSameFeedShowsAgainButAnOlderOneNever) {
  const auto c = context();
  Reader r;
  r.look_at({kStudioId});
  r.take(page({good(kStudioId, kStudio, 4, 1)}, 1, {kStudioId}), 0, c, 1);
  // Clears what is on show but not `seen`, which still holds 4 for Studio.
  r.reset(std::nullopt);
  r.look_at({kStudioId});
  // With nothing on show a feed needs at least the accepted number: 3 is below 4 and stays out,
  // while 4 below is let in again.
  r.take(page({good(kStudioId, kStudio, 3, 1)}, 1, {kStudioId}), 0, c, 2);
  EXPECT_TRUE(r.macs(c).empty());
  r.take(page({good(kStudioId, kStudio, 4, 2)}, 2, {kStudioId}), 1, c, 3);
  EXPECT_EQ(r.macs(c).size(), 1u);
}

TEST(FeedReader, MacsLeaveWithThePresentListAndNewcomersReadFromZero) {
  const auto c = context();
  Reader r;
  r.look_at({kStudioId});
  // The Air is shown although `look_at` named only Studio: `take` goes by the devices in the
  // context, not by `known`.
  r.take(page({good(kStudioId, kStudio, 4, 1), good(kAirId, kAir, 4, 2)}, 2, {kStudioId, kAirId}), 0, c, 1);
  EXPECT_EQ(r.macs(c).size(), 2u);
  // No records, but Studio is missing from `present`, and that alone removes it.
  r.take(page({}, 2, {kAirId}), 2, c, 2);
  ASSERT_EQ(r.macs(c).size(), 1u);
  EXPECT_EQ(r.macs(c)[0].name, "Air");

  r.look_at({kStudioId});
  EXPECT_EQ(r.after, 2u) << "no newcomer";
  // The Air was not in the previous set, so it counts as new again and the cursor falls from 2 to
  // 0.
  r.look_at({kStudioId, kAirId});
  EXPECT_EQ(r.after, 0u);
}

TEST(FeedReader, EarlyEmptyPollsSpaceOutAndFailuresBackOff) {
  Reader r;
  const auto t0 = BootClock::time_point{} + 1000s;
  std::vector<std::chrono::nanoseconds> spacing;
  for (int i = 0; i < 6; ++i) {
    r.retry_at.reset();
    // A 3 s poll with nothing new is early, so the spacing doubles from the 5 s start: 5, 10, 20,
    // 40, and then 60 in place of 80.
    note_poll(r, false, 3s, 2s, 5s, t0);
    spacing.push_back(*r.backoff);
    EXPECT_GE(*r.retry_at - t0, *r.backoff);
    // The jitter may lengthen a pause by up to a quarter and never shortens it, so the test checks
    // a range.
    EXPECT_LE(*r.retry_at - t0, *r.backoff * 5 / 4);
  }
  EXPECT_EQ(spacing, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  // 23 + 2 is above 24, so this poll is no longer early.
  note_poll(r, false, 23s, 2s, 5s, t0);
  EXPECT_FALSE(r.backoff) << "a poll held to its end clears the spacing";
  EXPECT_EQ(r.retry_at, t0) << "it lasted longer than the poll spacing";

  using Error = client::QuestionsError;
  r = Reader{};
  for (auto expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
    // A pause still set from the round before would win if it were longer, for instance between
    // the two 30 s rounds with their jitter, and hide the new one.
    r.retry_at.reset();
    note_failure(r, Error{Error::Unreachable{}}, 60s, t0);
    EXPECT_GE(*r.retry_at - t0, expected);
    EXPECT_LE(*r.retry_at - t0, std::chrono::milliseconds(expected) * 5 / 4);
  }
  r = Reader{};
  note_failure(r, Error{Error::Relay{404, "not_found"}}, 60s, t0);
  // A 404 has a fixed pause without jitter and does not count as a failure, so the exact value can
  // be compared.
  EXPECT_EQ(*r.retry_at - t0, 300s);
  EXPECT_EQ(r.failures, 0u);
  // The 60 s rate pause would end before the 300 s already set, so `retry_at` does not move.
  note_failure(r, Error{Error::Relay{429, "feed_rate"}}, 60s, t0);
  EXPECT_EQ(*r.retry_at - t0, 300s) << "a later pause stays";
  note_failure(r, Error{Error::Closed{}}, 60s, t0);
  EXPECT_EQ(r.failures, 0u);
}

}  // namespace
}  // namespace tovrel::questions::feed_reader
