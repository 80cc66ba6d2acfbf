/*
 * Sends JSON-RPC bodies through handle and checks the answers: errors for malformed messages, tool
 * results, and ids that must come back unchanged. The helpers build on each other: call wraps a
 * tool name and arguments into a message, send parses the answer, and send_text gives the body to
 * handle with a newly built stub agent. That agent reads the fixture's revoked flag, so a test can
 * change the outcome between two messages. Expected error texts are spelled out, so a change of
 * wording in the endpoint fails here.
 */
#include "relay/mcp/mcp.hpp"

#include <gtest/gtest.h>

#include "relay/runs/runs_test_support.hpp"
#include "tests/support/hostile_json.hpp"

namespace tovrel_relay::server::mcp {
namespace {

using approvals::testing::RunTeam;
using tovrel::json::Json;

class Mcp : public RunTeam {
 protected:
  void SetUp() override {
    RunTeam::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without the grant.
    ASSERT_TRUE(sql("INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (2, 1, 1, 1)"));
  }
  Agent agent() {
    return Agent{ids::AgentId(1),
                 [this](tovrel::sql::Connection&, std::uint64_t) -> error::RelayStatus {
                   // The lambda holds the fixture, not a copy of the flag, so setting revoked
                   // between two messages changes what the next reload gives.
                   if (revoked) return tovrel::fail(error::unauthenticated());
                   return {};
                 },
                 []() -> error::RelayResult<Json> { return Json{{"items", 1}}; },
                 [](std::uint64_t) { return decide::Caller{ids::AgentId(1), ids::MemberId(1), nullptr}; }};
  }
  std::optional<std::string> send_text(const std::string& body) { return handle(*core, agent(), body); }
  // Keeps three outcomes apart: no answer gives nullopt, a readable answer gives its JSON, and an
  // unreadable one fails the test and gives an optional that holds null, so it is not mistaken for
  // silence.
  std::optional<OrderedJson> send(const std::string& body) {
    const auto text = send_text(body);
    if (!text) return std::nullopt;
    auto answer = tovrel::json::parse_strict_ordered(*text);
    EXPECT_TRUE(answer) << *text;
    return answer ? std::optional<OrderedJson>(std::move(*answer)) : OrderedJson();
  }
  // Both parts are pasted in as text: the name goes between quotes and must need no escaping, and
  // the arguments stand as raw JSON. A JSON-RPC error has no "result", so it comes back as null
  // here.
  OrderedJson call(const std::string& name, const std::string& arguments) {
    auto answer = send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name +
                       R"(","arguments":)" + arguments + "}}");
    EXPECT_TRUE(answer);
    return answer ? (*answer)["result"] : OrderedJson();
  }
  bool revoked = false;
};

TEST_F(Mcp, AnswersMalformedMessagesWithTheirErrors) {
  struct Case {
    std::string body;
    std::optional<int> code;  // none: no answer
    std::string message;
    OrderedJson id;
  };
  // Cases that break or meet two rules pin the order of the checks: an object id beside a "result"
  // is refused for its id, not passed over as a response. The number 2.0 is not the string "2.0",
  // and a repeated "id" already fails in the strict parser, so that answer carries a null id.
  const std::vector<Case> cases = {
      {"not json", -32700, "Parse error: the body is not JSON.", nullptr},
      {"[1]", -32600, "Invalid request: send one JSON-RPC message, not a batch.", nullptr},
      {R"("ping")", -32600, "Invalid request: send one JSON-RPC message, not a batch.", nullptr},
      {R"({"jsonrpc":"2.0","id":1})", -32600, "Invalid request: no method.", 1},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt, "", nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", std::nullopt, "", nullptr},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", -32601, "Method not found.", "a"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":3}})", -32602,
       "Invalid params: a tool name is required.", 2},
      {R"({"id":1,"method":"ping"})", -32600, "Invalid request: the message is not JSON-RPC 2.0.", 1},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", -32600, "Invalid request: the message is not JSON-RPC 2.0.",
       "a"},
      {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", -32600, "Invalid request: the message is not JSON-RPC 2.0.", 3},
      {R"({"method":"notifications/initialized"})", -32600, "Invalid request: the message is not JSON-RPC 2.0.",
       nullptr},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", -32600,
       "Invalid request: the id must be a string, a number or null.", nullptr},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600,
       "Invalid request: the id must be a string, a number or null.", nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600,
       "Invalid request: the id must be a string, a number or null.", nullptr},
      {R"({"jsonrpc":"2.0","id":{},"result":{}})", -32600, "Invalid request: the id must be a string, a number or null.",
       nullptr},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", -32700, "Parse error: the body is not JSON.", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = send(c.body);
    if (!c.code) {
      EXPECT_FALSE(answer) << c.body;
      continue;
    }
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ((*answer)["error"]["code"], *c.code) << c.body;
    EXPECT_EQ((*answer)["error"]["message"], c.message) << c.body;
    EXPECT_EQ((*answer)["id"], c.id) << c.body;
  }
}

