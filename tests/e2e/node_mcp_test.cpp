// A cloud agent's hostile MCP bodies against the self-hosted node as an operator runs it: the
// owner makes a team and an agent through `tovrel team`, and the agent's POSTs to "/mcp"
// over TLS (nested ten thousand levels deep, very wide, very long, with ids of any length)
// are each answered or refused while the node keeps serving the next request.
#include <gtest/gtest.h>

#include <string>

#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/hostile_json.hpp"

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::ScopedEnv;

class NodeMcp : public NodeTeamServe {
 protected:
  // One POST "/mcp" with the agent's token.
  std::optional<tovrel::http::HttpResponse> mcp(const std::string& body) {
    auto request = get("/mcp");
    request.method = tovrel::http::HttpMethod::Post;
    request.bearer.emplace(std::string_view(agent_token_));
    request.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body)));
    return over_tls(pin_, port_, std::move(request));
  }

  // The node answers a ping over "/mcp" and on its control socket.
  void expect_serving(const std::string& after) {
    auto ping = mcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(ping) << "no answer after " << after;
    EXPECT_EQ(ping->status, 200) << after;
    EXPECT_EQ(std::string(ping->body.view()), R"({"jsonrpc":"2.0","id":1,"result":{}})") << after;
    EXPECT_EQ(ask_control(data_ / "serve.sock", "ping\n"), "running") << after;
  }

  std::string pin_;
  std::string agent_token_;
};

TEST_F(NodeMcp, RefusesHostileBodiesWhileItKeepsServingAndEchoesIdsDigitForDigit) {
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  pin_ = (*state)["pin"];
  const std::string origin = (*state)["origin"];
  auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                            tovrel_relay::server::operator_commands::TeamCode{1});
  ASSERT_TRUE(code) << code.error().message;
  {
    ScopedEnv given("TOVREL_RELAY_PIN", pin_);
    const std::string team_code = (*code)["code"];
    const auto created = team("ada", {"create", "--relay", origin, "--team", "Research", "--name", "ada", "--device",
                                      "laptop"},
                              team_code + "\n");
    ASSERT_EQ(created.exit_status, 0) << created.err;
  }
  // An agent with no grants at all: any agent token reaches the endpoint.
  const auto agent = team("ada", {"agent", "create", "ci"});
  ASSERT_EQ(agent.exit_status, 0) << agent.err;
  agent_token_ = agent.out.substr(0, agent.out.find('\n'));
  ASSERT_TRUE(agent_token_.starts_with("tovrel_tagt_")) << agent.out;
  expect_serving("the start");

  struct Case {
    std::string name;
    std::string body;
    std::uint16_t status;
    std::string answer_starts;  // of a 200 answer
  };
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)";
  const std::vector<Case> cases = {
      {"10,000 nested arrays", call + tovrel::testing::nested_arrays(10000) + "}", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {"10,000 nested objects", call + tovrel::testing::nested_objects(10000) + "}", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {"5,000 keys", call + tovrel::testing::wide_object(5000) + "}", 200,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
      {"a 60,000-byte id", R"({"jsonrpc":"2.0","method":"ping","id":")" + std::string(60000, 'i') + "\"}", 200,
       R"({"jsonrpc":"2.0","id":")" + std::string(60000, 'i') + R"(","result":{})"},
      {"a 30-digit id", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{})"},
      {"an object id", R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {"no version", R"({"id":2,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,)"},
      {"100,000 keys, past the body limit", call + tovrel::testing::wide_object(100000) + "}", 413, ""},
  };
  for (const auto& c : cases) {
    auto answer = mcp(c.body);
    if (c.status == 413 && !answer) {
      // The node may close before it reads a body that it refuses by its length.
      expect_serving(c.name);
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": no answer";
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << std::string(answer->body.view()).substr(0, 200);
    EXPECT_TRUE(std::string_view(answer->body.view()).starts_with(c.answer_starts))
        << c.name << ": " << std::string(answer->body.view()).substr(0, 200);
    expect_serving(c.name);
  }

  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
}

}  // namespace
