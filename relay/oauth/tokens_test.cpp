/*
 * Drives code redemption, refresh and revocation through the shared fixture and checks each reply
 * together with its effect in the stores. A typical test obtains a code or a finished connection,
 * redeems or refreshes it at a chosen time, then uses holds() to see whether the access token
 * still works. Refusals share a few fixed texts, so causes are told apart by SQL on the directory
 * and team stores. Later steps rely on tokens that earlier steps rotated or revoked, so the order
 * inside a test matters.
 */
#include "relay/oauth/tokens.hpp"

#include <gtest/gtest.h>

#include "relay/oauth/connections.hpp"
#include "relay/oauth/oauth_test_support.hpp"
#include "relay/rates/client_failures.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using testing::json_of;
using testing::kNow;
using testing::status_code;
using OAuthGrants = testing::OAuthNode;

// A reply without error_description gives an empty text, so an unexpected success shows up as a
// failed comparison with the expected message.
std::string description(const Reply& reply) { return json_of(reply).value("error_description", ""); }

TEST_F(OAuthGrants, AGrantGivesTheAgentsTokenAndARotatingRefreshToken) {
  const auto [client, first] = connect();
  EXPECT_TRUE(first.access.starts_with("tovrel_tagt_" + made.id.str() + "_")) << first.access;
  EXPECT_EQ(first.refresh.size(), 43U);
  EXPECT_TRUE(holds(1, first.access));
  // The refresh comes 10 after the grant so that the two times can be told apart below: started_at
  // stays at kNow, while expires_at counts from kNow + 10.
  const auto rotated = refresh(client, first.refresh, kNow + 10);
  ASSERT_EQ(status_code(rotated), 200) << json_of(rotated).dump();
  const auto second = tokens_of(rotated);
  EXPECT_NE(second.refresh, first.refresh);
  EXPECT_TRUE(holds(1, second.access));
  // Issuing the second access token ends the first, so a client must switch to both new values
  // after a refresh.
  EXPECT_FALSE(holds(1, first.access));
  auto live = connection_of(*hub->directory().store(), made.id.str(), 1, kNow + 20);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->started_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(live->expires_at, static_cast<std::int64_t>(kNow + 10 + 7776000));
  EXPECT_EQ(live->client_id, client);
}

