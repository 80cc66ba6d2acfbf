/*
 * Pins down whom the team endpoints accept, in which order they check a call, and what a refusal
 * says. The fixture opens a hub with one team, and its helper hands a call straight to `dispatch`,
 * with no server in between. The first two tests walk tables of refused calls, where the error
 * code shows which check fired first or how far the call got. The retry test is plain arithmetic
 * on a made-up clock and needs no hub.
 */
#include "relay/front/dispatch.hpp"

#include <gtest/gtest.h>

#include "relay/front/edge.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::http {
namespace {

using auth::AgentAuth;
using auth::DeviceAuth;
using auth::MemberAuth;
using auth::Principal;
using auth::Role;
using E = Endpoint;

const std::string kQid = "AAECAwQFBgcICQoLDA0ODw";

// One hub with one team for the suite: its store's key derivation is paid once.
class Dispatch : public hub::testing::RelayDir {
 protected:
  // A failed ASSERT here leaves `SetUp` early and the test body is skipped, but `TearDown` still
  // runs, so it has to cope with a hub that was never opened.
  void SetUp() override {
    make_directory();
    team_ = add_team("Platform");
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub_ = std::move(*opened);
    core_ = hub_->team(team_.id);
    ASSERT_TRUE(core_);
  }
  void TearDown() override {
    // The fixture gives up its handle on the team before it closes the hub, so that it holds no
    // core of a closed hub.
    core_.reset();
    if (hub_) hub_->close_all();
  }

  // `DispatchArgs` keeps references and views, so the principal, query and body must live until
  // the call returns; temporaries in the calling expression do. The clock stands at 100 and
  // `may_wait` is false.
  error::RelayResult<Json> call(E endpoint, const std::optional<Principal>& principal, std::string_view query = {},
                                std::string_view body = {}) {
    return dispatch({*core_, endpoint, principal, query, body, no_summary_, false, 100});
  }

