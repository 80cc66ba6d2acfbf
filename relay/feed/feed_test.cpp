/*
 * Runs the feed's methods against an open test team with two members and three devices, then
 * checks both their answers and the rows left in the store. Writes get their time as an argument,
 * so gaps, expiries and the upkeep are tested to the second, while the reads use the real clock.
 * Some tests also set up rows by SQL, or change the in-memory `FeedState` directly, to reach
 * states that plain calls would not give. Change values and action seqs are compared as exact
 * numbers, so the order of calls within a test matters.
 */
#include "relay/feed/feed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/codec.hpp"
#include "relay/admin/revocations.hpp"
#include "relay/feed/polls.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::feed {
namespace {

using hub::testing::column;
using hub::testing::exec;

constexpr std::uint64_t kNow = 100000;
constexpr const char* kKey = "00112233445566aa";

// The fill byte lets two bodies of equal length differ, which the action ids and the settle bodies
// rely on.
std::string b64(std::size_t bytes, std::uint8_t fill = 7) {
  return tovrel::codec::base64url_encode(std::vector<std::uint8_t>(bytes, fill));
}

std::string action_id(std::uint8_t fill) { return b64(16, fill); }

// The owner ada with her laptop (1) and phone (2), and bob (member 2) with his tablet (3).
class Feed : public hub::testing::OpenTeam {
 protected:
  void SetUp() override {
    OpenTeam::SetUp();
    // A fatal assertion in the base SetUp returns only from that method, so without this check the
    // insert would run on a team that was not opened.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec(*team_->store(), kPhoneAndTablet));
  }

  static Caller caller(std::uint64_t member, std::uint64_t device) {
    // The callback takes the place of the check that `put_in` and `remove` make inside their
    // transactions. It succeeds for every caller, so a refusal in these tests comes from the
    // feed's own rules.
    return Caller{member, device, api::Role::member, [](Connection&, bool, std::uint64_t) -> RelayStatus { return {}; }};
  }
  static Caller laptop() { return caller(1, 1); }
  static Caller phone() { return caller(1, 2); }
  static Caller tablet() { return caller(2, 3); }

  static api::FeedPut entry(std::uint64_t seq, std::size_t bytes = 32) { return {1, seq, kKey, b64(12), b64(bytes)}; }
  static api::ActionPost action(std::uint8_t id, std::uint64_t to) {
    return {1, action_id(id), ids::DeviceId(to), kKey, b64(12), b64(40)};
  }
  static api::ActionSettle settled(std::string outcome = "applied", std::uint8_t fill = 5) {
    return {1, std::move(outcome), kKey, b64(12, fill), b64(20, fill)};
  }

  std::vector<std::string> rows(const std::string& sql) { return column(*team_->store(), sql); }
  // No row reads as an empty string, so a wrong query fails the comparison instead of reading past
  // the end.
  std::string one(const std::string& sql) {
    auto got = rows(sql);
    return got.empty() ? "" : got.front();
  }
  // The pattern leaves out the limit_reached rows, and the order by id gives the rows as they were
  // written.
  std::vector<std::string> audit_actions() { return rows("SELECT action FROM audit WHERE action LIKE 'feed%' ORDER BY id"); }
};

// Success reads as an empty string, so a table of cases can hold accepted and refused calls in one
// column.
std::string code_of(const RelayResult<Json>& answer) { return answer ? "" : answer.error().code; }
std::string message_of(const RelayResult<Json>& answer) { return answer ? "" : answer.error().message; }

TEST_F(Feed, AWriteIsCheckedInOrderAndABadOneStoresNothing) {
  struct Case {
    const char* what;
    api::FeedPut put;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"another version", {2, 1, kKey, b64(12), b64(1)}, "invalid_request", "This relay speaks version 1 (`v`: 1)."},
      {"seq 0", {1, 0, kKey, b64(12), b64(1)}, "invalid_request", "The seq is from 1 to 2^53 - 1."},
      {"seq past 2^53 - 1", {1, kMaxSeq + 1, kKey, b64(12), b64(1)}, "invalid_request", "The seq is from 1 to 2^53 - 1."},
      {"an upper-case key id", {1, 1, "00112233445566AA", b64(12), b64(1)}, "invalid_request",
       "The key_id is 16 lowercase hex characters."},
      {"a short nonce", {1, 1, kKey, b64(11), b64(1)}, "invalid_request", "The nonce is 12 bytes, base64url."},
      {"an empty ciphertext", {1, 1, kKey, b64(12), ""}, "invalid_request", "The ciphertext is base64url and not empty."},
      {"one byte over", {1, 1, kKey, b64(12), b64(kEntryBytes + 1)}, "payload_too_large",
       "The ciphertext is larger than 262144 bytes."},
  };
  // Each case spoils one field and keeps the others valid, so code and message belong to that
  // field alone.
  for (const auto& c : cases) {
    auto answer = put(*team_, laptop(), c.put, kNow);
    EXPECT_EQ(code_of(answer), c.code) << c.what;
    EXPECT_EQ(message_of(answer), c.message) << c.what;
  }
  EXPECT_EQ(one("SELECT count(*) FROM feed"), "0");
  // The counter standing at 0 shows that the refusals took no change value either.
  EXPECT_EQ(one("SELECT feed_change FROM team"), "0");
}