TEST_F(OAuthGrants, ABadCodeIsRefusedAndSpent) {
  const auto client = register_client();
  struct Case {
    std::string form;
    std::string_view name;
  };
  // The first verifier has an accepted length but the wrong content; the second is a 42-character
  // prefix, one short of the PKCE minimum of 43.
  for (const auto& [verifier, name] : {std::pair<std::string, std::string_view>{std::string(43, 'a'), "wrong verifier"},
                                       {std::string(testing::kVerifier).substr(0, 42), "short verifier"}}) {
    // Each case needs its own code, because a refused redemption uses the code up.
    const auto code = code_for(client);
    const auto refused = redeem(client, code, verifier);
    EXPECT_EQ(description(refused), "The code is not valid.") << name;
    EXPECT_TRUE(refused.is_bad_grant());
    // The right verifier fails now too, so a single code allows one guess at its verifier.
    EXPECT_EQ(description(redeem(client, code)), "The code is not valid.") << name << ": spent";
  }
  // A code belongs to the client it was issued to; another registered client gets the same
  // refusal.
  const auto other = register_client();
  const auto code = code_for(client);
  EXPECT_EQ(description(redeem(other, code)), "The code is not valid.");
  const auto wrong_redirect = code_for(client);
  EXPECT_EQ(description(token("grant_type=authorization_code&client_id=" + client + "&code=" + wrong_redirect +
                              "&code_verifier=" + std::string(testing::kVerifier) +
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9100%2Fother")),
            "The code is not valid.");
  // Leaving redirect_uri out is accepted, while sending a different one is refused above.
  const auto no_redirect = code_for(client);
  EXPECT_EQ(status_code(token("grant_type=authorization_code&client_id=" + client + "&code=" + no_redirect +
                            "&code_verifier=" + std::string(testing::kVerifier))),
            200);
  EXPECT_EQ(description(redeem(client, "unknown")), "The code is not valid.");
}

TEST_F(OAuthGrants, ACodePresentedTwiceRevokesItsFamilyAndDropsTheAccess) {
  const auto client = register_client();
  const auto code = code_for(client);
  const auto first = tokens_of(redeem(client, code));
  ASSERT_TRUE(holds(1, first.access));
  EXPECT_EQ(description(redeem(client, code)), "The code is not valid.");
  // The access token came from the rightful first redemption, yet the second presentation ends it
  // as well.
  EXPECT_FALSE(holds(1, first.access));
  EXPECT_EQ(description(refresh(client, first.refresh)), "The refresh token is not valid.");
  // The client sees only the general refusal; the reason is kept in the audit log. One row is
  // expected although the dead refresh token was also tried in between.
  EXPECT_EQ(directory_column("SELECT json_extract(detail, '$.reason') FROM audit WHERE action = "
                             "'oauth_family_revoked'"),
            std::vector<std::string>{"code_reused"});
}

TEST_F(OAuthGrants, AReusedRefreshTokenRevokesItsFamilyOnce) {
  const auto [client, first] = connect();
  const auto second = tokens_of(refresh(client, first.refresh));
  ASSERT_TRUE(holds(1, second.access));
  // The refresh above replaced this token, so presenting it again counts as reuse and takes the
  // newer tokens of the family down with it.
  EXPECT_EQ(description(refresh(client, first.refresh)), "The refresh token is not valid.");
  EXPECT_FALSE(holds(1, second.access));
  EXPECT_EQ(description(refresh(client, second.refresh)), "The refresh token is not valid.");
  // A token of the revoked family again drops nothing more.
  EXPECT_EQ(description(refresh(client, first.refresh)), "The refresh token is not valid.");
  // Three refused refreshes leave one drop: the first ended the family, and the next two found no
  // live token in it. This fits revoke_family, which names an agent only when a token was still
  // live.
  EXPECT_EQ(team_column("SELECT count(*) FROM audit WHERE action = 'agent_token_dropped'"),
            std::vector<std::string>{"1"});
  // Another client's use of a live token is a replay too.
  const auto [owner, third] = connect();
  const auto stranger = register_client();
  EXPECT_EQ(description(refresh(stranger, third.refresh)), "The refresh token is not valid.");
  EXPECT_FALSE(holds(1, third.access));
}

TEST_F(OAuthGrants, AnAgentGoneAtGrantTimeLeavesNoLiveRefreshToken) {
  const auto client = register_client();
  const auto code = code_for(client, 3);
  // The member is revoked between approval and redemption, so the code itself is still good and
  // the failure comes from issuing the access token.
  ASSERT_TRUE(team_sql("UPDATE member SET revoked_at = 5 WHERE id = 2"));
  EXPECT_EQ(description(redeem(client, code)), "The agent of this connection is gone.");
  // Counts live rows in the whole directory, so a refresh token stored before the failure must
  // have been revoked or rolled back.
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_refresh WHERE revoked_at IS NULL"),
            std::vector<std::string>{"0"});
}

TEST_F(OAuthGrants, TokenRequestsAreCheckedInOrder) {
  const auto client = register_client();
  // Several forms carry more than one fault, and the expected text shows which check runs first.
  // The second also lacks a grant type but is refused for its resource; the fourth names an
  // unregistered client but is refused for its grant type.
  const std::pair<std::string, std::string_view> cases[] = {
      {"client_id=a&client_id=b", "The body is not a form with each parameter once."},
      {"client_id=" + client + "&resource=x", "The resource is the MCP address of this computer."},
      {"grant_type=refresh_token", "client_id is required."},
      {"client_id=c_" + std::string(32, 'f') + "&grant_type=x", "The grant type is authorization_code or refresh_token."},
      {"client_id=" + client + "&grant_type=refresh_token", "refresh_token is required."},
      {"client_id=" + client + "&grant_type=authorization_code&code=x", "code and code_verifier are required."},
      {"client_id=" + client + "&grant_type=password", "The grant type is authorization_code or refresh_token."},
  };
  for (const auto& [form, text] : cases) {
    const auto reply = token(form);
    EXPECT_EQ(status_code(reply), 400) << form;
    EXPECT_EQ(description(reply), text) << form;
  }
}

TEST_F(OAuthGrants, TwentyBadGrantsLimitARegisteredClientForItsWindow) {
  const auto client = register_client();
  const auto unknown = "c_" + std::string(32, 'e');
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(status_code(refresh(client, "bad", kNow + 1)), 400);
    EXPECT_EQ(status_code(refresh(unknown, "bad", kNow + 1)), 400);
  }
  // The 21st attempt, 58 after the failures at kNow + 1, still falls in the window. The
  // unregistered id has failed just as often and is not limited.
  EXPECT_EQ(status_code(refresh(client, "bad", kNow + 59)), 429);
  EXPECT_EQ(status_code(refresh(unknown, "bad", kNow + 59)), 400);
  // 60 after the first failure the window is over, and the answer is the ordinary refusal again.
  EXPECT_EQ(status_code(refresh(client, "bad", kNow + 61)), 400);

  // At its bound with no window ended, the map drops the entry with the oldest window.
  ClientFailures failures;
  // c0 starts its window at 999 and the others at 1000. With c1 up to kMaxClients - 1 the map is
  // exactly full, so recording "new" must push out c0, which loses its limit.
  for (int i = 0; i < 20; ++i) failures.record("c0", 999);
  for (std::size_t i = 1; i < ClientFailures::kMaxClients; ++i) failures.record("c" + std::to_string(i), 1000);
  ASSERT_TRUE(failures.limited("c0", 1000));
  failures.record("new", 1000);
  EXPECT_FALSE(failures.limited("c0", 1000));
}

