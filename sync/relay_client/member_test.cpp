// The questions-team member against a relay on loopback that signs devices in and answers
// the questions routes as the test says.
#include "sync/relay_client/member.hpp"

#include <gtest/gtest.h>

#include "common/pin.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"

namespace tovrel::sync::relay::member {
namespace {

using questions::client::MemberFailure;
using testing::kTeam;

// The relay is made anew for each test, so its request counters start at zero, and it outlives the
// member a test body holds.
class QuestionsMember : public ::testing::Test {
 protected:
  std::shared_ptr<Member> member() {
    auto key = relay_crypto::DeviceKey::generate();
    // Device number 4 is what the device_id() check below expects.
    auto made = Member::with_url(relay_.url(), kTeam, 4, key->pkcs8().clone());
    EXPECT_TRUE(made);
    return *made;
  }
  testing::SignInRelay relay_;
};

TEST_F(QuestionsMember, GivesTheRelaysResultAndNamesEachFailureKind) {
  std::vector<std::string> seen;
  // `status` and `answer` are captured by reference, so assigning to them between calls changes
  // what the relay says next.
  std::uint16_t status = 200;
  std::string answer = R"({"ok":true,"result":{"questions":[]}})";
  relay_.other = [&](testing::plain::Request& request) {
    seen.push_back(std::string(request.method().as_str()) + " " + request.target());
    return testing::answer_with(status, answer);
  };
  auto m = member();
  auto listed = m->call_until("GET", "/v1/questions", std::nullopt, std::chrono::seconds(0), nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["questions"], json::Json::array());
  auto posted = m->call_until("POST", "/v1/questions", json::Json{{"qid", "q1"}}, std::chrono::seconds(60), nullptr);
  ASSERT_TRUE(posted);
  // Exactly two entries: the sign-in requests made before the first call do not pass through
  // `other`.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/questions", "POST /v1/questions"}));
  EXPECT_EQ(m->device_id(), 4u);

  status = 404;
  answer = R"({"ok":false,"error":{"code":"not_found","message":"none"}})";
  // An answer with an error status still comes from the relay, so the failure is a Status carrying
  // both the HTTP status and the code from the body.
  auto missing = m->call_until("GET", "/v1/questions/q2", std::nullopt, std::chrono::seconds(0), nullptr);
  ASSERT_FALSE(missing);
  const auto* relay = std::get_if<MemberFailure::Status>(&missing.error().value);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->status, 404);
  EXPECT_EQ(relay->code, "not_found");

