// Connect requests made by a client that walks the node's authorization flow over HTTP,
// answered through the app's node.
#include <gtest/gtest.h>

#include "node/testing/node_fixture.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;
using json::Json;

// The tests play both sides of the flow: the client speaks through HTTP requests to the node's
// address, while the owner's answers are direct calls on `node_`. `ask` joins the two, as it
// returns the request in the form the owner's side needs.
class Connects : public NodeRuns {
 protected:
  void SetUp() override {
    NodeRuns::SetUp();
    // Installed before `start()`, so a change reported as soon as the node runs is counted too.
    node_->set_on_connects_change([this] { changes_.fetch_add(1); });
    start();
  }

  // A failed send marks the test as failed but does not end it, because gtest's ASSERT macros
  // cannot be used in a function that returns a value. The caller then goes on with a default
  // response.
  http::HttpResponse plain(http::HttpMethod method, const std::string& path, std::string body = {}) {
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    auto answer = http::send_with(node_url(), request, std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr);
    EXPECT_TRUE(answer);
    return answer ? std::move(*answer) : http::HttpResponse{};
  }

  // A client registers and starts the authorization flow; the request the node then holds.
  backend::PendingConnect ask(const std::optional<std::string>& client_name) {
    Json registration = {{"redirect_uris", {"https://app.example/cb"}}};
    if (client_name) registration["client_name"] = *client_name;
    const auto registered = plain(http::HttpMethod::Post, "/oauth/register", registration.dump());
    const auto client = Json::parse(registered.body.view())["client_id"].get<std::string>();
    // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 per
    // character make 43 characters. No verifier has to match it, since these tests do not go on to
    // the token exchange.
    const auto authorized = plain(http::HttpMethod::Get, "/oauth/authorize?response_type=code&code_challenge_method=S256&"
                                                         "code_challenge=" + std::string(43, 'A') + "&client_id=" + client);
    EXPECT_EQ(authorized.status, 303);
    // Polls by hand for up to 100 rounds with 20 ms pauses, about two seconds, and matches on the
    // client id so that another client's request is not returned.
    for (int i = 0; i < 100; ++i) {
      node_->shared()->poll_connects();
      for (auto& waiting : node_->pending_connects()) {
        if (waiting.client_id == client) return waiting;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no connect request";
    return {};
  }

  std::atomic<int> changes_{0};
};

// The registered name holds a zero-width space (U+200B) after an ordinary one. The agent's name
// must lose the invisible character and keep the visible space.
TEST_F(Connects, AllowingMakesAnAgentWithoutTokenNamedAfterTheClient) {
  const auto request = ask("Claude \u200bDesktop");
  EXPECT_GT(changes_.load(), 0) << "the window hears of the new request";
  auto allowed = node_->allow_connect_on(slot_, request.id, std::nullopt);
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->name, "Claude Desktop");
  EXPECT_TRUE(node_->pending_connects().empty());
  const auto views = node_->agents(slot_);
  ASSERT_TRUE(views && views->size() == 1u);
  EXPECT_FALSE(views->front().uses_token);
  EXPECT_FALSE(views->front().token_expires_at) << "an OAuth agent shows no token expiry";
  EXPECT_EQ(rows("operation = 'remote agent connected' AND reason = 'Allowed with the passphrase on this computer. Claude Desktop "
                 "connected with the MCP authorization flow (code " +
                 request.match_code.substr(0, 16) + "). It sees no credential until you choose some, and every run asks you.'"),
            1);

  // A request can be decided once. The refused second attempt must also leave no trace in the ends
  // queue, which is why the list below holds a single approved entry.
  auto again = node_->allow_connect_on(slot_, request.id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This connect request does not wait any more.");
  EXPECT_EQ(node_->take_connect_ends(), (std::vector<std::pair<std::string, ConnectEnd>>{{request.id, ConnectEnd::approved}}));
}

TEST_F(Connects, AllowingFromThePhoneNamesThePhoneAndAnUnnamedClientIsAnMcpClient) {
  const auto request = ask(std::nullopt);
  // The third argument names the approving phone; without it, as in the test above, the audit row
  // speaks of the passphrase on this computer.
  auto allowed = node_->allow_connect_on(slot_, request.id, "My phone");
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->name, "MCP client");
  EXPECT_EQ(rows("reason LIKE 'Allowed with Face ID on My phone. MCP client connected %'"), 1);
}

TEST_F(Connects, DenyingMakesNothingAndAnUnknownRequestIsStillAskedOfTheNode) {
  const auto request = ask("Cursor");
  ASSERT_TRUE(node_->deny_connect(request.id));
  EXPECT_TRUE(node_->pending_connects().empty());
  EXPECT_TRUE(node_->agents(slot_)->empty());
  EXPECT_EQ(rows("operation = 'remote agent denied' AND decision = 'deny' AND reason = 'You denied the connection of "
                 "Cursor. Nothing was made.'"),
            1);
  auto late = node_->deny_connect(request.id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "connect_not_pending") << "the node's own answer";

  // With the node stopped there is nobody to ask, so the refusal must differ from the one for a
  // request that is already decided.
  node_->stop_running();
  auto stopped = node_->deny_connect(request.id);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Remote access is not running.");
}

// Of the 70 ends numbered 0 to 69, the six oldest (0 to 5) fall out, so the front is "6" and the
// back "69". Taking the ends also empties the queue, as the last check shows.
TEST_F(Connects, TheEndsQueueKeepsTheNewest64) {
  for (int i = 0; i < 70; ++i) node_->note_connect_end(std::to_string(i), ConnectEnd::denied);
  const auto ends = node_->take_connect_ends();
  ASSERT_EQ(ends.size(), kMaxConnectEnds);
  EXPECT_EQ(ends.front().first, "6");
  EXPECT_EQ(ends.back().first, "69");
  EXPECT_TRUE(node_->take_connect_ends().empty());
}

}  // namespace
}  // namespace tovrel::node