TEST_F(Feed, WritesMustGrowTheirSeqAndComeTenSecondsApartAlsoAfterARestart) {
  auto first = put(*team_, laptop(), entry(5), kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->dump(), R"({"change":1,"device_id":1,"seq":5,"updated_at":100000})");

  // A minute later the gap is long over, so only the equal seq can be the reason for the refusal.
  auto same = put(*team_, laptop(), entry(5), kNow + 60);
  EXPECT_EQ(code_of(same), "seq_not_newer");
  EXPECT_EQ(message_of(same), "The relay has a feed of this device with seq 5.");
  // The seq is newer here and the time is one second short: 100009 is before 100000 + 10.
  auto soon = put(*team_, laptop(), entry(6), kNow + 9);
  EXPECT_EQ(code_of(soon), "feed_limit");
  EXPECT_EQ(message_of(soon), "This device sent a feed less than 10 seconds ago; send the next one at 100010.");
  auto later = put(*team_, laptop(), entry(6), kNow + 10);
  ASSERT_TRUE(later) << later.error().message;
  // The second stored write gets 2, so the two refusals between the writes used no value.
  EXPECT_EQ((*later)["change"], 2);

  // A device this relay has no memory of is held to the stored time.
  ASSERT_TRUE(exec(*team_->store(),
                   "INSERT INTO feed (device_id, member_id, seq, key_id, nonce, ciphertext, change_seq, created_at, "
                   "updated_at) VALUES (2, 1, 1, 'k', x'00', x'00', 0, 1, 100005)"));
  // The phone has not written through `put`, so only the stored 100005 counts: the gap ends at
  // 100015 and the write comes at 100014.
  EXPECT_EQ(message_of(put(*team_, phone(), entry(2), kNow + 14)),
            "This device sent a feed less than 10 seconds ago; send the next one at 100015.");
  // The overwrite moved seq and `updated_at` but kept the first `created_at`.
  EXPECT_EQ(one("SELECT seq || ':' || created_at || ':' || updated_at FROM feed WHERE device_id = 1"),
            "6:100000:100010");
  // One row only: the overwrite is not a start, and the phone's entry came by SQL.
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"feed_started"});
}

