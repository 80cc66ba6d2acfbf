/*
 * Checks the client rules in two ways: tables of inputs and expected results for names, redirect
 * URIs and client ids, and scenarios on a directory store for registration. The scenarios write
 * rows straight into the tables to set ages and counts, then register one more client and read the
 * tables back with SQL. That last registration is what evicts, refuses or cleans up, so the rows
 * must be in place before it. Ages are offsets from testing::kNow, or 0 for long ago.
 */
#include "relay/oauth/clients.hpp"

#include <gtest/gtest.h>

#include "relay/oauth/oauth_test_support.hpp"

namespace tovrel_relay::server::oauth {
namespace {

// A tab counts as a control character and goes without leaving a space, while a no-break space
// folds with its neighbours into one. The 64-byte cut keeps whole characters: 63 letters and a
// two-byte one make 65 bytes, so the last one goes entirely. A space that the cut leaves at the
// end is trimmed, hence 63 letters for the last row.
TEST(OAuthClientNames, AreCleanedToTheirStoredForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Claude\tCode  ", "ClaudeCode"},
      {"Claude  \xC2\xA0 Code", "Claude Code"},
      {" \x01\xE2\x80\x8B\xC2\xAD \xE2\x80\x83", std::nullopt},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "\xC3\xA9", std::string(63, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_name(name), cleaned) << name;
  EXPECT_EQ(shown_name(std::nullopt), "An MCP client");
  EXPECT_EQ(shown_name(" \t"), "An MCP client");
}

// Plain http passes for the exact loopback spellings alone, so even LOCALHOST is refused. A colon
// needs a port after it, and six digits are too many. The last two rows sit on the length limit:
// the prefix has 18 bytes, so 494 more make 512 and pass, while 495 make 513 and fail.
TEST(OAuthRedirectUris, OnlyHttpsOrLoopbackWithoutFragmentsPass) {
  const std::pair<std::string, bool> cases[] = {
      {"https://app.example.com/cb?x=1", true},
      {"https://192.0.2.1:8443/cb", true},
      {"http://localhost/cb", true},
      {"http://127.0.0.1:65535/cb", true},
      {"http://[::1]:8080", true},
      {"https://app.example.com/cb#frag", false},
      {"https://app_x.example.com/cb", false},
      {"https://user@app.example.com/cb", false},
      {"https://:443/cb", false},
      {"https://", false},
      {"http://localhost:/cb", false},
      {"http://localhost:123456/cb", false},
      {"http://LOCALHOST/cb", false},
      {"http://[::1]x/cb", false},
      {"http://192.168.1.10/cb", false},
      {"http://app.example.com/cb", false},
      {"myapp://callback", false},
      {"https://app.example.com/a b", false},
      {"https://app.example.com/\xC3\xA9", false},
      {"https://a.example/" + std::string(495, 'x'), false},  // 513 bytes
      {"https://a.example/" + std::string(494, 'x'), true},   // 512 bytes
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(check_redirect_uri(uri), ok) << uri;
}

TEST(OAuthRedirectUris, LoopbackUrisMatchOnAnyPortOfTheSameHostAndPath) {
  struct Case {
    std::string_view registered, presented;
    bool matches;
  };
  const Case cases[] = {
      {"http://localhost:1000/cb", "http://localhost:2000/cb", true},
      {"http://localhost:1000/cb", "http://localhost/cb", true},
      {"http://localhost:1000/cb", "http://127.0.0.1:1000/cb", false},
      {"http://localhost:1000/cb", "http://localhost:1000/cb?x=1", false},
      {"https://app.example.com/cb", "https://app.example.com/cb", true},
      {"https://app.example.com:443/cb", "https://app.example.com/cb", false},
      {"https://app.example.com/cb", "https://evil.example.com/cb", false},
      {"https://app.example.com/cb", "http://app.example.com/cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_matches(c.registered, c.presented), c.matches) << c.presented;
  EXPECT_EQ(redirect_host("https://App.Example.COM:8443/cb"), "app.example.com");
  EXPECT_EQ(redirect_host("http://[::1]:8080/cb"), "[::1]");
  EXPECT_EQ(redirect_host("myapp://cb"), "");
}

TEST(OAuthClientIds, NameTheOriginTheyWereMadeAt) {
  const std::vector<std::string> one{"https://a.example"};
  const std::vector<std::string> two{"https://a.example", "https://b.example"};
  EXPECT_EQ(client_origin("not an id", one), "https://a.example");
  auto id = make_client_id("https://b.example", two);
  ASSERT_TRUE(id);
  // The prefix, the random digits and the origin tag add up: 2 + 20 + 12.
  EXPECT_EQ(id->size(), 34U);
  EXPECT_TRUE(id->starts_with("c_"));
  EXPECT_EQ(client_origin(*id, two), "https://b.example");
  EXPECT_EQ(client_origin("not an id", two), "https://a.example");
  EXPECT_EQ(client_origin(*id, {}), "");
}

using testing::OAuthNode;
using Registrations = OAuthNode;

TEST_F(Registrations, AFullTableEvictsTheOldestIdleClientWithoutAWaitingRequestFirst) {
  const auto waiting = register_client(testing::kNow - 50);
  start(waiting, "", testing::kNow - 50);
  // The waiting client is the oldest of the hundred: it dates from kNow - 50, the inserted ones
  // from kNow - 39 (c_old1) to kNow + 59. By age alone it would go first; its request makes c_old1
  // go instead.
  ASSERT_TRUE(directory_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO oauth_client (client_id, redirect_uris, created_at) SELECT 'c_old' || i, '[]', " +
      std::to_string(testing::kNow - 40) + " + i FROM n"));
  register_client();
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_client"), std::vector<std::string>{"100"});
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_client WHERE client_id = 'c_old1'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_client WHERE client_id = '" + waiting + "'"),
            std::vector<std::string>{"1"});
}

TEST_F(Registrations, TooManyClientsInUseRefuseNewOnes) {
  // Ten clients in use that registered 100 seconds ago are enough for a refusal, and so are a
  // hundred from 10000 seconds ago.
  for (const auto& [count, age] : {std::pair{10, 100}, std::pair{100, 10000}}) {
    // Both rounds build ids from c_use1 upwards, so the second has to start with empty tables.
    ASSERT_TRUE(directory_sql("DELETE FROM connect_request; DELETE FROM oauth_client;"));
    // The requests are denied and expired, yet they carry a team_id, and that alone puts their
    // clients in use.
    ASSERT_TRUE(directory_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO oauth_client (client_id, redirect_uris, created_at) SELECT 'c_use' || i, '[]', " +
        std::to_string(testing::kNow - age) + " FROM n; INSERT INTO connect_request (id, client_id, redirect_uri, "
        "code_challenge, match_code, status, created_at, expires_at, team_id, agent_id) SELECT 'r' || client_id, "
        "client_id, 'x', 'x', 'x', 'denied', " + std::to_string(testing::kNow) + ", 0, 't', 1 FROM oauth_client;"));
    const auto reply = call(OAuthRoute::Register, "/oauth/register", "", R"({"redirect_uris":["https://a.example/cb"]})");
    EXPECT_EQ(testing::status_code(reply), 429) << count;
    EXPECT_EQ(std::get<Reply::Limited>(reply.shape).retry_after, 600U);
  }
}

TEST_F(Registrations, ClientsNeverAllowedGoAfterAnHour) {
  // Two hours is past the hour for unused clients but far from the week after which requests go by
  // age, so the request can only go together with its client.
  const auto idle = register_client(testing::kNow - 7200);
  start(idle, "", testing::kNow - 7200);
  const auto [used, tokens] = connect();
  // Both times are cleared because used_at, where set, takes the place of created_at when a
  // client's age is judged.
  ASSERT_TRUE(directory_sql("UPDATE oauth_client SET created_at = 0, used_at = 0 WHERE client_id = '" + used + "'"));
  register_client(testing::kNow + 10);
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_client WHERE client_id = '" + idle + "'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(directory_column("SELECT count(*) FROM connect_request WHERE client_id = '" + idle + "'"),
            std::vector<std::string>{"0"});
  // A live refresh token keeps a client older than a week.
  EXPECT_EQ(directory_column("SELECT count(*) FROM oauth_client WHERE client_id = '" + used + "'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tovrel_relay::server::oauth
