/*
 * Checks the card plan with plain values and a fixed time, without a node or a window. A table
 * runs one plan per case and compares the posted cards, the ends and the ids left in the map. The
 * other tests cover the name limit, up to acceptance by a real ConnectLane, and the expiry check
 * that triggers a plan.
 */
#include "app/desktop_app/connect_cards.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::connect_cards {
namespace {

namespace qc = questions::connect;
using Reported = std::vector<std::pair<std::string, node::ConnectEnd>>;

// A fixed now lets the cases place expiries exactly on it or past it.
constexpr std::uint64_t kNow = 1'800'000'000;

// The cases vary the id, expiry and name; the other fields are filled so that the card made from
// the request is valid.
node::backend::PendingConnect request(std::string id, std::uint64_t expires_at, std::string name = "Claude") {
  node::backend::PendingConnect r;
  r.id = std::move(id);
  r.client_id = "c-" + r.id;
  r.client_name = std::move(name);
  r.match_code = "K7Q2";
  r.expires_at = expires_at;
  r.redirect_uri = "https://app.example/cb";
  return r;
}

TEST(ConnectCards, EachWaitingRequestIsPostedOnceAndACardWhoseRequestStoppedWaitingEndsWithItsReason) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint64_t> posted;
    std::vector<node::backend::PendingConnect> pending;
    Reported reported;
    std::vector<std::string> posts;
    std::vector<Ended> ends;
    std::vector<std::string> kept;
  };
  // The expiry cases sit on the boundary: r1 with expiry kNow is expired, since equal counts,
  // while kNow + 300 has time left and so ends as withdrawn. The report in the allowed case
  // overrides that, and the empty map afterwards shows the entry is gone.
  const std::vector<Case> cases = {
      {"a new request is posted", {}, {request("r1", kNow + 300)}, {}, {"r1"}, {}, {"r1"}},
      {"a posted one is not posted again", {{"r1", kNow + 300}}, {request("r1", kNow + 300)}, {}, {}, {}, {"r1"}},
      {"a request the client withdrew ends as withdrawn", {{"r1", kNow + 300}}, {}, {}, {}, {{"r1", qc::kWithdrawn}}, {}},
      {"one past its expiry ends as expired", {{"r1", kNow}}, {}, {}, {}, {{"r1", qc::kExpired}}, {}},
      {"one allowed here ends as allowed, once",
       {{"r1", kNow + 300}}, {}, {{"r1", node::ConnectEnd::approved}}, {}, {{"r1", qc::kAllowedHere}}, {}},
      {"one denied here that was never posted still ends", {}, {}, {{"r9", node::ConnectEnd::denied}}, {},
       {{"r9", qc::kDeniedHere}}, {}},
      {"the others stay while one goes",
       {{"r1", kNow + 300}, {"r2", kNow + 300}}, {request("r2", kNow + 300), request("r3", kNow + 600)}, {},
       {"r3"}, {{"r1", qc::kWithdrawn}}, {"r2", "r3"}},
  };
  // Each case is copied because plan changes its posted map, which is then read for the kept ids.
  // The map yields them in id order, so the expected lists are sorted.
  for (auto c : cases) {
    const auto planned = plan(c.posted, c.pending, c.reported, "deskA", kNow);
    std::vector<std::string> posts;
    for (const auto& card : planned.post) posts.push_back(card.id);
    EXPECT_EQ(posts, c.posts) << c.name;
    EXPECT_EQ(planned.end, c.ends) << c.name;
    std::vector<std::string> kept;
    for (const auto& [id, expiry] : c.posted) kept.push_back(id);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A card with a name over 64 bytes is refused by the worker, so the phone would never see the
// request: both names are cut at a character boundary and trimmed before they go.
TEST(ConnectCards, LongNamesAreCutAtACharacterBoundaryAndTheCardIsAccepted) {
  const std::string mac = std::string(62, 'a') + "\u00e9\u00e9";  // 66 bytes; the second é crosses 64
  const std::string client = std::string(63, 'c') + " d";  // 65 bytes; the cut ends on the space
  std::map<std::string, std::uint64_t> posted;
  const std::vector<node::backend::PendingConnect> pending = {request("r1", kNow + 300, client)};
  const auto planned = plan(posted, pending, {}, mac, kNow);
  ASSERT_EQ(planned.post.size(), 1u);
  // The 62 letters and one two-byte character fill the 64 bytes exactly, so the first é stays
  // whole and the second is dropped.
  EXPECT_EQ(planned.post[0].mac_name, std::string(62, 'a') + "\u00e9");
  EXPECT_EQ(planned.post[0].client_name, std::string(63, 'c')) << "cut at 64 bytes, then trimmed";
  EXPECT_TRUE(planned.post[0].wire().valid());
  EXPECT_EQ(planned.post[0].redirect_host, std::optional<std::string>("app.example"));

  // Beyond the card's own validity, the lane itself must take it, since a refused card would not
  // reach the phone.
  qc::ConnectLane lane;
  EXPECT_EQ(lane.post(planned.post[0], kNow), qc::Posted::Queued);
}

TEST(ConnectCards, AnExpiryThatPassedAsksForAPlanWithoutAChangeOfTheNodesList) {
  // One second left is not expired. In the next line r2, whose expiry equals now, is enough
  // although r1 still has time.
  EXPECT_FALSE(any_expired({{"r1", kNow + 1}}, kNow));
  EXPECT_TRUE(any_expired({{"r1", kNow + 1}, {"r2", kNow}}, kNow));
}

}  // namespace
}  // namespace tovrel::desktop::connect_cards