TEST_F(Feed, AMembersEntriesHoldThreeQuartersOfTheTeamsBytesOnceTheTeamHasMembers) {
  struct Case {
    std::uint64_t members;
    std::string second;  // the refusal of the phone's 400 bytes after the laptop's 400
  };
  const Case cases[] = {{1, ""}, {2, "The team's member_feed_bytes limit is reached."}};
  for (const auto& c : cases) {
    ASSERT_TRUE(exec(*team_->store(), "DELETE FROM feed"));
    // The rows alone are not enough to begin afresh. The remembered times of the last round would
    // refuse the writes at the same `kNow`.
    state_of(*team_).last_write.clear();
    auto limits = team_->limits();
    limits.feed_bytes = 1000;
    limits.members = c.members;
    team_->set_limits(limits);
    ASSERT_TRUE(put(*team_, laptop(), entry(1, 400), kNow));
    // With one member the share is the whole 1000 and 400 + 400 fits. With two it is 750, so 800
    // is too much.
    EXPECT_EQ(message_of(put(*team_, phone(), entry(1, 400), kNow)), c.second) << c.members;
    // In the first round the tablet's 300 would bring the team to 1100, over its 1000. In the
    // second the phone's entry was refused, so the team holds only 400 and the tablet fits.
    EXPECT_EQ(message_of(put(*team_, tablet(), entry(1, 300), kNow)),
              c.second.empty() ? "The team's feed_bytes limit is reached." : "")
        << c.members;
  }
  EXPECT_EQ(rows("SELECT detail FROM audit WHERE action = 'limit_reached' ORDER BY id"),
            (std::vector<std::string>{R"({"limit":"feed_bytes"})", R"({"limit":"member_feed_bytes"})"}));
}

TEST_F(Feed, AMemberReadsOnlyItsOwnDevicesEntriesInPagesOfAboutOneMebibyte) {
  ASSERT_TRUE(exec(*team_->store(),
                   "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'pad', x'04', 1);"
                   "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'watch', x'05', 1)"));
  // Three whole entries bring a page's text past 1 MiB.
  for (std::uint64_t device : {1, 2, 4, 5}) ASSERT_TRUE(put(*team_, caller(1, device), entry(1, kEntryBytes), kNow));
  // This fifth write raises the team's counter to 5, but the entry belongs to bob and must not
  // show up in ada's list.
  ASSERT_TRUE(put(*team_, tablet(), entry(1, 10), kNow));

  auto page = list(*team_, phone(), 0, 0, false);
  ASSERT_TRUE(page) << page.error().message;
  // The counter counts bob's write too, though none of ada's entries has the value 5.
  EXPECT_EQ(page->change, 5);
  EXPECT_EQ(page->present,
            (std::vector<std::uint64_t>{1, 2, 4, 5}));
  // Three entries come to 1048578 characters, over the limit of 1048575, and the fourth is left
  // for the next page.
  ASSERT_EQ(page->feeds.size(), 3);
  EXPECT_EQ(page->feeds[0].device_name, "laptop");
  EXPECT_TRUE(page->more);

  // The cursor is the change of the last entry received, here 3. Going on from `page->change`,
  // which is 5, would skip the watch's entry with the value 4.
  auto rest = list(*team_, phone(), page->feeds[2].change, 0, false);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->feeds.size(), 1);
  EXPECT_EQ(rest->feeds[0].device_name, "watch");
  EXPECT_FALSE(rest->more);

  auto bobs = list(*team_, tablet(), 0, 0, false);
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->feeds.size(), 1);
  EXPECT_EQ(bobs->feeds[0].device_id, 3u);
  EXPECT_EQ(bobs->present, std::vector<std::uint64_t>{3});
}

TEST_F(Feed, AWaitingReadWakesOnAWriteAndHoldsTheDevicesOnlySeat) {
  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow));
  RelayResult<api::FeedList> waited = tovrel::fail("relay_error", "not read");
  // The counter stands at 1 and so does `since`, so there is nothing to answer with and the poll
  // waits. The main thread goes on only when it sees the seat taken.
  std::thread poll([&] { waited = list(*team_, phone(), 1, 25, true); });
  while (state_of(*team_).seats.load() == 0) std::this_thread::yield();

  // The same device's second poll finds the seat taken and answers at once.
  auto second = list(*team_, phone(), 1, 25, true);
  ASSERT_TRUE(second) << second.error().message;
  // The write comes later in the test, so an empty list here means that the call answered without
  // waiting for it.
  EXPECT_TRUE(second->feeds.empty());

  // Ten seconds on, so that the gap does not refuse the write that has to wake the poll.
  ASSERT_TRUE(put(*team_, laptop(), entry(2), kNow + 10));
  // The thread assigns `waited`, so it may be read only after the join.
  poll.join();
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_EQ(waited->feeds.size(), 1);
  EXPECT_EQ(waited->feeds[0].seq, 2);
  EXPECT_EQ(state_of(*team_).seats.load(), 0);
  // The member's count is erased when it falls to nothing, not kept as a zero, so the map does not
  // grow with members that once polled.
  EXPECT_TRUE(state_of(*team_).member_seats.empty());
}