  hub::testing::MadeTeam team_;
  hub::HubHandle hub_;
  CoreHandle core_;
  // `DispatchArgs` takes the summary by reference, so even an absent one needs an object to refer
  // to.
  const std::optional<std::string> no_summary_;
};

Endpoint with_id(E::Tag tag, std::uint64_t id) {
  Endpoint e(tag);
  e.id = id;
  return e;
}

Endpoint with_code(E::Tag tag) {
  Endpoint e(tag);
  // `std::copy` checks no bounds: the endpoint's `code` must have room for all 22 characters of
  // `kQid`.
  std::copy(kQid.begin(), kQid.end(), e.code.begin());
  return e;
}

// To show an order, a case breaks two rules at once and the error code tells which was checked
// first. With `wait=26` from a member without a device, `GetRun` answers `invalid_request`, so the
// wait is read before the principal; `ListHostRequests` answers `unauthenticated` to the same
// call, so there the principal comes first.
TEST_F(Dispatch, EachEndpointTakesItsFormOfPrincipalInItsOrder) {
  // The two members differ in their last field alone, the device, so where their answers to the
  // same call differ, the device is the reason.
  const std::optional<Principal> token_member = MemberAuth{1, "ada", Role::Owner, std::nullopt};
  const std::optional<Principal> device_member = MemberAuth{1, "ada", Role::Owner, DeviceAuth{1, true}};
  const std::optional<Principal> agent = AgentAuth{1, "ci", 900, 1, "ada", Role::Owner, std::nullopt};
  const std::optional<Principal> none;
  // The principal is held by reference, so the four values above must outlive the table.
  struct Case {
    const char* why;
    Endpoint endpoint;
    const std::optional<Principal>& principal;
    std::string query;
    std::string body;
    std::string code;
    // Left empty, the message is not compared and the code alone decides.
    std::string message = {};
  };
  // The limits 0 and 501 lie just outside the range 1 to 500, one at each end. They are sent
  // without a principal, so an `invalid_request` also shows that the range is checked first.
  const Case cases[] = {
      {"a member token has no device", E::ListFeed, token_member, "", "", "unauthenticated"},
      {"a receipt takes any member", E::PostReceipt, token_member, "", "not json", "invalid_request"},
      {"access is an agent's", E::Access, token_member, "", "", "unauthenticated"},
      {"me needs someone", E::Me, none, "", "", "unauthenticated"},
      {"a run request reads its body first", E::RequestRun, token_member, "", "{", "invalid_request"},
      {"then looks at the principal", E::RequestRun, token_member, "",
       R"({"items":[1],"command":["make"],"purpose":"build"})", "unauthenticated"},
      {"the wait is read before the principal", with_id(E::GetRun, 5), token_member, "wait=26", "",
       "invalid_request", "The wait is from 0 to 25 seconds."},
      {"the answers' after is a number", with_code(E::ListAnswers), device_member, "after=x", "", "invalid_request",
       "The query value `after` is a number."},
      {"the audit limit has its range", E::ListAudit, none, "limit=0", "", "invalid_request",
       "The limit is from 1 to 500."},
      {"and its upper end", E::ListAudit, none, "limit=501", "", "invalid_request", "The limit is from 1 to 500."},
      {"approving always points to the host", with_id(E::Approve, 3), none, "", "", "approve_on_host",
       "The keys are on the owner's host. Approve there with tovrel-team host."},
      {"an empty deny body reads as {}", with_id(E::DenyApproval, 3), device_member, "", " \n", "not_found",
       "No such run."},
      {"a record refuses members it does not define", E::CreateCollection, token_member, "",
       R"({"name":"prod","policy":{"mode":"bouncer"},"extra":1})", "invalid_request",
       "The JSON body is missing, or does not match this endpoint."},
      {"an empty record body does not read", E::CreateInvite, token_member, "", "", "invalid_request"},
      // The owner's device holds the keys; its member token no longer serves once it has one.
      {"the host check comes before the wait", E::ListHostRequests, token_member, "wait=26", "", "unauthenticated"},
      {"the key-holder device passes it, then the wait is read", E::ListHostRequests, device_member, "wait=26", "",
       "invalid_request", "The wait is from 0 to 25 seconds."},
      {"and needs a member", E::ListHostRequests, agent, "", "", "unauthenticated"},
      {"MCP is not dispatched", E::Mcp, agent, "", "", "relay_error", "MCP is served elsewhere."},
      {"nor are edge endpoints", E::Join, none, "", "", "relay_error", "This endpoint is served elsewhere."},
      {"nor sync ones", E::GetSyncHead, token_member, "", "", "relay_error", "This endpoint is served elsewhere."},
  };
  // An answer that succeeds has no error to read, so the ASSERT stops the test there; a wrong code
  // or message is reported and the loop goes on.
  for (const auto& c : cases) {
    auto answer = call(c.endpoint, c.principal, c.query, c.body);
    ASSERT_FALSE(answer) << c.why;
    EXPECT_EQ(answer.error().code, c.code) << c.why << ": " << answer.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message) << c.why;
    }
  }
  // The calls from here on succeed. Nobody has asked to join this test's team, so the list is an
  // empty array and not an error.
  auto joins = call(E::ListJoins, none);
  ASSERT_TRUE(joins) << "joins are not looked at: " << joins.error().message;
  EXPECT_EQ(*joins, Json::array());
  auto agent_view = call(E::Me, agent);
  ASSERT_TRUE(agent_view) << "me serves agents: " << agent_view.error().message;
  EXPECT_EQ((*agent_view)["kind"], "agent");
  EXPECT_EQ(device_member_of(token_member).error().code, "unauthenticated");
  EXPECT_EQ(device_member_of(device_member)->device, (DeviceAuth{1, true}));
}

