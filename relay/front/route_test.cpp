/*
 * Checks routing, listener scopes, poll classes and query reading through the public functions,
 * mostly with tables of literal requests and expected answers. Each table loop streams the request
 * into its assertions, so a failure names the row that caused it. The cases gather at the borders:
 * the largest 64-bit number and the next one, stray slashes, and fixed paths that a parameter
 * could swallow. No state passes between the tests, so they can run in any order.
 */
#include "relay/front/route.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;

// The id defaults to 0, so rows without a parameter also check that routing leaves the endpoint's
// id untouched.
struct RouteCase {
  std::string method;
  std::string path;
  E::Tag tag;
  Need need;
  std::uint64_t id = 0;
};

TEST(Route, MapsEveryShapeOfPathToItsEndpointAndNeed) {
  // The "devices/link", "devices/links" and "devices/enroll" rows guard the literal-first search:
  // in table order, "devices/{n}" stands ahead of the link paths and would try to read "links" as
  // a number.
  const RouteCase cases[] = {
      {"GET", "/v1/me", E::Me, Need::MemberOrAgent},
      {"GET", "v1/me", E::Me, Need::MemberOrAgent},  // the leading "/" is optional
      {"POST", "/mcp", E::Mcp, Need::Agent},
      {"POST", "/v1/teams", E::CreateTeam, Need::Public},
      {"POST", "/v1/connect/challenge", E::ConnectChallenge, Need::Public},
      {"DELETE", "/v1/devices/+7", E::RevokeDevice, Need::Member, 7},
      {"DELETE", "/v1/devices/18446744073709551615", E::RevokeDevice, Need::Member, 18446744073709551615ULL},
      {"POST", "/v1/devices/7/key-holder", E::SetKeyHolder, Need::Owner, 7},
      {"POST", "/v1/devices/link", E::RequestLink, Need::Public},
      {"POST", "/v1/devices/link/cancel", E::CancelLink, Need::Public},
      {"POST", "/v1/devices/links", E::CreateLink, Need::Member},
      {"GET", "/v1/devices/links", E::ListLinks, Need::Member},
      {"POST", "/v1/devices/enroll", E::EnrollDevice, Need::Member},
      {"POST", "/v1/devices/links/3/confirm", E::ConfirmLink, Need::Member, 3},
      {"POST", "/v1/devices/links/3/refuse", E::RefuseLink, Need::Member, 3},
      {"PUT", "/v1/members/4/role", E::ChangeRole, Need::Owner, 4},
      {"POST", "/v1/host/requests/9/release", E::ReleaseHostRequest, Need::Owner, 9},
      {"POST", "/v1/host/requests/9/deny", E::DenyHostRequest, Need::Owner, 9},
      {"PUT", "/v1/feed", E::PutFeed, Need::Member},
      {"GET", "/v1/feed", E::ListFeed, Need::Member},
      {"DELETE", "/v1/feed", E::DeleteFeed, Need::Member},
      {"DELETE", "/v1/sync", E::DeleteSync, Need::Member},
      {"PUT", "/v1/sync/snapshot", E::PutSnapshot, Need::Member},
      {"GET", "/v1/runs/0", E::GetRun, Need::Agent, 0},
      {"POST", "/v1/runs/5/end", E::EndRun, Need::Agent, 5},
  };
  for (const auto& c : cases) {
    auto routed = route(c.method, c.path);
    // Must be an assertion that stops the test, because the lines below dereference the result.
    // The error text is read only when the check fails.
    ASSERT_TRUE(routed) << c.method << " " << c.path << ": " << routed.error().message;
    EXPECT_EQ(routed->endpoint.tag, c.tag) << c.path;
    EXPECT_EQ(routed->need, c.need) << c.path;
    EXPECT_EQ(routed->endpoint.id, c.id) << c.path;
  }
}