TEST_F(Feed, SeatsAreBoundedByLaneByMemberAndByTeamAndComeBackWhenDropped) {
  // With 16 seats: the entry lane holds 8, the status lane 4, and ada may hold 16 less the
  // one other member with an entry.
  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow));
  ASSERT_TRUE(put(*team_, tablet(), entry(1), kNow));
  std::vector<MemberSeat> held;
  const auto take = [&](const Caller& who, Lane lane) {
    auto seat = MemberSeat::take(*team_, who, lane);
    // The seat moves into `held` to stay taken; a dropped one would be free again at once. Moving
    // the value out does not change what `has_value` answers below.
    if (seat) held.push_back(std::move(*seat));
    return seat.has_value();
  };
  struct Case {
    const char* what;
    Lane lane;
    int granted;
  };
  // The seats of one lane stay held while the next is tried. After 4 and 8 the phone has 12, so
  // the action lane can give only 3 more before ada's share of 15 is full.
  const Case cases[] = {
      {"the status lane", Lane::status, 4},
      {"the entry lane", Lane::list, 8},
      {"the action lane, up to ada's share", Lane::actions, 3},
  };
  for (const auto& c : cases) {
    int granted = 0;
    while (granted < 20 && take(phone(), c.lane)) ++granted;
    EXPECT_EQ(granted, c.granted) << c.what;
  }
  EXPECT_TRUE(take(tablet(), Lane::actions));  // the team's sixteenth seat
  // All 16 seats are taken now, so bob is refused although he holds only one.
  EXPECT_FALSE(take(tablet(), Lane::actions));
  // Destroying the seats must bring back the team's count and the members' counts, and the last
  // line shows that a lane is open again as well.
  held.clear();
  EXPECT_EQ(state_of(*team_).seats.load(), 0);
  EXPECT_TRUE(state_of(*team_).member_seats.empty());
  EXPECT_TRUE(take(phone(), Lane::status));
}

TEST_F(Feed, ReadsAreHeldToTwoInFlightAndSixteenMebibytesAMinute) {
  const auto now = now_unix();
  {
    // Both tickets live to the end of the block, so the one that `list` takes for the same device
    // is the third.
    auto one_read = ReadTicket::take(*team_, 2, now);
    auto two_reads = ReadTicket::take(*team_, 2, now);
    ASSERT_TRUE(one_read && two_reads);
    auto third = list(*team_, phone(), 0, 0, false);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "This device has 2 feed reads in flight. Wait for one to end.");
  }
  {
    std::lock_guard lock(state_of(*team_).reads_mutex);
    // Sets the minute's bytes one past the point where the reserve still fits under the limit,
    // which saves reading megabytes first. In flight is 0, so the other limit cannot be what
    // refuses.
    state_of(*team_).reads[2] = {now / 60, ReadTicket::kPerMinute - ReadTicket::kReserve + 1, 0};
  }
  auto over = list(*team_, phone(), 0, 0, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "feed_rate");
  // The time named is the start of the next minute: for a clock at 125 that is (2 + 1) * 60 = 180.
  EXPECT_EQ(over.error().message,
            fmt::format("This device read 16 MiB of feeds this minute. Read again at {}.", (now / 60 + 1) * 60));
  // The budget belongs to a device, so the laptop still reads while the phone of the same member
  // is held back.
  EXPECT_TRUE(list(*team_, laptop(), 0, 0, false));
}

