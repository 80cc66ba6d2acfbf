/*
 * Exercises the OAuth surface from outside: the route table directly, the rest through a fixture
 * with a real hub, whose helpers register clients, start requests and move them along. Time is an
 * argument counted from kNow, so expiry is tested without waiting. Refusals are told apart by
 * page, status or exact text, since several share one error code. A few tests also read the
 * directory to see what a request left behind.
 */
#include "relay/oauth/server.hpp"

#include <gtest/gtest.h>

#include "relay/oauth/oauth_test_support.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using testing::html_of;
using testing::json_of;
using testing::kNow;
using testing::location_of;
using testing::query_value;
using testing::status_code;
using Surface = testing::OAuthNode;

// Sets near misses beside real routes: an empty or two-part wait id, a trailing slash, HEAD, and
// the right path with the wrong method. "abc" is routed although it is no valid id, because the
// shape is checked later, by wait.
TEST(OAuthRoutes, OnlyTheSevenEndpointsAreOAuthRequests) {
  struct Case {
    std::string_view method, path;
    std::optional<OAuthRoute> route;
  };
  const Case cases[] = {
      {"GET", "/.well-known/oauth-protected-resource/mcp", OAuthRoute::ResourceMetadata},
      {"GET", "/.well-known/openid-configuration", OAuthRoute::ServerMetadata},
      {"GET", "/oauth/wait/abc", OAuthRoute::Wait},
      {"GET", "/oauth/wait/", std::nullopt},
      {"GET", "/oauth/wait/abc/def", std::nullopt},
      {"HEAD", "/.well-known/oauth-authorization-server", std::nullopt},
      {"POST", "/oauth/authorize", std::nullopt},
      {"GET", "/oauth/token", std::nullopt},
      {"POST", "/oauth/token/", std::nullopt},
      {"POST", "/oauth/revoke", OAuthRoute::Revoke},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.method, c.path), c.route) << c.method << " " << c.path;
}

