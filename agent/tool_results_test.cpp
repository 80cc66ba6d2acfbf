/*
 * Pins the tool results for broker answers and error codes, with no broker or socket involved.
 * Answers are built in memory, sent through tool_result or tool_error, and compared as a whole
 * line or member by member. The expected sentences and hints are written out again here, so a
 * change to a tested wording must be made in both places.
 */
#include "agent/tool_results.hpp"

#include <gtest/gtest.h>

namespace tovrel::agent::mcp {
namespace {

// The constant of the same name in tool_results.cpp sits in an unnamed namespace and cannot be
// used from here, so the text is repeated and must match it exactly.
constexpr std::string_view kDefaultNextStep =
    "Review the refusal with the owner. If the call could have changed external state, verify the outcome first. "
    "Never blindly repeat a mutating call.";

// The fixed sentence acts as a marker: if it got through, the dumped result would contain "must
// not reach".
wire::WireResponse refusal(std::string code) {
  return wire::WireResponse::failure(code, "A broker sentence that must not reach the agent.");
}

// The input has "b" before "a" and comes out sorted. The text item is indented by two spaces,
// while the structured content keeps the value as JSON, not as text.
TEST(ToolResult, AnswerIsIndentedWithMembersInNameOrder) {
  auto result = json::parse_strict(R"({"b":1,"a":[2]})");
  const Json tool = tool_result(wire::WireResponse::success(*result));
  EXPECT_EQ(json::dump_line(tool),
            R"({"content":[{"text":"{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}","type":"text"}],"isError":false,"structuredContent":{"result":{"a":[2],"b":1}}})");

  const Json empty = tool_result(wire::WireResponse::success());
  EXPECT_EQ(empty["content"][0]["text"], "null");
  // Comparing the whole object also shows that no operation_id is added when the answer has none.
  EXPECT_EQ(empty["structuredContent"], (Json{{"result", nullptr}}));
}

// broker_code and code differ only in the last two rows. "VAULT_LOCKED" fails on letter case
// alone, and "no_destination" has no row although "destination_not_found" does; both lose their
// code and get the unrecognized sentence.
TEST(ToolResult, RefusalsGetTheAdviceOfTheirCodeNeverTheBrokersMessage) {
  struct Case {
    std::string broker_code;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"busy", "busy", "The broker cannot accept another request yet. Wait and consult the owner."},
      {"unsupported_version", "unsupported_version",
       "The broker could not complete the request. Inspect Tovrel activity for details."},
      {"env_name_taken", "env_name_taken", "The broker refused the request parameters. Check the tool schema and catalog."},
      {"review_required", "review_required",
       "The credential is unavailable for this request. Ask the owner to review its access settings."},
      {"cancellation_requested", "cancellation_requested",
       "The operation may already have run; retrieve its status before retrying."},
      {"operation_not_found", "operation_not_found",
       "No retained operation was found. It may have expired, or the broker or vault session restarted. Verify the "
       "external target before retrying."},
      {"access_request_rate_limited", "access_request_rate_limited",
       "This computer's conservative access-request budget is exhausted. Review on the computer."},
      {"VAULT_LOCKED", "broker_error", "The broker returned an unrecognized refusal. Inspect Tovrel activity for details."},
      {"no_destination", "broker_error",
       "The broker returned an unrecognized refusal. Inspect Tovrel activity for details."},
  };
  for (const auto& c : cases) {
    const Json tool = tool_result(refusal(c.broker_code));
    EXPECT_EQ(tool["isError"], true) << c.broker_code;
    EXPECT_EQ(tool["structuredContent"]["code"], c.code) << c.broker_code;
    EXPECT_EQ(tool["structuredContent"]["message"], c.message) << c.broker_code;
    EXPECT_EQ(tool["structuredContent"]["retryable"], false) << c.broker_code;
    EXPECT_EQ(tool.dump().find("must not reach"), std::string::npos) << c.broker_code;
  }
  // ok false without any error is the broker's own failure, not an unrecognized one.
  wire::WireResponse bare;
  // A default response has ok false and no error, so tool_result fills in "broker_error" itself.
  // That code has a row in the advice table, hence a different sentence from the last two cases
  // above.
  const Json tool = tool_result(std::move(bare));
  EXPECT_EQ(tool["structuredContent"]["code"], "broker_error");
  EXPECT_EQ(tool["structuredContent"]["message"], "The broker could not complete the request. Inspect Tovrel activity for details.");
}

TEST(ToolError, HintGoesOnASecondLineAndIsTheNextStep) {
  const Json locked = tool_result(refusal("vault_locked"));
  EXPECT_EQ(locked["content"][0]["text"],
            "vault_locked: The Tovrel vault is locked.\nAsk the owner to unlock the vault in Tovrel, then retry.");
  EXPECT_EQ(locked["structuredContent"]["next_step"], "Ask the owner to unlock the vault in Tovrel, then retry.");

  // This code has no hint, so the text is a single line and the default advice appears only in
  // next_step.
  const Json no_token = tool_error("no_agent_token", "The adapter has no agent token.");
  EXPECT_EQ(json::dump_line(no_token),
            std::string(R"({"content":[{"text":"no_agent_token: The adapter has no agent token.","type":"text"}],"isError":true,"structuredContent":{"code":"no_agent_token","message":"The adapter has no agent token.","next_step":")") +
                std::string(kDefaultNextStep) + R"(","retryable":false}})");
}

TEST(Hint, CodesWithALongerNextStep) {
  for (const char* code : {"timeout", "protocol_error", "unknown_outcome"}) {
    EXPECT_EQ(hint(code), "Inspect activity and verify the external target with the owner before retrying. Never blindly "
                          "repeat a mutating call.") << code;
  }
  for (const char* code : {"too_large", "app_not_running", "permission_denied", "connection_refused"}) {
    EXPECT_EQ(hint(code), "Correct the reported cause before retrying.") << code;
  }
  EXPECT_TRUE(hint("approval_timeout")->starts_with("The owner approval timed out."));
  EXPECT_TRUE(hint("not_visible")->find("\"All credentials, without values\"") != std::string_view::npos);
  EXPECT_TRUE(hint("token_expired")->find("\"Rotate token\"") != std::string_view::npos);
  // "busy" has fixed advice but no hint of its own, and the next check shows that letter case
  // counts here too.
  EXPECT_EQ(hint("busy"), std::nullopt);
  EXPECT_EQ(hint("Vault_locked"), std::nullopt);
}

TEST(ToolResult, OperationIdOfTheAnswerIsAttached) {
  auto answer = refusal("vault_locked");
  answer.operation_id = "0123456789abcdef0123456789abcdef";
  const Json tool = tool_result(std::move(answer));
  // Must hold before the items are indexed. The second item comes from attaching the id; an answer
  // without one has a single item.
  ASSERT_EQ(tool["content"].size(), 2U);
  // The first item keeps the hint; the next step is the retrieval advice.
  EXPECT_TRUE(tool["content"][0]["text"].get<std::string>().ends_with("then retry."));
  EXPECT_TRUE(tool["structuredContent"]["next_step"].get<std::string>().starts_with("Retrieve metadata with"));
  EXPECT_EQ(tool["structuredContent"]["operation_id"], "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace tovrel::agent::mcp