TEST_F(Feed, ADeleteClosesTheActionsWaitingForTheDeviceAndWithoutAnEntryChangesNothing) {
  // With no entry the answer carries the counter as it stands, still 0, and no error.
  auto none = remove(*team_, phone(), kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"change":0,"device_id":2})");

  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow));
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(post_action(*team_, laptop(), action(1, 2), kNow));
  auto gone = remove(*team_, phone(), kNow + 5);
  ASSERT_TRUE(gone);
  // The two writes took 1 and 2, and the removal takes 3, so readers see it as a change.
  EXPECT_EQ(gone->dump(), R"({"change":3,"device_id":2})");
  // The expiry moved from 100300 to the time of the delete, so the row shows when the action
  // really closed.
  EXPECT_EQ(one("SELECT state || ':' || expires_at FROM feed_action"), "expired:100005");
  EXPECT_EQ(one("SELECT count(*) FROM feed WHERE device_id = 2"), "0");
  // The phone starts again with any seq.
  EXPECT_TRUE(put(*team_, phone(), entry(1), kNow + 20));
}

TEST_F(Feed, AFlipWithinTheHourIsAuditedOnlyWhenItLasts) {
  // Start, delete five minutes later, start again: one row only.
  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow));
  // 300 seconds after the audited start the delete is deferred. The start that follows matches the
  // last audited kind and takes the flag back.
  ASSERT_TRUE(remove(*team_, laptop(), kNow + 300));
  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow + 600));
  // The hour is over at this pass, but no flag is left, so nothing is added.
  ASSERT_TRUE(maintenance(*team_, kNow + 4000));
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"feed_started"});

  // Start, delete five minutes later and stay deleted: the first pass an hour after writes it.
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(remove(*team_, phone(), kNow + 300));
  // One second early: the record of 100000 falls due at 103600.
  ASSERT_TRUE(maintenance(*team_, kNow + 3599));
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"feed_started", "feed_started"}));
  ASSERT_TRUE(maintenance(*team_, kNow + 3600));
  // A second pass adds nothing, because the first one stored feed_deleted as the last audited kind
  // and cleared the flag.
  ASSERT_TRUE(maintenance(*team_, kNow + 3700));
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"feed_started", "feed_started", "feed_deleted"}));
  // The row written late has the same detail as one written at the time of the delete.
  EXPECT_EQ(rows("SELECT detail FROM audit WHERE action = 'feed_deleted'"),
            std::vector<std::string>{R"({"device_id":2,"reason":"deleted"})"});
}

TEST_F(Feed, AnActionGoesOnlyToAnotherLiveDeviceOfTheSendersMemberThatHasAFeed) {
  ASSERT_TRUE(exec(*team_->store(),
                   "INSERT INTO device (member_id, name, public_key, created_at, revoked_at) VALUES (1, 'old', x'04', "
                   "1, 5)"));  // device 4
  // Even the revoked device and bob's tablet get a feed row, so their refusals cannot come from a
  // missing entry. The tablet's row names member 1 on purpose of the setup, and the action is
  // still not routed.
  for (auto device : {1, 2, 3, 4}) {
    ASSERT_TRUE(exec(*team_->store(),
                     fmt::format("INSERT INTO feed (device_id, member_id, seq, key_id, nonce, ciphertext, change_seq, "
                                 "created_at, updated_at) VALUES ({}, 1, 1, 'k', x'00', x'00', 0, 1, 1)",
                                 device)));
  }
  // This device becomes number 5 and is the only known one without an entry, which sets not_found
  // apart from not_routed.
  ASSERT_TRUE(exec(*team_->store(), "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'new', x'05', 1)"));
  struct Case {
    const char* what;
    std::uint64_t to;
    std::string code;
  };
  const Case cases[] = {
      {"itself", 1, "not_routed"},
      {"another member's device", 3, "not_routed"},
      {"a revoked device", 4, "not_routed"},
      {"a device without a feed", 5, "not_found"},
      {"an unknown device", 99, "not_routed"},
  };
  for (const auto& c : cases) {
    // The same action id serves for each case and for the accepted post below, which works only if
    // a refused post does not store it.
    EXPECT_EQ(code_of(post_action(*team_, laptop(), action(1, c.to), kNow)), c.code) << c.what;
  }
  EXPECT_EQ(one("SELECT count(*) FROM feed_action"), "0");
  EXPECT_EQ(one("SELECT feed_action_seq FROM team"), "0");

  auto sent = post_action(*team_, laptop(), action(1, 2), kNow);
  ASSERT_TRUE(sent) << sent.error().message;
  // The seq is 1, so the refusals took no number, and the expiry is the post time plus
  // `kActionLife`, 300 seconds.
  EXPECT_EQ(sent->dump(), fmt::format(R"({{"action_id":"{}","created_at":100000,"expires_at":100300,"seq":1}})",
                                      action_id(1)));
  ASSERT_TRUE(settle(*team_, phone(), action_id(1), settled(), kNow + 1));
  // Settling does not free the id: the row remains, and a second action under that id is refused.
  auto again = post_action(*team_, laptop(), action(1, 2), kNow + 2);
  EXPECT_EQ(message_of(again), "An action with this action_id exists in the team.");
}