TEST_F(Mcp, InitializesWithAKnownProtocolVersion) {
  // The asked version is JSON text, so the strings bring their own quotes and 3 goes in as a
  // number. A known version is echoed; an unknown one or a number gets 2025-06-18.
  for (const auto& [asked, given] : std::vector<std::pair<std::string, std::string>>{
           {R"("2025-03-26")", "2025-03-26"}, {R"("1999-01-01")", "2025-06-18"}, {"3", "2025-06-18"}}) {
    auto answer = send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + asked + "}}");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["protocolVersion"], given);
    EXPECT_EQ((*answer)["result"]["serverInfo"]["name"], "tovrel-relay");
  }
  auto listed = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(listed);
  const auto& catalogue = (*listed)["result"]["tools"];
  ASSERT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue[1]["name"], "tovrel_request_run");
  EXPECT_EQ(catalogue[1]["inputSchema"]["required"].dump(), R"(["items","command","purpose","user_request"])");
}

TEST_F(Mcp, ToolsCheckTheirArgumentsAndAnswerAsToolResults) {
  const std::string schema = "invalid_request: The arguments do not match the tool schema.";
  struct Case {
    std::string name;
    std::string arguments;
    std::string text;  // of a failure
  };
  // A run_id of 0 fits the schema and fails only as "not_found", which tells the lookup from the
  // argument check; its wait_secs of 0 asks for no waiting. An extra key is refused even beside a
  // complete set of valid ones.
  const std::vector<Case> cases = {
      {"tovrel_run_status", R"({"run_id":1,"wait_secs":26})", schema},
      {"tovrel_run_status", R"({"run_id":-1})", schema},
      {"tovrel_run_status", R"({"run_id":1,"extra":0})", schema},
      {"tovrel_run_status", R"({})", schema},
      {"tovrel_run_status", R"({"run_id":0,"wait_secs":0})", "not_found: No such run."},
      {"tovrel_list_access", R"({"a":1})", schema},
      {"tovrel_request_run", R"({"items":[2],"command":["ls"],"purpose":"look"})", schema},
      {"tovrel_request_run", R"({"items":[2],"command":["ls"],"purpose":"look","user_request":"x","more":1})", schema},
      {"tovrel_forget", R"({})", "invalid_request: Unknown tool."},
  };
  for (const auto& c : cases) {
    const auto result = call(c.name, c.arguments);
    EXPECT_EQ(result["isError"], true) << c.name << " " << c.arguments;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.name << " " << c.arguments;
  }

  const auto access = call("tovrel_list_access", "{}");
  EXPECT_EQ(access["isError"], false);
  EXPECT_EQ(access["structuredContent"]["items"], 1);

  const auto requested =
      call("tovrel_request_run", R"({"items":[2],"command":["ls"],"purpose":"look","user_request":"look around"})");
  ASSERT_EQ(requested["isError"], false) << requested.dump();
  EXPECT_EQ(requested["structuredContent"]["status"], "pending");
  // The text block repeats the structured result as JSON. It is parsed before the comparison, so
  // spacing does not matter.
  EXPECT_EQ(OrderedJson::parse(requested["content"][0]["text"].get<std::string>()), requested["structuredContent"]);
  const auto run = requested["structuredContent"]["run_id"].get<std::uint64_t>();
  const auto status = call("tovrel_run_status", R"({"run_id":)" + std::to_string(run) + R"(,"wait_secs":0})");
  EXPECT_EQ(status["structuredContent"]["status"], "pending");

  revoked = true;
  // The tool name is unknown too, so getting the token error instead of "Unknown tool." shows that
  // reload is checked before the name.
  EXPECT_EQ(call("tovrel_forget", "{}")["content"][0]["text"], "unauthenticated: The token is missing, unknown, or revoked.");
}

