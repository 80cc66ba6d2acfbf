// An MCP client's OAuth sign-in to the relay in-process on loopback, with the relay's own
// origin: the official MCP client library registers, follows the authorization to the wait
// page while the owner (this test, through the node's consent operations) allows the
// connection, redeems its code, lists the tools at "/mcp", refreshes and revokes. Raw HTTP
// checks what a browser and a client see of the pages, redirects and refusals.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "node/embedded/embedded.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::json::Json;
using namespace std::chrono_literals;

using tovrel::testing::free_port;

// Sends requests over real sockets to one EmbeddedNode that SetUp starts for each test, while the
// owner's decisions go in through direct calls on node_. send_typed opens a new connection per
// request and returns the raw answer, so a redirect is seen and not followed. SetUp writes the
// team and its agent to the store before the node starts from the same config. In the sign-in test
// a second thread plays the owner and shares seen_client_, allowed_ and stop_owner_ with the test
// body, which joins it before checking the results.
std::optional<Answer> send_typed(std::uint16_t port, std::string_view method, std::string_view target,
                           const std::string& body, std::string_view type = "application/json") {
  std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
  // A GET goes out without body headers. For other methods Content-Length is the byte count of the
  // body, 0 for the empty revoke request, so the server knows where the request ends.
  if (method != "GET") bytes += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size());
  bytes += "\r\n" + body;
  RawClient client(port);
  if (!client.send(bytes)) return std::nullopt;
  return client.answer();
}

class RelayOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen first because public_url and the listen address must both carry it; the
    // 401 challenge on "/mcp" is later compared with a URL built from this origin.
    port_ = free_port();
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    config::RelayConfig config;
    config.data_dir = dir_.path();
    config.backups_dir = dir_.path() / "backups";
    config.public_url = origin_;
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(port_);
    ASSERT_TRUE(config.mcp_authorization);  // the in-app node's OAuth server
    // Must come before the start below, which moves config away.
    make_team(config);
    auto node = embedded::EmbeddedNode::start(std::move(config));
    ASSERT_TRUE(node) << node.error().message;
    node_.emplace(std::move(*node));
  }

  void make_team(const config::RelayConfig& config) {
    // These tests decide for the owner through node_ and send nothing signed with an owner key, so
    // no matching private key is kept.
    auto team = tovrel_relay::server::testing::new_relay_with_team(config, std::vector<std::uint8_t>(65, 4));
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
    // The agent the owner connects the MCP client as; its first token nobody holds.
    ASSERT_TRUE(team->store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      // The id 1 is the agent that owner_allows_first_request names in its ConnectGrant, so the
      // two must change together.
      if (auto ok = conn.exec(
              "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'claude', x'00', 1, 1)");
          !ok) {
        return tovrel::fail("relay_error", ok.error().message);
      }
      return {};
    }));
  }

  // The owner allows the first connect request that waits, as the app does through its node.
  std::thread owner_allows_first_request() {
    // The thread uses the fixture through this, so it has to be joined before the test ends.
    return std::thread([this] {
      // At most 600 rounds of 100 ms, about a minute; stop_owner_ ends the wait within a round
      // when the client exits without asking.
      for (int round = 0; round < 600 && !stop_owner_; ++round) {
        auto waiting = node_->pending_connects();
        if (waiting && !waiting->empty()) {
          seen_client_ = waiting->front().client_name.value_or("");
          allowed_ = node_->decide_connect(waiting->front().id, tovrel::node::backend::ConnectGrant{team_.str(), 1})
                         .has_value();
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }

  // Declared before node_, so it is destroyed after it: the data directory outlives the node that
  // uses it.
  tovrel::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string origin_;
  ids::TeamId team_;
  std::optional<embedded::EmbeddedNode> node_;
  std::string seen_client_;
  std::atomic<bool> stop_owner_{false};
  std::atomic<bool> allowed_{false};
};

TEST_F(RelayOAuth, TheMcpSdkClientSignsInUsesMcpRefreshesAndRevokes) {
  const std::string script = TOVREL_E2E_SOURCE_DIR "/mcp/relay_oauth_sdk.mjs";
  // Skipping returns from the test, so it must happen before the owner thread exists; destroying a
  // joinable std::thread ends the process.
  if (std::string_view(TOVREL_NODE).empty()) GTEST_SKIP() << "no node program";
  auto owner = owner_allows_first_request();
  tovrel::testing::ChildProcess sdk(TOVREL_NODE, {script},
                                    {{"TOVREL_RELAY_ORIGIN", origin_}, {"TOVREL_MCP_CLIENT_DIR", TOVREL_MCP_CLIENT_DIR}});
  const auto line = sdk.read_line(120s);
  const int status = sdk.wait(30s);
  // Stop and join come before the first ASSERT, which would return with the thread still joinable.
  // The join also makes seen_client_, a plain string written by that thread, readable here.
  stop_owner_ = true;
  owner.join();
  // The exit status is checked before the line, so a failed script shows its error output and not
  // just a missing line.
  ASSERT_EQ(status, 0) << sdk.error_output();
  ASSERT_TRUE(line);
  EXPECT_TRUE(allowed_);
  EXPECT_EQ(seen_client_, "SDK test client");
  const auto seen = Json::parse(*line);
  const auto tools = Json::array({"tovrel_list_access", "tovrel_request_run", "tovrel_run_status"});
  EXPECT_EQ(seen["tools"], tools);
  EXPECT_EQ(seen["afterRefresh"], tools);
  EXPECT_EQ(seen["afterRevoke"], 401);
}

TEST_F(RelayOAuth, PagesAndRedirectsAreNeitherFramedNorCachedAndEscapeWhatTheClientSent) {
  const auto registered = send_typed(port_, "POST", "/oauth/register",
                               R"({"client_name":"<img src=x onerror=alert(1)>","redirect_uris":["https://app.example/cb"]})");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status_line, "HTTP/1.1 201 Created") << registered->body;
  EXPECT_EQ(registered->header("Cache-Control"), "no-store");
  EXPECT_EQ(registered->header("Pragma"), "no-cache");
  const auto client = Json::parse(registered->body)["client_id"].get<std::string>();

  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url, which is 43 characters.
  // No code is redeemed here, so no verifier has to match it.
  const std::string challenge(43, 'A');
  const auto authorized = send_typed(port_, "GET",
                               "/oauth/authorize?response_type=code&code_challenge_method=S256&code_challenge=" +
                                   challenge + "&client_id=" + client + "&state=%3Cscript%3E",
                               "");
  ASSERT_TRUE(authorized);
  EXPECT_EQ(authorized->status_line, "HTTP/1.1 303 See Other");
  const auto wait = authorized->header("Location");
  // The location is a path without an origin, so it can be passed to send_typed as the next target
  // unchanged.
  ASSERT_TRUE(wait && wait->starts_with("/oauth/wait/"));
  for (const auto& answer : {authorized, send_typed(port_, "GET", *wait, "")}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(answer->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer->header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  }
  const auto page = send_typed(port_, "GET", *wait, "");
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  // The page reloads itself after 3 seconds through this header, since its policy of default-src
  // 'none' lets no script run.
  EXPECT_EQ(page->header("Refresh"), "3");
  EXPECT_EQ(page->body.find("<img"), std::string::npos);
  // The escaped name must be present as well; the check for a missing "<img" alone would also pass
  // on a page that left the name out.
  EXPECT_NE(page->body.find("&lt;img src=x onerror=alert(1)&gt; wants to connect to your computer"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);

  // This redirect_uri is not the registered one, so the refusal must stay on the relay: a 400 with
  // no Location.
  const auto invalid = send_typed(port_, "GET", "/oauth/authorize?client_id=" + client + "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb", "");
  EXPECT_EQ(invalid->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(invalid->header("Location"));
}

TEST_F(RelayOAuth, TokenRequestsAnswerInTheOAuthShape) {
  // 16 KiB is 16384 bytes, so this body is one byte over the limit.
  const auto large = send_typed(port_, "POST", "/oauth/token", std::string(16385, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(large->header("Connection"), "close");
  EXPECT_EQ(Json::parse(large->body),
            (Json{{"error", "invalid_request"}, {"error_description", "The body is larger than 16 KiB."}}));
  const auto twice = send_typed(port_, "POST", "/oauth/token", "client_id=a&client_id=b", "application/x-www-form-urlencoded");
  EXPECT_EQ(Json::parse(twice->body)["error_description"], "The body is not a form with each parameter once.");
  // A revoke request that names no token still gets a 200 with an empty JSON object.
  const auto revoked = send_typed(port_, "POST", "/oauth/revoke", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(revoked->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(revoked->body, "{}");
  // send_typed adds no Authorization header, so the answer is the challenge that tells a client
  // where the resource metadata is and which scope to ask for.
  const auto challenged = send_typed(port_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(challenged->status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(challenged->header("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + origin_ + "/.well-known/oauth-protected-resource/mcp\", scope=\"tovrel\"");
}

}  // namespace
}  // namespace tovrel_relay::server