TEST_F(Feed, TheOpenActionLimitsNameTheFirstOneReached) {
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(exec(*team_->store(), "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'pad', x'05', 1)"));
  const Caller pad = caller(1, 4);
  // Ten open actions are what one sending device may have. The actions from the pad go to the same
  // phone and still pass, so the count goes by sender and not by receiver.
  for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(post_action(*team_, laptop(), action(i, 2), kNow));
  auto eleventh = post_action(*team_, laptop(), action(10, 2), kNow);
  EXPECT_EQ(code_of(eleventh), "too_many_actions");
  EXPECT_EQ(message_of(eleventh), "The team's device_open_feed_actions limit is reached.");
  // With one member it may hold 20 open actions; with two or more, 15.
  for (std::uint8_t i = 11; i < 16; ++i) ASSERT_TRUE(post_action(*team_, pad, action(i, 2), kNow));
  // Laptop and pad hold 10 + 5 = 15 together. The pad has only 5 of its own, so it is the member's
  // limit that is named.
  EXPECT_EQ(message_of(post_action(*team_, pad, action(16, 2), kNow)),
            "The team's member_open_feed_actions limit is reached.");
  auto limits = team_->limits();
  limits.members = 1;
  team_->set_limits(limits);
  // The count is still 15, but alone in the team the member may go up to 20, so the same kind of
  // post passes.
  EXPECT_TRUE(post_action(*team_, pad, action(17, 2), kNow));
  // Each limit left one row, written although the post itself was refused.
  EXPECT_EQ(rows("SELECT detail FROM audit WHERE action = 'limit_reached' ORDER BY id"),
            (std::vector<std::string>{R"({"limit":"device_open_feed_actions"})",
                                      R"({"limit":"member_open_feed_actions"})"}));
}