// The error tells how far a call got: `invite_invalid` or `unauthenticated` can come from the team
// lookup, while a complaint about the device or its key comes from the service behind it.
TEST_F(Dispatch, EdgeEndpointsFindTheTeamTheirCodeNames) {
  // A secret part of the right shape that was never issued. The third join case gets past the team
  // lookup with it, so finding the team does not prove that the code is real.
  const std::string hex(64, 'a');
  const auto edge = [&](E::Tag tag, const std::string& body) {
    return dispatch_edge({*hub_, tag, body, std::nullopt, std::nullopt, 100});
  };
  const std::string invite_text =
      "The invite code is not valid, was used, or expired. If you did not use it, tell the person who invited you.";
  struct Case {
    E::Tag tag;
    std::string body;
    std::string code;
    std::string message;
  };
  // The kind of a code matters as much as its team: a link request that carries an invite code of
  // the real team is `unauthenticated`. `Me` is no edge endpoint and lands in the default branch.
  const Case cases[] = {
      {E::Join, R"({"code":"tovrel_tagt_)" + team_.id.str() + "_" + hex + R"("})", "invite_invalid", invite_text},
      {E::Join, R"({"code":"tovrel_inv_t_zzzzzzzzzz_)" + hex + R"("})", "invite_invalid", invite_text},
      // The team is found; its joins service wants the joining device.
      {E::Join, R"({"code":"tovrel_inv_)" + team_.id.str() + "_" + hex + R"("})", "invalid_request",
       "This tovrel-team is too old: update it (curl -fsSL http://127.0.0.1:8444/install.sh ...)"},
      {E::AuthChallenge, R"({"team_id":"t_zzzzzzzzzz","public_key":"k"})", "unauthenticated", ""},
      // The team is found; the devices service refuses a key that is no P-256 point.
      {E::AuthChallenge, R"({"team_id":")" + team_.id.str() + R"(","public_key":"k"})", "unauthenticated", ""},
      {E::RequestLink, R"({"code":"tovrel_inv_)" + team_.id.str() + "_" + hex + R"(","device_name":"d","public_key":"k"})",
       "unauthenticated", ""},
      // The team is found; its links service refuses a key that is no P-256 point.
      {E::CancelLink, R"({"code":"tovrel_lnk_)" + team_.id.str() + "_" + hex + R"(","public_key":"k"})",
       "invalid_request", "The device public key is not valid."},
      {E::CreateTeam, "[]", "invalid_request", "The JSON body is missing, or does not match this endpoint."},
      {E::Me, "{}", "relay_error", "This endpoint needs a bearer token."},
  };
  for (const auto& c : cases) {
    auto answer = edge(c.tag, c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().code, c.code) << c.body << ": " << answer.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message);
    }
  }
}

TEST(ConnectRetry, WaitsForTheNextMinuteHourOrDay) {
  // A whole number of days since the epoch, so this is midnight UTC and the offsets added below
  // read as times of that day.
  const std::uint64_t day = 20000ULL * 86400;
  const std::uint64_t late = day + 86400 - 30;  // 23:59:30 UTC
  EXPECT_EQ(connect_retry_after(E::CreateConnectTeam, "rate_limited", "{}", late), 30u);
  // Busy gives the fixed hour although midnight is 30 seconds away, and a body that does not read
  // is no obstacle.
  EXPECT_EQ(connect_retry_after(E::CreateConnectTeam, "busy", "not a record", late), 3600u);
  // 45 seconds into a minute leaves 15; a challenge is answered by the minute even when the code
  // is busy.
  EXPECT_EQ(connect_retry_after(E::ConnectChallenge, "busy", "", day + 45), 15u);
  const std::string recovery =
      R"({"v":1,"team":"t","device_name":"d","public_key":"k","signature":"s","recovery_nonce":"n"})";
  // The recovery nonce turns a wait until midnight, 86350 seconds, into the 10 seconds left of the
  // minute.
  EXPECT_EQ(connect_retry_after(E::CreateConnectTeam, "rate_limited", recovery, day + 50), 10u);
}

}  // namespace
}  // namespace tovrel_relay::server::http