TEST_F(OAuthGrants, RevocationTouchesOnlyThisOriginsOAuthTokens) {
  const auto [client, tokens] = connect();
  // Each revocation must answer 200 with an empty object, whether or not the token exists, so the
  // effect has to be checked through holds() and refresh().
  const auto revoke = [&](const std::string& body) {
    const auto reply = call(OAuthRoute::Revoke, "/oauth/revoke", "", body);
    EXPECT_EQ(status_code(reply), 200);
    EXPECT_EQ(json_of(reply), Json::object());
  };
  revoke("");
  revoke("token=unknown");
  // The prefix and agent id are right but the rest is not the issued token, so the agent's real
  // token must survive.
  revoke("token=tovrel_tagt_" + made.id.str() + "_" + std::string(64, '0'));
  EXPECT_TRUE(holds(1, tokens.access));
  revoke("token=" + tokens.access);
  EXPECT_FALSE(holds(1, tokens.access));
  EXPECT_EQ(description(refresh(client, tokens.refresh)), "The refresh token is not valid.");

  const auto [again, next] = connect();
  // Revocation works from either end: the access token above ended its refresh token, and here the
  // refresh token ends its access token.
  revoke("token=" + next.refresh);
  EXPECT_FALSE(holds(1, next.access));
}

TEST_F(OAuthGrants, NoCodeOrTokenReachesAnAuditRow) {
  const auto client = register_client();
  // The steps of a connection are taken one by one here because the test needs the text of the
  // code itself.
  const auto id = start(client);
  allow(id);
  const auto code = testing::query_value(testing::location_of(wait(id)), "code");
  const auto first = tokens_of(redeem(client, code));
  const auto second = tokens_of(refresh(client, first.refresh));
  call(OAuthRoute::Revoke, "/oauth/revoke", "", "token=" + second.refresh);
  auto details = directory_column("SELECT detail FROM audit");
  const auto team = team_column("SELECT detail FROM audit");
  details.insert(details.end(), team.begin(), team.end());
  // Without this the loop would pass on an empty log.
  ASSERT_GT(details.size(), 4U);
  for (const auto& detail : details) {
    for (const auto& secret : {code, first.refresh, first.access, second.refresh, second.access}) {
      EXPECT_EQ(detail.find(secret), std::string::npos) << detail;
    }
  }
  // Finding the row by hash shows that the code is stored hashed, and that hash_of matches what
  // the server stores.
  EXPECT_EQ(directory_column("SELECT count(*) FROM connect_request WHERE code_hash = x'" + hex_of(hash_of(code)) + "'"),
            std::vector<std::string>{"1"});
}

TEST_F(OAuthGrants, ForgettingAnAgentDeniesItsClientsAndRevokesItsTokens) {
  const auto [client, tokens] = connect();
  // Leaves a second request pending, so forgetting the agent has both a finished connection and an
  // open request to deal with.
  const auto id = start(client, "&state=next");
  ASSERT_TRUE(forget_agent(hub->directory(), made.id.str(), 1, kNow));
  EXPECT_EQ(directory_column("SELECT status FROM connect_request WHERE id = '" + id + "'"),
            std::vector<std::string>{"denied"});
  EXPECT_EQ(description(refresh(client, tokens.refresh)), "The refresh token is not valid.");
  auto none = connection_of(*hub->directory().store(), made.id.str(), 1, kNow);
  // The lookup itself succeeds; the missing connection shows as an empty client_id.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->client_id);
}

}  // namespace
}  // namespace tovrel_relay::server::oauth