TEST_F(Feed, TheSenderWatchesTheStatusAndTheReceiverSettlesOnce) {
  // The reads run on the relay clock.
  const std::uint64_t now = now_unix();
  ASSERT_TRUE(put(*team_, phone(), entry(1), now));
  ASSERT_TRUE(post_action(*team_, laptop(), action(1, 2), now));

  auto listed = actions(*team_, phone(), 0, 0, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->actions.size(), 1);
  EXPECT_EQ(listed->actions[0].from_device_id, 1u);
  auto ahead = actions(*team_, phone(), 5, 25, true);  // a cursor past the counter answers at once
  ASSERT_TRUE(ahead);
  // The answer carries the true counter, from which a reader with a cursor too far ahead can
  // correct itself.
  EXPECT_EQ(ahead->seq, 1);
  EXPECT_TRUE(ahead->actions.empty());

  // Only the sending device may watch an action. The receiver gets the same answer as for an
  // unknown id, and so does the sender that tries to settle.
  auto receivers = status(*team_, phone(), action_id(1), 0, false);
  ASSERT_FALSE(receivers);
  EXPECT_EQ(receivers.error().message, "No such action.");
  EXPECT_EQ(message_of(settle(*team_, laptop(), action_id(1), settled(), now + 1)), "No such action.");
  auto open = status(*team_, laptop(), action_id(1), 0, false);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->state, "open");

  auto done = settle(*team_, phone(), action_id(1), settled(), now + 5);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->dump(), fmt::format(R"({{"action_id":"{}","outcome":"applied","settled_at":{},"state":"settled"}})",
                                      action_id(1), now + 5));
  const auto woken = team_->notifier().version();
  // The same body again counts as a retry: it gets the first settle time back, not the later one,
  // and wakes no poll.
  auto repeated = settle(*team_, phone(), action_id(1), settled(), now + 50);
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["settled_at"], now + 5);
  EXPECT_EQ(team_->notifier().version(), woken);
  // Another outcome makes the body differ, and then the first settle stands and the call is
  // refused.
  EXPECT_EQ(message_of(settle(*team_, phone(), action_id(1), settled("refused"), now + 50)),
            "The action is already settled with another body.");

  // The call may wait 25 seconds but the action is already settled, so there is no change left to
  // wait for.
  auto seen = status(*team_, laptop(), action_id(1), 25, true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(api::to_value(*seen)["settle"],
            (Json{{"ciphertext", b64(20, 5)}, {"key_id", kKey}, {"nonce", b64(12, 5)}}));
  EXPECT_EQ(*seen->outcome, "applied");
  EXPECT_TRUE(actions(*team_, phone(), 0, 0, false)->actions.empty());
  // The repeated and the refused settle left no rows of their own.
  EXPECT_EQ(rows("SELECT actor || ' ' || action FROM audit WHERE action LIKE 'feed_action%' ORDER BY id"),
            (std::vector<std::string>{"member:1 feed_action_posted", "member:1 feed_action_settled"}));
}

TEST_F(Feed, AnActionPastItsExpiryReadsExpiredBeforeTheUpkeepAndCannotBeSettled) {
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(post_action(*team_, laptop(), action(1, 2), kNow));
  // The expiry second itself is already too late: the action ends at 100000 + 300.
  EXPECT_EQ(message_of(settle(*team_, phone(), action_id(1), settled(), kNow + 300)), "The action has expired.");
  // The refused settle does not touch the row. Its stored state stays open until the upkeep, and
  // reads work out the expiry from the time.
  EXPECT_EQ(one("SELECT state FROM feed_action"), "open");
  auto shown = status(*team_, laptop(), action_id(1), 0, false);  // read on the relay clock, long past kNow
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "expired");
}

TEST_F(Feed, RevokingADeviceDropsItsEntryAndTheActionsToAndFromItAtOnce) {
  ASSERT_TRUE(put(*team_, laptop(), entry(1), kNow));
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(post_action(*team_, laptop(), action(1, 2), kNow));
  // One action to the phone and one from it, since a revocation has to close both directions.
  ASSERT_TRUE(post_action(*team_, phone(), action(2, 1), kNow));
  ASSERT_TRUE(exec(*team_->store(), "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'pad', x'05', 1)"));

  auto dropped = team_->store()->tx([&](Connection& conn) {
    return admin::drop_device_feeds(*team_, conn, {2}, "member:1", "device_revoked", kNow + 5);
  });
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(rows("SELECT state || ':' || expires_at FROM feed_action ORDER BY seq"),
            (std::vector<std::string>{"expired:100005", "expired:100005"}));
  // The two writes took 1 and 2, and the drop of the entry took 3.
  EXPECT_EQ(one("SELECT feed_change FROM team"), "3");
  // The actor and the reason are those handed to the call, and the row is written at once without
  // the debounce of a plain delete.
  EXPECT_EQ(rows("SELECT actor || ' ' || detail FROM audit WHERE action = 'feed_deleted'"),
            std::vector<std::string>{R"(member:1 {"device_id":2,"reason":"device_revoked"})"});

  // A device without an entry: its actions still close, the change and the log stay.
  ASSERT_TRUE(exec(*team_->store(),
                   "INSERT INTO feed_action (action_id, seq, from_device, to_device, member_id, key_id, nonce, "
                   "ciphertext, created_at, expires_at, state) VALUES ('x', 9, 4, 1, 1, 'k', x'00', x'00', 100000, "
                   "100300, 'open')"));
  ASSERT_TRUE(team_->store()->tx([&](Connection& conn) {
    return admin::drop_device_feeds(*team_, conn, {4}, "member:1", "device_revoked", kNow + 6);
  }));
  EXPECT_EQ(one("SELECT state FROM feed_action WHERE action_id = 'x'"), "expired");
  // The change value stays at 3, because device 4 had no entry to remove and readers of the feed
  // have nothing new to see.
  EXPECT_EQ(one("SELECT feed_change FROM team"), "3");
  EXPECT_EQ(one("SELECT count(*) FROM audit WHERE action = 'feed_deleted'"), "1");
}

