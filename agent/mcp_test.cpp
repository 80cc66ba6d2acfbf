/*
 * Sends raw message texts to handle_message and checks the replies, mostly as complete dumped
 * lines. The expected lines therefore list their members in alphabetical order, whatever order the
 * code builds them in. Only the last handler test sets up a fake broker; the others use default
 * settings and look at parsing, dispatch, the handshake and refused tool calls.
 */
#include "agent/mcp.hpp"

#include <gtest/gtest.h>

#include "agent/testing/fake_broker.hpp"
#include "tests/support/hostile_json.hpp"

namespace tovrel::agent::mcp {
namespace {

// Turns a missing reply into a text that is not JSON, so it fits the same table and cannot be
// mistaken for a real reply.
std::string reply_to(const AdapterConfig& config, std::string_view message) {
  auto reply = handle_message(config, message);
  return reply ? json::dump_line(*reply) : std::string("(no reply)");
}

TEST(HandleMessage, RepliesLineByLine) {
  const AdapterConfig config;
  struct Case {
    const char* message;
    const char* reply;
  };
  // The "jsonrpc" member of a request is not checked: "1.0" or none at all is still answered as
  // "2.0". Ids come back unchanged, be it the text "5" or an object, and params of 7 do not
  // disturb a ping.
  const Case cases[] = {
      {"{", R"({"error":{"code":-32700,"message":"The message is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"The message is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "(no reply)"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"5","method":"ping"})", R"({"id":"5","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"n":[1]},"method":"ping","params":7})", R"({"id":{"n":[1]},"jsonrpc":"2.0","result":{}})"},
      {R"([{"id":1,"method":"ping"}])", "(no reply)"},
      {R"({"id":1,"method":7})", "(no reply)"},
      {R"({"id":1})", "(no reply)"},
      {"5", "(no reply)"},
      {R"("ping")", "(no reply)"},
      {R"({"id":2,"method":"Ping"})", R"({"error":{"code":-32601,"message":"The method is not supported."},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"The method is not supported."},"id":3,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_to(config, c.message), c.reply) << c.message;
}

TEST(HandleMessage, DeepMessagesAreRefusedAsNotJson) {
  const AdapterConfig config;
  for (const auto& input : tovrel::testing::hostile_json("params")) {
    // Dropping the first character of the hostile text lets the rest continue the object opened
    // here, so the message has an id, a method and the hostile params.
    const std::string message = R"({"id":1,"method":"ping",)" + input.text.substr(1);
    // A refused message is answered with a null id although its text contains id 1, because it is
    // refused before any member is read.
    EXPECT_EQ(reply_to(config, message),
              input.deep ? R"({"error":{"code":-32700,"message":"The message is not JSON."},"id":null,"jsonrpc":"2.0"})"
                         : R"({"id":1,"jsonrpc":"2.0","result":{}})")
        << input.name;
  }
}

TEST(HandleMessage, InitializeAnswersTheAskedVersionWhenSpoken) {
  const AdapterConfig config;
  struct Case {
    const char* params;
    const char* version;
  };
  // Each fragment starts with a comma because it is spliced in behind the method member. The empty
  // one leaves the message without params.
  const Case cases[] = {
      {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":20250326})", "2025-06-18"},
      {R"(,"params":[])", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    const auto reply = handle_message(config, std::string(R"({"id":"a","method":"initialize")") + c.params + "}");
    ASSERT_TRUE(reply.has_value()) << c.params;
    EXPECT_EQ((*reply)["result"]["protocolVersion"], c.version) << c.params;
  }
  const auto reply = handle_message(config, R"({"id":1,"method":"initialize"})");
  // Refers into reply, which must stay alive for the checks below.
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "tovrel"}, {"version", TOVREL_VERSION}}));
  const std::string instructions = result["instructions"];
  // The length covers both instruction texts and the space between them, so an edit that changes
  // their length has to change this number too.
  EXPECT_EQ(instructions.size(), 1756U);
  EXPECT_TRUE(instructions.starts_with(
      "To log in on a website, use tovrel_fill_in_browser. Never copy secrets to the clipboard or type them. Tovrel "
      "lets you use"));
  EXPECT_TRUE(instructions.ends_with("Do not ask for secret values, and do not try to print them."));
  // No handshake state: a second initialize answers the same.
  EXPECT_EQ(reply_to(config, R"({"id":1,"method":"initialize"})"), json::dump_line(*reply));
}

TEST(HandleMessage, ToolsListAndCalls) {
  const AdapterConfig config;
  const auto list = handle_message(config, R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(list.has_value());
  // Has to be kept in step with the number of tools that tool_list() returns.
  EXPECT_EQ((*list)["result"]["tools"].size(), 13U);

  // Missing params and params that are not an object end the same way: as a tool result with
  // isError set, not as a JSON-RPC error.
  for (const char* message : {R"({"id":4,"method":"tools/call"})", R"({"id":4,"method":"tools/call","params":"x"})"}) {
    const auto reply = handle_message(config, message);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->contains("error")) << message;
    const Json& result = (*reply)["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"]["code"], "invalid_arguments");
    EXPECT_EQ(result["structuredContent"]["message"], "The tool name is not known.");
  }
}

TEST(HandleMessage, ToolCallReachesTheBroker) {
  // The fake broker is scripted with a single answer line, line feed included.
  testing::FakeBroker broker(testing::FakeBroker::send(R"({"ok":true,"result":{"catalog":[]}})" "\n"));
  AdapterConfig config;
  config.socket_path = broker.path();
  config.agent_token = SecretText(std::string_view("tovrel_agt_x"));
  // The broker's result appears twice in the reply: as indented JSON text in "content" and as a
  // value in "structuredContent".
  EXPECT_EQ(reply_to(config, R"({"id":9,"method":"tools/call","params":{"name":"tovrel_list_access"}})"),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"catalog\": []\n}","type":"text"}],"isError":false,"structuredContent":{"result":{"catalog":[]}}}})");
  // The request is compared byte for byte, so the order v, token, action and the closing line feed
  // are part of the check.
  EXPECT_EQ(broker.line(0), R"({"v":0,"token":"tovrel_agt_x","action":{"kind":"list_access"}})" "\n");
}

TEST(RpcError, BuildsTheErrorReply) {
  // The code is one that handle_message does not use itself, which shows that rpc_error passes on
  // whatever number it is given.
  EXPECT_EQ(json::dump_line(rpc_error(Json("r1"), -32000, "Too large.")),
            R"({"error":{"code":-32000,"message":"Too large."},"id":"r1","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace tovrel::agent::mcp