TEST_F(Mcp, AnswersWithTheIdAsTheRequestWroteIt) {
  const std::string long_id = "\"" + std::string(60000, 'i') + "\"";
  // Several of these would change if parsed and printed again: 1.50 would become 1.5, and the
  // 30-digit integer would lose digits as a double. The list holds C strings, hence c_str();
  // long_id must outlive the loop.
  for (const std::string id : {"123456789012345678901234567890", "-98765432109876543210987", "-0", "7", "1.50",
                               "2e3", R"("\u00e9t\u00e9")", "null", long_id.c_str()}) {
    for (const std::string& body : {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})",
                                    R"({"id": )" + id + R"( , "method":"tools/list","jsonrpc":"2.0"})",
                                    R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"no/such"})"}) {
      const auto text = send_text(body);
      ASSERT_TRUE(text) << body.substr(0, 80);
      // The comma after the id proves that nothing follows it. Failure messages are cut to 80
      // characters because the longest id has 60,002.
      EXPECT_TRUE(text->starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) << text->substr(0, 80);
      EXPECT_TRUE(tovrel::json::parse_strict(*text)) << text->substr(0, 80);
    }
  }
  // A refused message whose id was readable names it too.
  const auto refused = send_text(R"({"id":123456789012345678901234567890,"method":"ping"})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"error":)")) << *refused;
}

TEST_F(Mcp, RefusesDeepBodiesAndKeepsAnswering) {
  for (const auto& input : tovrel::testing::hostile_json("params", 60000)) {
    // The prefix has already opened the object, so substr(1) drops the opening brace of the
    // hostile text.
    const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call",)" + input.text.substr(1);
    auto answer = send(body);
    ASSERT_TRUE(answer) << input.name;
    // A deep body fails in the parser, before the id is looked at, so the answer carries null
    // although the body says 9. A wide body is read in full and fails only for want of a valid
    // tool name, so it keeps its id.
    if (input.deep) {
      EXPECT_EQ((*answer)["error"]["code"], -32700) << input.name;
      EXPECT_EQ((*answer)["id"], nullptr) << input.name;
    } else {
      EXPECT_EQ((*answer)["error"]["code"], -32602) << input.name;
      EXPECT_EQ((*answer)["id"], 9) << input.name;
    }
  }
  // Deep tool arguments are refused before any tool runs; wide ones are checked as usual.
  for (const auto& input : tovrel::testing::hostile_json()) {
    auto answer = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrel_run_status","arguments":)" +
                       input.text + "}}");
    ASSERT_TRUE(answer) << input.name;
    if (input.deep) {
      EXPECT_EQ((*answer)["error"]["code"], -32700) << input.name;
    } else {
      EXPECT_EQ((*answer)["result"]["isError"], true) << input.name;
    }
  }
  auto ping = send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["result"], OrderedJson::object());
}

}  // namespace
}  // namespace tovrel_relay::server::mcp