// Both code and message are compared, since not_found, method_not_allowed and invalid_request
// depend on how far the search got before it gave up.
TEST(Route, RefusesWithTheMessageOfWhatIsWrong) {
  const std::string qid = "The qid is 22 base64url characters (16 bytes).";
  // Each row is a pair of pairs: the request's method and path, then the expected code and
  // message. The PUT on "questions/short/answers" shows the order of checks: PUT is not allowed
  // there, yet the bad qid is reported first.
  const std::pair<std::string, std::string> cases[][2] = {
      {{"GET", "/v1/me/"}, {"not_found", "No such path."}},
      {{"GET", "//v1/me"}, {"not_found", "No such path."}},
      {{"GET", "/"}, {"not_found", "No such path."}},
      {{"GET", "/v2/me"}, {"not_found", "No such path."}},
      {{"GET", "/V1/me"}, {"not_found", "No such path."}},
      {{"GET", "/v1/Me"}, {"not_found", "No such path."}},
      {{"GET", "/v1/feed/actions/a/b/c"}, {"not_found", "No such path."}},
      {{"DELETE", "/v1/devices/-7"}, {"not_found", "No such path."}},
      {{"DELETE", "/v1/devices/7x"}, {"not_found", "No such path."}},
      {{"DELETE", "/v1/devices/+"}, {"not_found", "No such path."}},
      {{"DELETE", "/v1/devices/18446744073709551616"}, {"not_found", "No such path."}},
      {{"POST", "/v1/devices/links/key-holder"}, {"not_found", "No such path."}},
      {{"GET", "/v1/runs/abc"}, {"not_found", "No such path."}},
      {{"DELETE", "/v1/runs/5"}, {"method_not_allowed", "This path does not allow this method."}},
      {{"GET", "/v1/runs/5/end"}, {"method_not_allowed", "This path does not allow this method."}},
      {{"PATCH", "/v1/feed"}, {"method_not_allowed", "This path does not allow this method."}},
      {{"get", "/v1/me"}, {"method_not_allowed", "This path does not allow this method."}},
      {{"GET", "/v1/devices/link"}, {"method_not_allowed", "This path does not allow this method."}},
      {{"GET", "/mcp"}, {"method_not_allowed", "MCP takes POST only."}},
      {{"POST", "/mcp/"}, {"not_found", "No such path."}},
      {{"PUT", "/v1/questions/short/answers"}, {"invalid_request", qid}},
      // 22 characters, but the unused low bits of the last one are not zero: not 16 bytes.
      {{"POST", "/v1/questions/AAAAAAAAAAAAAAAAAAAAAB/answers"}, {"invalid_request", qid}},
      {{"GET", "/v1/feed/actions/AAAAAAAAAAAAAAAAAAAA=="},
       {"invalid_request", "The action_id is 22 base64url characters (16 bytes)."}},
  };
  // The binding splits each two-element row, so request is its first pair and expected its second.
  for (const auto& [request, expected] : cases) {
    auto routed = route(request.first, request.second);
    // Stops the test if the request was routed after all, because error() may be called only on a
    // failed result.
    ASSERT_FALSE(routed) << request.first << " " << request.second;
    EXPECT_EQ(routed.error().code, expected.first) << request.second;
    EXPECT_EQ(routed.error().message, expected.second) << request.second;
  }
}

// Covers the two kinds of parameter: a code must come back character for character, while a number
// is compared by value.
TEST(Route, KeepsTheCodeOfAQuestionOrActionAndComparesParameters) {
  const std::string qid = "AAECAwQFBgcICQoLDA0ODw";
  auto answers = route("GET", "/v1/questions/" + qid + "/answers");
  ASSERT_TRUE(answers) << answers.error().message;
  EXPECT_EQ(answers->endpoint.tag, E::ListAnswers);
  EXPECT_EQ(answers->endpoint.code_text(), qid);
  // The same text serves as an action_id here, since both code parameters go through one check and
  // one field.
  auto settle = route("POST", "/v1/feed/actions/" + qid + "/settle");
  ASSERT_TRUE(settle);
  EXPECT_EQ(settle->endpoint.code_text(), qid);

  auto seven = route("DELETE", "/v1/devices/7");
  auto eight = route("DELETE", "/v1/devices/8");
  // Both results are needed before either endpoint is dereferenced.
  ASSERT_TRUE(seven && eight);
  EXPECT_FALSE(seven->endpoint.eq(eight->endpoint));
  // The sign disappears when the number is read, so "+7" and "7" make equal endpoints.
  EXPECT_TRUE(seven->endpoint.eq(route("DELETE", "/v1/devices/+7")->endpoint));
  // A bare tag converts to an Endpoint, which is what eq takes.
  EXPECT_TRUE(route("GET", "/v1/me")->endpoint.eq(E::Me));
  // The two qids differ in their last two characters alone, so this fails if the code is not
  // compared to its end.
  EXPECT_FALSE(answers->endpoint.eq(route("GET", "/v1/questions/AAECAwQFBgcICQoLDA0OEA/answers")->endpoint));
}