// The resource document is compared as a whole, so any added or renamed member fails. The server
// document is sampled, and its count of 13 catches a member that was added or dropped.
TEST_F(Surface, MetadataNamesThisOriginsEndpoints) {
  const auto resource = json_of(call(OAuthRoute::ResourceMetadata, "/.well-known/oauth-protected-resource", "", ""));
  EXPECT_EQ(resource.dump(),
            R"({"authorization_servers":["http://127.0.0.1:8444"],"bearer_methods_supported":["header"],)"
            R"("resource":"http://127.0.0.1:8444/mcp","resource_name":"Tovrel","scopes_supported":["tovrel"]})");
  const auto server = json_of(call(OAuthRoute::ServerMetadata, "/.well-known/oauth-authorization-server", "", ""));
  EXPECT_EQ(server["issuer"], "http://127.0.0.1:8444");
  EXPECT_EQ(server["token_endpoint"], "http://127.0.0.1:8444/oauth/token");
  EXPECT_EQ(server["code_challenge_methods_supported"], Json::array({"S256"}));
  EXPECT_EQ(server["authorization_response_iss_parameter_supported"], true);
  EXPECT_EQ(server.size(), 13U);
}

TEST_F(Surface, RegistrationBodiesAreChecked) {
  // Nine valid URIs, one over the limit, so that only the count can be the reason for the refusal.
  const std::string many = R"(["https://a.example/1","https://a.example/2","https://a.example/3","https://a.example/4",)"
                           R"("https://a.example/5","https://a.example/6","https://a.example/7","https://a.example/8",)"
                           R"("https://a.example/9"])";
  // "[]" is valid JSON of the wrong type and "{" does not parse; both must end in the same text.
  // The URI cases cover an empty list, a long one, a bare string, a fragment and a number.
  const std::pair<std::string, std::string_view> cases[] = {
      {"[]", "The body is a JSON object."},
      {"{", "The body is a JSON object."},
      {R"({"redirect_uris":[]})", "redirect_uris is a list of 1 to 8 URIs."},
      {R"({"redirect_uris":)" + many + "}", "redirect_uris is a list of 1 to 8 URIs."},
      {R"({"redirect_uris":"https://a.example/cb"})", "redirect_uris is a list of 1 to 8 URIs."},
      {R"({"redirect_uris":["https://a.example/cb#x"]})",
       "A redirect URI is https://, or http:// to localhost, 127.0.0.1, or [::1], with at most 512 bytes and no "
       "fragment."},
      {R"({"redirect_uris":[5]})",
       "A redirect URI is https://, or http:// to localhost, 127.0.0.1, or [::1], with at most 512 bytes and no "
       "fragment."},
      {R"({"redirect_uris":["https://a.example/cb"],"client_name":5})", "client_name is text."},
  };
  for (const auto& [body, description] : cases) {
    const auto reply = call(OAuthRoute::Register, "/oauth/register", "", body);
    EXPECT_EQ(status_code(reply), 400) << body;
    // Compares the description because the list and URI refusals share the code
    // invalid_redirect_uri.
    EXPECT_EQ(json_of(reply)["error_description"], description) << body;
  }
  // A null name counts as none and is missing from the answer, and the unknown member "x" is
  // ignored rather than refused.
  const auto unnamed = json_of(call(OAuthRoute::Register, "/oauth/register", "",
                                    R"({"redirect_uris":["https://a.example/cb"],"client_name":null,"x":1})"));
  EXPECT_FALSE(unnamed.contains("client_name"));
  EXPECT_EQ(unnamed["client_id_issued_at"], kNow);
  EXPECT_EQ(unnamed["token_endpoint_auth_method"], "none");
}

// Sends each faulty query twice: a client that was never allowed must get the page, and one that
// was must get the redirect with the error, its state and the issuer.
TEST_F(Surface, AuthorizeRefusalsRedirectOnlyForAClientAllowedBefore) {
  const auto fresh = register_client();
  const auto [known, tokens] = connect();
  const std::string base = "response_type=code&code_challenge=" + s256(testing::kVerifier) +
                           "&code_challenge_method=S256&state=st";
  struct Case {
    std::string query;
    std::string_view error;
  };
  // Each case breaks one thing. The two challenges of 42 letters plus "=" or "." have the right
  // length, 43, and fail on the alphabet alone; "s256" shows that the method is compared with
  // case.
  const Case cases[] = {
      {"response_type=token&code_challenge=" + s256(testing::kVerifier) + "&code_challenge_method=S256&state=st",
       "unsupported_response_type"},
      {"response_type=code&code_challenge=" + std::string(42, 'a') + "=&code_challenge_method=S256&state=st",
       "invalid_request"},
      {"response_type=code&code_challenge=" + std::string(42, 'a') + ".&code_challenge_method=S256&state=st",
       "invalid_request"},
      {"response_type=code&code_challenge=" + s256(testing::kVerifier) + "&code_challenge_method=s256&state=st",
       "invalid_request"},
      {base + "&resource=http://127.0.0.1:8444/other", "invalid_target"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_of(authorize("client_id=" + fresh + "&" + c.query)), Page::invalid().html()) << c.query;
    const auto location = location_of(authorize("client_id=" + known + "&" + c.query));
    EXPECT_TRUE(location.starts_with(std::string(testing::kRedirect) + "?error=")) << location;
    EXPECT_EQ(query_value(location, "error"), c.error) << c.query;
    EXPECT_EQ(query_value(location, "state"), "st");
    EXPECT_EQ(query_value(location, "iss"), testing::kOrigin);
  }
  // 513 bytes is one too many, yet the refusal returns the state in full so that the client can
  // match it to its request. The same length less one passes, even for a new client.
  const auto too_long = location_of(authorize(testing::OAuthNode::authorize_query(known, "&state=" + std::string(513, 's'))));
  EXPECT_EQ(query_value(too_long, "error_description"), "The state is at most 512 bytes.");
  EXPECT_EQ(query_value(too_long, "state"), std::string(513, 's'));
  EXPECT_TRUE(location_of(authorize(testing::OAuthNode::authorize_query(fresh, "&state=" + std::string(512, 's'))))
                  .starts_with("/oauth/wait/"));
}

// Two URIs are registered, so that a request without redirect_uri is ambiguous and has to be
// refused as well.
TEST_F(Surface, AuthorizeNeverRedirectsToAnAddressTheClientDidNotRegister) {
  const auto client = register_client(
      R"({"redirect_uris":["https://app.example.com/cb","http://localhost:4000/cb"]})");
  for (const std::string redirect : {"https://evil.example.com/cb", "http://app.example.com/cb",
                                     "https://app.example.com/cb#x", "https://app.example.com/cb/",
                                     "http://127.0.0.1:4000/cb", ""}) {
    const auto query = testing::OAuthNode::authorize_query(client) +
                       (redirect.empty() ? "" : "&redirect_uri=" + percent_encode(redirect));
    const auto reply = authorize(query);
    EXPECT_EQ(status_code(reply), 400) << redirect;
    EXPECT_EQ(html_of(reply), Page::invalid().html()) << redirect;
  }
  // The port may differ for localhost: 4000 is registered, 5999 is asked for, and the request
  // opens.
  const auto other_port = testing::OAuthNode::authorize_query(client) + "&redirect_uri=" +
                          percent_encode("http://localhost:5999/cb");
  EXPECT_TRUE(location_of(authorize(other_port)).starts_with("/oauth/wait/"));
  // A client of another origin is not valid here.
  EXPECT_EQ(status_code(authorize(testing::OAuthNode::authorize_query("c_" + std::string(32, '0')))), 400);
}

// Follows one request from start to the page after the code was handed over, with the clock moving
// forward at each step.
TEST_F(Surface, TheWaitPageFollowsTheOwnersDecision) {
  // The markup in the name shows that pages escape it, and the query in the redirect URI that the
  // answer is joined with "&" instead of a second "?".
  const auto client = register_client(R"({"client_name":"<b>Claude</b>","redirect_uris":["https://app.example/cb?x=1"]})");
  const auto id = start(client);
  EXPECT_EQ(start(client), id);  // the same request again
  // The repeated start returned the same id, and the single audit row shows that it did not open a
  // second request behind it.
  EXPECT_EQ(directory_column("SELECT count(*) FROM audit WHERE action = 'connect_requested'"),
            std::vector<std::string>{"1"});
  const auto waiting = wait(id, kNow + 10);
  EXPECT_TRUE(std::get<Reply::PageBody>(waiting.shape).refresh);
  EXPECT_NE(html_of(waiting).find("&lt;b&gt;Claude&lt;/b&gt; wants to connect to your computer"), std::string::npos);
  // Requests end by kNow + 300, as the next test shows, so at kNow + 10 at most 290 seconds are
  // left. That is under 5 minutes, so the page rounds up.
  EXPECT_NE(html_of(waiting).find("ends in 5 minutes."), std::string::npos);

  allow(id, 1, kNow + 20);
  // The first poll after the owner allowed it carries the code to the client.
  const auto location = location_of(wait(id, kNow + 22));
  EXPECT_TRUE(location.starts_with("https://app.example/cb?x=1&code=")) << location;
  EXPECT_EQ(query_value(location, "state"), "xyz");
  EXPECT_EQ(query_value(location, "iss"), testing::kOrigin);
  EXPECT_EQ(query_value(location, "code").size(), 43U);
  // A later poll shows the finished page and not the redirect, so the code leaves the node by this
  // route once.
  EXPECT_EQ(html_of(wait(id, kNow + 25)), Page::connected().html());
  // 32 uppercase letters fail on the alphabet and 31 lowercase ones on the length; both are
  // answered 404.
  EXPECT_EQ(status_code(wait(std::string(32, 'A'))), 404);
  EXPECT_EQ(status_code(wait(std::string(31, 'a'))), 404);
}

// Checks the edges of both time limits, then the two other ways a decision can go: denied, and
// allowed for an agent that does not exist.
TEST_F(Surface, DecisionsEndRequestsOnTime) {
  const auto late = start(register_client(), "");
  // Exactly at kNow + 300 the request has already ended: the end time itself no longer counts as
  // waiting.
  auto refused = decide(*hub, late, std::nullopt, kNow + 300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This connect request does not wait any more.");
  EXPECT_EQ(html_of(wait(late, kNow + 300)), Page::ended().html());

  // Allowed in time but not polled until 300 seconds after the decision. The browser then gets the
  // ended page, and the stored status turns to "expired", so an allowed request does not stay open
  // for good.
  const auto slow = start(register_client(), "");
  allow(slow, 1, kNow + 10);
  EXPECT_EQ(html_of(wait(slow, kNow + 310)), Page::ended().html());
  EXPECT_EQ(directory_column("SELECT status FROM connect_request WHERE id = '" + slow + "'"),
            std::vector<std::string>{"expired"});

  const auto denied = start(register_client(), "");
  // Deciding with nullopt denies the request; an AgentRef allows it for that agent.
  ASSERT_TRUE(decide(*hub, denied, std::nullopt, kNow));
  EXPECT_EQ(html_of(wait(denied)), Page::denied().html());
  // Agent 99 does not exist in the team, so the decision itself fails and names the reason.
  auto nobody = decide(*hub, start(register_client(), ""), AgentRef{made.id.str(), 99}, kNow);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "No such agent.");
}

// The limit applies to waiting requests and not to registrations: the fourth client registers
// normally and is stopped only at authorize.
TEST_F(Surface, AtMostThreeRequestsWait) {
  for (int i = 0; i < 3; ++i) start(register_client(), "");
  const auto fourth = register_client();
  EXPECT_EQ(status_code(authorize(testing::OAuthNode::authorize_query(fourth), kNow)), 429);
  auto listed = pending(*hub->directory().store(), kNow);
  ASSERT_TRUE(listed);
  // Still three, so the refused request was not stored.
  EXPECT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].redirect_host, "127.0.0.1");
  EXPECT_EQ((*listed)[0].client_name, "Claude");
  // At kNow + 300 the first three have ended and no longer take up places, so the same client gets
  // through.
  EXPECT_TRUE(location_of(authorize(testing::OAuthNode::authorize_query(fourth), kNow + 300)).starts_with("/oauth/wait/"));
}

// Without mcp_authorization there is no challenge, even for an invalid token. With it, the header
// is compared character by character, since clients parse it.
TEST_F(Surface, WithoutOAuthSettingsNothingIsServed) {
  auto settings = config();
  settings.mcp_authorization.reset();
  EXPECT_FALSE(www_authenticate(settings, testing::kOrigin, true));
  EXPECT_EQ(*www_authenticate(hub->config(), testing::kOrigin, true),
            R"(Bearer resource_metadata="http://127.0.0.1:8444/.well-known/oauth-protected-resource/mcp", scope="tovrel", error="invalid_token")");
}

}  // namespace
}  // namespace tovrel_relay::server::oauth