TEST_F(Feed, TheUpkeepExpiresScrubsAndDeletesOnItsClock) {
  ASSERT_TRUE(put(*team_, phone(), entry(1), kNow));
  ASSERT_TRUE(post_action(*team_, laptop(), action(1, 2), kNow));
  ASSERT_TRUE(post_action(*team_, laptop(), action(2, 2), kNow));
  ASSERT_TRUE(settle(*team_, phone(), action_id(2), settled(), kNow + 10));

  // The open action has just reached its expiry and changes state, while both still keep their
  // bodies.
  ASSERT_TRUE(maintenance(*team_, kNow + 300));
  EXPECT_EQ(rows("SELECT state || ':' || length(ciphertext) || ':' || coalesce(length(settle_ciphertext), '-') FROM "
                 "feed_action ORDER BY seq"),
            (std::vector<std::string>{"expired:40:-", "settled:40:20"}));
  // The second action was settled at +10, so this pass is one second short of 600 after it, and
  // nothing is emptied yet.
  ASSERT_TRUE(maintenance(*team_, kNow + 609));
  EXPECT_EQ(rows("SELECT length(ciphertext) || ':' || coalesce(length(settle_ciphertext), '-') FROM feed_action "
                 "ORDER BY seq"),
            (std::vector<std::string>{"40:-", "40:20"}));
  // Now 600 seconds have passed since the expiry at +300 too. The bodies are emptied but the rows
  // stay, and the dash shows that a settle body is NULL and not an empty blob.
  ASSERT_TRUE(maintenance(*team_, kNow + 900));
  EXPECT_EQ(rows("SELECT length(ciphertext) || ':' || length(nonce) || ':' || coalesce(length(settle_ciphertext), '-') "
                 "FROM feed_action ORDER BY seq"),
            (std::vector<std::string>{"0:0:-", "0:0:-"}));
  // A day after the posts the rows themselves are deleted.
  ASSERT_TRUE(maintenance(*team_, kNow + 86400));
  EXPECT_EQ(one("SELECT count(*) FROM feed_action"), "0");

  // An entry not written for 30 days goes, closing the actions to it, without a row in the log.
  ASSERT_TRUE(post_action(*team_, laptop(), action(3, 2), kNow + 2592000 - 100));
  const auto before = team_->notifier().version();
  // 2592000 seconds are 30 days since the entry's only write.
  ASSERT_TRUE(maintenance(*team_, kNow + 2592000));
  EXPECT_EQ(one("SELECT count(*) FROM feed"), "0");
  // The action was posted 100 seconds before and would have run for 200 more, so it was closed by
  // the loss of the entry and not by its own time.
  EXPECT_EQ(one("SELECT state FROM feed_action"), "expired");
  // The write took 1 and the deletion by the upkeep 2, so a waiting reader learns that the entry
  // is gone.
  EXPECT_EQ(one("SELECT feed_change FROM team"), "2");
  EXPECT_GT(team_->notifier().version(), before);
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"feed_started", "feed_action_posted", "feed_action_posted",
                                                       "feed_action_settled", "feed_action_posted"}));
}

}  // namespace
}  // namespace tovrel_relay::server::feed