// Counts the members of each set over all tags. A tag inserted inside one of the enum ranges
// changes a total here, even though the set functions themselves were not edited.
TEST(Route, EndpointSetsHoldTheirTags) {
  int edge = 0, sync = 0, vault = 0, kept = 0;
  // SettleAction is the last enumerator and the values run from 0 without gaps, so the loop visits
  // each tag once. A tag added after it would need a new bound.
  for (int t = 0; t <= E::SettleAction; ++t) {
    const auto tag = static_cast<E::Tag>(t);
    // The bool adds 1 or 0, so each total is the size of its set.
    edge += is_edge(tag);
    sync += is_sync(tag);
    vault += is_team_vault(tag);
    kept += kept_in_connect_mode(tag);
  }
  // Six tags from CreateTeam to AuthToken, plus RequestLink and CancelLink.
  EXPECT_EQ(edge, 8);
  EXPECT_EQ(sync, 4);
  // Five creating or policy tags, plus the eight from Access to Mcp.
  EXPECT_EQ(vault, 13);
  // Four single tags, plus the five from GetSyncHead to DeleteSync, PostReceipt among them.
  EXPECT_EQ(kept, 9);
  // Totals alone would miss a swap of one tag for another, so these lines test tags at or near the
  // borders of the sets.
  EXPECT_TRUE(is_edge(E::CancelLink));
  EXPECT_FALSE(is_edge(E::EnrollDevice));
  EXPECT_FALSE(is_sync(E::PostReceipt));
  EXPECT_TRUE(is_team_vault(E::Mcp));
  EXPECT_FALSE(is_team_vault(E::ListItems));
}

TEST(Scope, EachListenerServesItsOwnPaths) {
  struct Case {
    Scope scope;
    const char* method;
    const char* path;
    bool served;
  };
  // Paths such as "/v1/devicesx" test that a prefix ends at a slash. "/v1/devices/links/3/confirm"
  // is served for GET although its route takes POST, because the scope looks at the path alone.
  const Case cases[] = {
      {Scope::Node, "GET", "/anything/at/all", true},
      {Scope::Public, "POST", "/mcp", true},
      {Scope::Public, "GET", "/mcp", true},  // answered 405 with Allow, as on the other listeners
      {Scope::Public, "GET", "/p/key/x", true},
      {Scope::Public, "GET", "/healthz", false},
      {Scope::Public, "GET", "/v1/me", false},
      {Scope::Tailnet, "GET", "/healthz", true},
      {Scope::Tailnet, "PATCH", "/v1/me", true},  // whatever the method
      {Scope::Tailnet, "GET", "/v1/devices/links/3/confirm", true},
      {Scope::Tailnet, "GET", "/v1/devicesx", false},
      {Scope::Tailnet, "GET", "/v1/invites/x", false},
      {Scope::Tailnet, "GET", "/v1/collections", false},
      {Scope::Tailnet, "POST", "/mcp", false},
      {Scope::Tailnet, "GET", "/p/key", false},
      {Scope::Tailnet, "POST", "/v1/connect", false},
      {Scope::TailnetFull, "GET", "/v1/collections", true},
      {Scope::TailnetFull, "POST", "/mcp", true},
      {Scope::TailnetFull, "GET", "/p/key", true},
      {Scope::TailnetFull, "GET", "/v1/me", true},
      {Scope::TailnetFull, "GET", "/v1/account", false},
      {Scope::TailnetFull, "GET", "/v1/tunnel/nodes", false},
  };
  for (const auto& c : cases) {
    // Both tailnet scopes print as "tailnet", so the path in the message is needed to find the
    // row.
    EXPECT_EQ(serves(c.scope, c.method, c.path), c.served) << scope_name(c.scope) << " " << c.method << " " << c.path;
  }
}