  // Two refusals in a row: the member is no longer in the team, and stays held back.
  status = 401;
  answer = R"({"ok":false,"error":{"code":"unauthorized"}})";
  auto refused = m->call_until("GET", "/v1/questions", std::nullopt, std::chrono::seconds(0), nullptr);
  ASSERT_FALSE(refused);
  // The refused call itself reports the relay's 401 as a Status; Removed appears from the next
  // call on.
  EXPECT_TRUE(std::holds_alternative<MemberFailure::Status>(refused.error().value));
  // Taken as a snapshot because the refused call may reach the relay more than once. What matters
  // is that the held call adds nothing to it.
  const int asked = relay_.others;
  auto held = m->call_until("GET", "/v1/questions", std::nullopt, std::chrono::seconds(0), nullptr);
  EXPECT_TRUE(std::holds_alternative<MemberFailure::Removed>(held.error().value));
  EXPECT_EQ(relay_.others, asked);
}

TEST_F(QuestionsMember, AStoppedOrClosedMemberSendsNothingAndReportsLocked) {
  relay_.other = [](testing::plain::Request&) { return testing::answer_with(200, R"({"ok":true})"); };
  auto m = member();
  // Set before the call, so the check inside the sending callback is what stops it and no
  // questions request reaches the relay.
  std::atomic<bool> stop = true;
  auto stopped = m->call_until("GET", "/v1/feed", std::nullopt, std::chrono::seconds(0), &stop);
  EXPECT_TRUE(std::holds_alternative<MemberFailure::Locked>(stopped.error().value));
  EXPECT_EQ(relay_.others, 0);
  m->close();
  // `stop` is null here, so the locked failure can come only from the closed session.
  auto closed = m->call_until("GET", "/v1/feed", std::nullopt, std::chrono::seconds(0), nullptr);
  EXPECT_TRUE(std::holds_alternative<MemberFailure::Locked>(closed.error().value));
  EXPECT_EQ(relay_.others, 0);
}

TEST_F(QuestionsMember, RefusesAMembershipWithoutADeviceOrWithAnotherTeamForm) {
  // The first pair has a good team id and device number 0, the second a good number and a team id
  // in capitals. The key is valid in both, so the refusal cannot be blamed on it.
  for (const auto& [team, device] : {std::pair<std::string, std::uint64_t>{std::string(kTeam), 0},
                                     std::pair<std::string, std::uint64_t>{"t_ABCDE23456", 4}}) {
    auto key = relay_crypto::DeviceKey::generate();
    auto made = Member::with_url(relay_.url(), team, device, key->pkcs8().clone());
    ASSERT_FALSE(made) << team;
    EXPECT_EQ(made.error(), SyncError(SyncErrorKind::Damaged));
  }
}

// The sign-in and the calls of one member share a connection while the relay keeps it; a
// relay that closes after each answer only costs a connection per request.
TEST(QuestionsMemberConnections, TheCallsOfOneMemberReuseOneConnectionWhileTheRelayKeepsIt) {
  // Three calls plus one challenge and one token request make five requests. They share one
  // connection when the relay keeps it, and cost five when it closes after each answer.
  const struct {
    const char* what;
    bool keeping;
    std::size_t connections;
  } cases[] = {{"a relay that keeps connections", true, 1}, {"a relay that closes them", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own relay, so the counts of the first do not leak into the second.
    testing::SignInRelay relay(c.keeping ? testing::SignInRelay::keeping() : testing::plain::ServerSettings{});
    relay.other = [](testing::plain::Request&) {
      return testing::answer_with(200, R"({"ok":true,"result":{"questions":[]}})");
    };
    auto key = relay_crypto::DeviceKey::generate();
    auto m = Member::with_url(relay.url(), kTeam, 4, key->pkcs8().clone());
    ASSERT_TRUE(m);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*m)->call_until("GET", "/v1/questions", std::nullopt, std::chrono::seconds(0), nullptr)) << i;
    }
    // A second sign-in would raise this sum above five, so it also shows that one token serves the
    // three calls.
    EXPECT_EQ(relay.challenges + relay.tokens + relay.others, 5);
    EXPECT_EQ(relay.connections(), c.connections);
  }
}

// A membership's stored trust is what its clients use; a stored pin stands only with a
// node's own address.
TEST(MembershipAddress, TheStoredPinAndWaysAreUsedAndAPinNeedsANodesOwnAddress) {
  vault::trusted_device::RelayMembership m;
  m.team_id = std::string(kTeam);
  // The explicit port matters: the same host without it is refused further down once a pin is
  // stored.
  m.relay_url = "https://relay.example:8443";
  m.device_id = 4;
  net::pin::Pin::Digest digest;
  digest.fill(0x33);
  // The record stores the pin as text, so the comparison below covers writing it, parsing it and
  // putting the digest on the address.
  m.pin = net::pin::Pin(digest).text();
  m.alt = {"relay2.example:8443"};
  auto url = membership_relay_url(m);
  ASSERT_TRUE(url) << url.error().debug();
  EXPECT_EQ(url->pin, digest);
  EXPECT_EQ(url->other_origins(), std::vector<std::string>{"relay2.example:8443"});
  // Unlike the accepted address, the first origin names no port and the second is plain http on
  // loopback. The other ways are cleared so that the pin alone can be the cause of the refusal.
  for (const char* origin : {"https://relay.example", "http://127.0.0.1:8447"}) {
    m.relay_url = origin;
    m.alt.clear();
    EXPECT_EQ(membership_relay_url(m).error(), SyncError(SyncErrorKind::InvalidRelayAddress)) << origin;
  }
}

}  // namespace
}  // namespace tovrel::sync::relay::member