// The targets here still carry their query, unlike the paths given to serves. The "/v1/me?x=/mcp"
// case shows that text after the question mark cannot make a request an agent's.
TEST(Admission, AgentRequestsAndLongPollsAreToldApartByTheirTarget) {
  EXPECT_TRUE(is_agent_path("/mcp"));
  EXPECT_TRUE(is_agent_path("/v1/runs?wait=3"));
  EXPECT_TRUE(is_agent_path("/v1/runs/4"));
  EXPECT_TRUE(is_agent_path("/v1/access"));
  EXPECT_TRUE(is_agent_path("/p/tovrel_ses_x/host/path"));
  EXPECT_FALSE(is_agent_path("/v1/runsx"));
  EXPECT_FALSE(is_agent_path("/mcp/"));
  EXPECT_FALSE(is_agent_path("/v1/me?x=/mcp"));

  // The question and action ids here are short on purpose: classification needs one non-empty
  // segment and does not check it as a code, which is left to route.
  const std::tuple<const char*, const char*, PollKind> polls[] = {
      {"GET", "/v1/questions?wait=3", PollKind::Questions},
      {"GET", "/v1/questions?wait=+3", PollKind::Questions},
      {"GET", "/v1/questions?wait=30", PollKind::Questions},  // the endpoint refuses 30 itself
      {"GET", "/v1/questions?wait=0", PollKind::None},
      {"GET", "/v1/questions?wait=abc", PollKind::None},
      {"GET", "/v1/questions?waitx=3", PollKind::None},
      {"GET", "/v1/questions", PollKind::None},
      {"POST", "/v1/questions?wait=3", PollKind::None},
      {"GET", "/v1/questions/q/answers?since=1&wait=3", PollKind::Questions},
      {"GET", "/v1/questions//answers?wait=3", PollKind::None},
      {"GET", "/v1/questions/a/b/answers?wait=3", PollKind::None},
      {"GET", "/v1/feed?wait=3", PollKind::Feed},
      {"GET", "/v1/feed/actions?wait=3", PollKind::Feed},
      {"GET", "/v1/feed/actions/abc?wait=3", PollKind::Feed},
      {"GET", "/v1/feed/actions/abc/settle?wait=3", PollKind::None},
      {"GET", "/v1/sync/head?wait=3", PollKind::None},
  };
  for (const auto& [method, target, kind] : polls) EXPECT_EQ(poll_kind(method, target), kind) << target;
}

TEST(Query, ValuesReadAsNumbersAndWaits) {
  // An empty value must compare equal to "" and not to nullopt, so that "limit=" can be refused
  // later instead of passing as absent.
  EXPECT_EQ(query_param("limit=&wait=3", "limit"), "");
  EXPECT_EQ(query_param("limit=&wait=3", "wait"), "3");
  EXPECT_EQ(query_param("waitx=3", "wait"), std::nullopt);
  EXPECT_EQ(query_param("wait&wait=4&wait=5", "wait"), "4");
  EXPECT_EQ(query_param("", "wait"), std::nullopt);
  EXPECT_EQ(query_param("a=b=c", "a"), "b=c");

  // The star opens the result and leaves the optional inside it, so the next line checks that an
  // absent name is a success without a value.
  EXPECT_EQ(*number("since=12", "since"), std::optional<std::uint64_t>(12));
  EXPECT_EQ(*number("other=1", "since"), std::nullopt);
  // Each text fails for its own reason: no digits, a minus sign, a letter, an undecoded percent
  // sign, and a number one above the 64-bit maximum.
  for (const char* bad : {"limit=", "limit=-1", "limit=1e3", "limit=%31", "limit=18446744073709551616"}) {
    auto n = number(bad, "limit");
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().code, "invalid_request");
    EXPECT_EQ(n.error().message, "The query value `limit` is a number.");
  }
  EXPECT_EQ(*wait_of(""), 0u);
  // 25 is the last accepted wait and 26 below the first refused one, which fixes the limit as
  // inclusive.
  EXPECT_EQ(*wait_of("wait=25"), 25u);
  auto too_long = wait_of("wait=26");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "The wait is from 0 to 25 seconds.");
  EXPECT_EQ(wait_of("wait=x").error().message, "The query value `wait` is a number.");
}

}  // namespace
}  // namespace tovrel_relay::server::http
